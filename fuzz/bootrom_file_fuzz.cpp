// A boot ROM file offered for an upgrade: any bytes, written into the boot flash with the board's
// MAC address patched in, then the boot ROM version read from what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "board/identity.h"
#include "fuzz_board.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzboard::Board b;
    {
        std::ofstream out(b.dir / "usb0" / "bootrom.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::uint8_t mac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    b.board->runInTask([&] {
        (void)sysWriteBootrom("/usb0/bootrom.bin", size > 0 && (data[0] & 1) != 0 ? mac : nullptr);
        sysQuillmereGetBootromVersionInit();
        (void)sysQuillmereGetBootromVersion();
    });
    return 0;
}
