// The flash drive table and where the drives lie on the chip.
#include "board/flash_drives.h"
#include "board/memory_map.h"

#include <algorithm>

std::atomic<std::uint8_t> g_systemPartitionCorrupt{0};
std::atomic<std::uint8_t> g_historyPartitionCorrupt{0};
std::uint32_t startupSize = 16u << 20;

namespace {

constexpr std::uint32_t kStartupBootArea = 0x280000;

const FlashVol kVolumes[FLASH_DRIVE_COUNT] = {
    {0, "/startup", "/", 16u << 20, 0, nullptr, nullptr, 1, nullptr},
    {1, "/system", "/", 6u << 20, 0, nullptr, nullptr, 1, &g_systemPartitionCorrupt},
    {2, "/history", "/", 0x6100000u, 0, nullptr, nullptr, 0, &g_historyPartitionCorrupt},
};

FlashLayout g_layout[FLASH_DRIVE_COUNT];
std::uint32_t g_lastFlashAddress = 0;

}  // namespace

const FlashVol* getFlashVol(int drive) { return drive >= 0 && drive < FLASH_DRIVE_COUNT ? &kVolumes[drive] : nullptr; }

std::uint32_t bspGetFlashBaseAddress() { return FLASH_DRIVES_BASE; }

void bspFlashLayoutClip(std::uint32_t lastFlashAddress) { g_lastFlashAddress = lastFlashAddress; }

const FlashLayout* bspGetFlashLayout(int drive) {
    if (drive < 0 || drive >= FLASH_DRIVE_COUNT) return nullptr;
    std::uint64_t start = bspGetFlashBaseAddress();
    for (int i = 0; i < FLASH_DRIVE_COUNT; ++i) {
        int moved = 0;
        std::uint64_t size = i == 0 ? startupSize : kVolumes[i].size;
        if (kVolumes[i].sizeRoutine != nullptr) size = kVolumes[i].sizeRoutine(&moved);
        // Once the chip is known a drive ends with it; one that starts beyond it has no room.
        if (g_lastFlashAddress != 0) {
            const std::uint64_t end = static_cast<std::uint64_t>(g_lastFlashAddress) + 1;
            size = start >= end ? 0 : std::min(size, end - start);
        }
        g_layout[i] = {static_cast<std::uint32_t>(std::min<std::uint64_t>(start, 0xFFFFFFFFu)),
                       static_cast<std::uint32_t>(size)};
        start += i == 0 ? startupSize : kVolumes[i].size;
    }
    return &g_layout[drive];
}

std::uint64_t board::flashVolumeCapacity(int drive) {
    const FlashLayout* layout = bspGetFlashLayout(drive);
    if (layout == nullptr) return 0;
    return drive == 0 ? layout->size - std::min(layout->size, kStartupBootArea) : layout->size;
}

void flashLayoutResetForTest() {
    g_lastFlashAddress = 0;
    startupSize = 16u << 20;
    g_systemPartitionCorrupt.store(0);
    g_historyPartitionCorrupt.store(0);
}
