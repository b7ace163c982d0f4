#pragma once
// A history region of a given number of erase blocks on the test board's NOR chip, for tests that
// want each start (or filling the drive) to stay short: drive 0 takes what the region must not
// have. Call after the test board is made and before the drive is created.
#include <cstdint>

#include "board/flash_drives.h"
#include "board/memory_map.h"
#include "board/nor_flash.h"

namespace hffs_test {

inline constexpr std::uint32_t kNorEraseBlock = 128u << 10;  // the chip's sector

// The smallest the drive accepts is 90 blocks beyond the one block of reserve.
inline constexpr std::uint32_t kSmallRegionBlocks = 96;

inline void useSmallHistoryRegion(std::uint32_t chipBytes, std::uint32_t blocks = kSmallRegionBlocks) {
    flSocketOf(0);  // registration sets the size of drive 0
    startupSize = chipBytes - (FLASH_DRIVES_BASE - FLASH_BOOT_BASE) - getFlashVol(1)->size - blocks * kNorEraseBlock;
}

}  // namespace hffs_test
