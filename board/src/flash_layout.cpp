// The flash drive table and where the drives lie on the chip.
#include "board/flash_drives.h"
#include "board/memory_map.h"
#include "driver_state.h"

#include <algorithm>

std::atomic<std::uint8_t> g_systemPartitionCorrupt{0};
std::atomic<std::uint8_t> g_historyPartitionCorrupt{0};
std::uint32_t startupSize = 16u << 20;
std::atomic<int> board::flashDriveMoved{0};

namespace {

using SizeRoutine = std::uint32_t (*)(int* moved);

constexpr std::uint32_t kStartupBootArea = 0x280000;

const FlashVol kVolumes[FLASH_DRIVE_COUNT] = {
    {0, "/startup", "/", 16u << 20, 0, nullptr, nullptr, 1, nullptr},
    {1, "/system", "/", 6u << 20, 0, nullptr, nullptr, 1, &g_systemPartitionCorrupt},
    {2, "/history", "/", 0x6100000u, 0, nullptr, nullptr, 0, &g_historyPartitionCorrupt},
};

FlashLayout g_layout[FLASH_DRIVE_COUNT];
std::uint32_t g_lastFlashAddress = 0;
SizeRoutine g_sizeRoutineForTest[FLASH_DRIVE_COUNT] = {};

SizeRoutine sizeRoutineOf(int drive) {
    return g_sizeRoutineForTest[drive] != nullptr ? g_sizeRoutineForTest[drive] : kVolumes[drive].sizeRoutine;
}

}  // namespace

const FlashVol* getFlashVol(int drive) { return drive >= 0 && drive < FLASH_DRIVE_COUNT ? &kVolumes[drive] : nullptr; }

std::uint32_t bspGetFlashBaseAddress() { return FLASH_DRIVES_BASE; }

void bspFlashLayoutClip(std::uint32_t lastFlashAddress) { g_lastFlashAddress = lastFlashAddress; }

const FlashLayout* bspGetFlashLayout(int drive) {
    if (drive < 0 || drive >= FLASH_DRIVE_COUNT) return nullptr;
    // The rows up to the drive asked: its own size routine and those before it are what move it.
    std::uint64_t start = bspGetFlashBaseAddress();
    for (int i = 0; i <= drive; ++i) {
        int moved = 0;
        std::uint64_t size = i == 0 ? startupSize : kVolumes[i].size;
        if (SizeRoutine routine = sizeRoutineOf(i)) size = routine(&moved);
        const std::uint64_t next = start + size;
        // A drive already erased for its move (2) is not erased again while it mounts.
        int unmoved = 0;
        if (moved != 0) board::flashDriveMoved.compare_exchange_strong(unmoved, 1);
        // Once the chip is known a drive ends with it; one that starts beyond it has no room.
        if (g_lastFlashAddress != 0) {
            const std::uint64_t end = static_cast<std::uint64_t>(g_lastFlashAddress) + 1;
            size = start >= end ? 0 : std::min(size, end - start);
        }
        g_layout[i] = {static_cast<std::uint32_t>(std::min<std::uint64_t>(start, 0xFFFFFFFFu)),
                       static_cast<std::uint32_t>(size)};
        start = next;
    }
    return &g_layout[drive];
}

std::uint64_t board::flashVolumeCapacity(int drive) {
    const FlashLayout* layout = bspGetFlashLayout(drive);
    if (layout == nullptr) return 0;
    return drive == 0 ? layout->size - std::min(layout->size, kStartupBootArea) : layout->size;
}

void flashLayoutSetSizeRoutineForTest(int drive, SizeRoutine routine) { g_sizeRoutineForTest[drive] = routine; }

void flashLayoutResetForTest() {
    g_lastFlashAddress = 0;
    board::flashDriveMoved.store(0);
    for (SizeRoutine& routine : g_sizeRoutineForTest) routine = nullptr;
    startupSize = 16u << 20;
    g_systemPartitionCorrupt.store(0);
    g_historyPartitionCorrupt.store(0);
}
