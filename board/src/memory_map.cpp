// Battery-backed SRAM accessors and the fixed regions of the NOR flash.
#include "board/memory_map.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "board/hw_init.h"
#include "board_log.h"
#include "driver_state.h"
#include "hw/sim_board.h"

namespace {

// The kernel's boot line, saved into SRAM once the kernel has booted. It names the controller's
// driver: the network code seeds its generator from that device's address.
char sysBootLine[SRAM_BOOT_LINE_SIZE] = "motetsec(0,0)quillmere:quillmere";

// An overflow-free range check: length <= size and offset <= size - length.
bool inSram(int offset, int length) {
    if (offset < 0 || length < 0) return false;
    const std::uint32_t size = bspSramSize();
    return static_cast<std::uint32_t>(length) <= size &&
           static_cast<std::uint32_t>(offset) <= size - static_cast<std::uint32_t>(length);
}

// The storage's state as last said: room, little room left, the memories refused for want of room,
// or failed by the disk itself (an I/O error: room does not help).
enum class Storage { Room, Low, Refused, Failing };
std::atomic<Storage> g_storage{Storage::Room};

Storage stateOf(const hw::MemoryStorage& now) {
    if (!now.full) return Storage::Room;
    if (now.refusal.empty()) return Storage::Low;
    return now.noRoom ? Storage::Refused : Storage::Failing;
}

// Each change of the storage's state on the console, with what it means for the instrument.
void sayStorage(const hw::MemoryStorage& now) {
    const Storage state = stateOf(now);
    const Storage before = g_storage.exchange(state);
    if (before == state) return;
    switch (state) {
        case Storage::Room:
            board::log(before == Storage::Failing
                           ? "storage: the host's disk writes the memories again: writes and the recording resume\n"
                           : "storage: the host's disk has room again: writes and the recording resume\n");
            break;
        case Storage::Refused:
            board::log(
                "storage: the host's disk refuses the memories (%s): writes are refused and the recording "
                "stops until there is room\n",
                now.refusal.c_str());
            break;
        case Storage::Failing:
            board::log(
                "storage: the host's disk fails to write the memories (%s), though not full: writes are refused "
                "and the recording stops until it writes them again\n",
                now.refusal.c_str());
            break;
        case Storage::Low:
            board::log(
                "storage: the host's disk has less than %u KiB left for the instrument's files: the recording "
                "stops until there is room\n",
                static_cast<unsigned>(hw::kStorageRoomBytes >> 10));
            break;
    }
}

}  // namespace

std::uint32_t bspSramSize() { return hw::simBoardActive() ? bsp_sram_size : 0; }

int sysNvRamGet(char* buffer, int length, int offset) {
    // Exactly length bytes are copied: no terminator is stored past them.
    if (buffer == nullptr || !inSram(offset, length)) return -1;
    std::memcpy(buffer, hw::boardSram().data() + offset, static_cast<std::size_t>(length));
    return 0;
}

int sysNvRamSet(const char* buffer, int length, int offset) {
    if (buffer == nullptr || !inSram(offset, length)) return -1;
    std::memcpy(hw::boardSram().data() + offset, buffer, static_cast<std::size_t>(length));
    return 0;
}

void sysBootLineSet(const char* text) {
    std::memset(sysBootLine, 0, sizeof sysBootLine);
    if (text != nullptr) std::strncpy(sysBootLine, text, sizeof sysBootLine - 1);
}

const char* sysBootLineGet() { return sysBootLine; }

void sysUsrBootSucceeded() { sysNvRamSet(sysBootLine, static_cast<int>(SRAM_BOOT_LINE_SIZE), 0); }

void sysUsrBootLineInit() {
    const char nul = 0;
    sysNvRamSet(&nul, 1, 0);
}

std::uint8_t* nvRamGetStartAddress() {
    return hw::simBoardActive() ? hw::boardSram().data() + SRAM_BOOT_LINE_SIZE : nullptr;
}

bool sysMemoriesSync() {
    if (!hw::simBoardActive()) return true;
    const bool synced = hw::syncMemories();
    sayStorage(hw::memoryStorage());
    return synced;
}

bool sysStorageFull() { return g_storage.load() != Storage::Room; }

bool sysStorageTakes(std::uint64_t bytes) { return !hw::simBoardActive() || hw::stateDiskTakes(bytes); }

const char* sysMemoriesJournalLoss() { return hw::memoryJournalLoss().c_str(); }

std::uint32_t nvRamGetSize() {
    const std::uint32_t size = bspSramSize();
    return size > SRAM_BOOT_LINE_SIZE ? (size - SRAM_BOOT_LINE_SIZE) & ~7u : 0;
}

std::uint32_t reservedFlashGetStartAddress() { return FLASH_RESERVED_BASE; }
std::uint32_t reservedFlashGetSize() { return FLASH_RESERVED_SIZE; }
std::uint32_t bspGetFlashBootBaseAddress() { return FLASH_BOOT_BASE; }
