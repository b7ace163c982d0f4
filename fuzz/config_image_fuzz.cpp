// eeprom.bin.zip as found on the system drive: any bytes, restored into the EEPROM area the way the
// database start-up restores it, and compared. A damaged image must be refused with the area left
// as it was; a whole one must restore exactly its content.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "board/memory_map.h"
#include "fuzz_board.h"
#include "nvmem/config_image.h"
#include "nvmem/nv_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzboard::Board b;
    {
        std::ofstream out(b.dir / "system" / "eeprom.bin.zip", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::uint8_t* area = nvRamGetStartAddress() + kEepromOffset;
    const std::vector<std::uint8_t> before(area, area + kEepromSize);
    if (read_config_file() == 0) {
        if (compare_config_file() != 0) std::abort();  // restored, yet not what the image holds
    } else if (!std::equal(before.begin(), before.end(), area)) {
        std::abort();  // refused, yet the area changed
    }
    return 0;
}
