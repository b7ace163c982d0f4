#pragma once
// The three flash drives above the boot regions: 0 /startup, 1 /system (folders of the state
// directory behind the I/O system) and 2 /history (a region of the NOR flash that the history
// flash file system takes over). The table, the layout on the chip, mounting with check and
// repair, formatting and the listing routines of the console and start-up.
#include <atomic>
#include <cstdint>
#include <cstdio>

struct FlashVol {
    std::uint32_t driveIndex;
    const char* mountName;
    const char* rootDir;
    std::uint32_t size;
    std::uint32_t unused;
    std::uint32_t (*sizeRoutine)(int* moved);
    const char* const* dirsToCreate;  // null-terminated, or null
    std::uint32_t mountedAtStartup;
    std::atomic<std::uint8_t>* corruptFlag;  // null when the drive has none
};

struct FlashLayout {
    std::uint32_t start;  // bus address
    std::uint32_t size;   // bytes, clipped to the chip once it is identified
};

constexpr int FLASH_DRIVE_COUNT = 3;

extern std::atomic<std::uint8_t> g_systemPartitionCorrupt;
extern std::atomic<std::uint8_t> g_historyPartitionCorrupt;
extern std::uint32_t startupSize;  // size of drive 0 (16 MiB)

// The drive's row; nullptr for a drive outside 0..2.
const FlashVol* getFlashVol(int drive);
// The drive's {start, size}, recomputed from the table; nullptr outside 0..2.
const FlashLayout* bspGetFlashLayout(int drive);
std::uint32_t bspGetFlashBaseAddress();
// The chip's last address once identified (sizes are clipped to it), 0 before.
void bspFlashLayoutClip(std::uint32_t lastFlashAddress);
