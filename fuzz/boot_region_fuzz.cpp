// The start of the boot flash as nor.bin holds it (the MAC address and the area searched for the
// boot ROM version): any bytes there, the MAC and version read from them, and a new MAC address
// written over them. A MAC write answered as done must read back, and must leave every other byte
// of the region as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/identity.h"
#include "board/memory_map.h"
#include "board/raw_flash.h"
#include "fuzz_board.h"

namespace {

constexpr std::uint32_t kRegion = FLASH_VERSION_AREA - FLASH_BOOT_BASE + 1028;  // the version search

std::vector<std::uint8_t> read_region() {
    std::vector<std::uint8_t> out(kRegion);
    for (std::uint32_t i = 0; i < kRegion; i += 2) {
        const std::uint8_t* word = m29ewSimpleReadSingleRomBuffer(FLASH_BOOT_BASE + i, 2);
        if (word == nullptr) std::abort();
        out[i] = word[0];
        out[i + 1] = word[1];
    }
    return out;
}

}  // namespace

// Input: a mode byte, the six bytes of the MAC address to write, then the region's bytes (0xFF
// beyond them). Unless the mode is 0 the address is narrowed to what can be
// programmed over the one in flash: the other case rewrites the whole sector, byte by byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzboard::Board b;
    if (size < 7) return 0;
    std::vector<std::uint8_t> region(kRegion, 0xFF);
    std::copy_n(data + 7, std::min<std::size_t>(size - 7, kRegion), region.begin());
    const std::uint32_t at = FLASH_MAC_ADDRESS - FLASH_BOOT_BASE;
    std::uint8_t mac[6];
    for (int i = 0; i < 6; ++i)
        mac[i] = data[0] == 0 ? data[1 + i] : static_cast<std::uint8_t>(data[1 + i] & region[at + i]);
    b.board->runInTask([&] {
        if (m29ewSimpleEraseRomRange(FLASH_BOOT_BASE, kRegion, nullptr) != 0 ||
            m29ewSimpleWrite(FLASH_BOOT_BASE, region.data(), kRegion, nullptr) != 0)
            std::abort();
        sysQuillmereGetBootromVersionInit();
        if (std::strlen(sysQuillmereGetBootromVersion()) > 8) std::abort();
        std::uint8_t seen[8] = {};
        (void)sysNetMacNVRamAddrGet("eth", 0, seen, 6);
        const bool written = sysWriteMACAddress(mac) == 0;
        const std::vector<std::uint8_t> after = read_region();
        if (written && !std::equal(mac, mac + 6, after.begin() + at)) std::abort();
        if (written && std::memcmp(sysQuillmereGetMACAddress(), mac, 6) != 0) std::abort();
        std::copy_n(after.begin() + at, 6, region.begin() + at);
        if (after != region) std::abort();  // a byte beside the MAC changed
        (void)sysNetMacNVRamAddrGet("eth", 0, seen, 8);
    });
    return 0;
}
