// Raw access to the boot ROM and reserved regions of the NOR flash, below the flash drives.
#include "board/raw_flash.h"

#include <atomic>
#include <cstdio>

#include "board/memory_map.h"
#include "board_log.h"
#include "driver_state.h"
#include "fpga_access.h"
#include "hw/sim_board.h"

namespace {

constexpr std::uint32_t kRawEnd = FLASH_DRIVES_BASE;
constexpr std::uint32_t kSectorSize = hw::NorFlash::kSectorSize;
constexpr std::uint32_t kBufferBytes = 64;

std::atomic<SEM_ID> g_access{nullptr};  // the flash access lock

class AccessLock {
public:
    AccessLock() : sem_(board::lazySemaphore(g_access, true)) { semTake(sem_, WAIT_FOREVER); }
    ~AccessLock() { semGive(sem_); }
    AccessLock(const AccessLock&) = delete;
    AccessLock& operator=(const AccessLock&) = delete;

private:
    SEM_ID sem_;
};

void format(char* message, const char* text, std::uint32_t address) {
    if (message != nullptr) std::snprintf(message, 36, text, address);
}

// The programming rule of these routines: address + 2 x length may not pass the flash drives.
bool writable(std::uint32_t address, std::uint32_t length) {
    return hw::simBoardActive() && address >= FLASH_BOOT_BASE && (address & 1u) == 0 &&
           static_cast<std::uint64_t>(address) + 2ull * length <= kRawEnd;
}

std::uint16_t wordAt(const std::uint8_t* data, std::uint32_t length, std::uint32_t i) {
    const std::uint8_t hi = data[i];
    const std::uint8_t lo = i + 1 < length ? data[i + 1] : 0xFF;
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

}  // namespace

int m29ewWriteBufferSizeGet() { return static_cast<int>(kBufferBytes); }

int m29ewSimpleEraseRomRange(std::uint32_t start, std::uint32_t length, char* message) {
    // Every sector the range touches is erased; the range must lie below the flash drives.
    if (!hw::simBoardActive() || start < FLASH_BOOT_BASE || length > kRawEnd - FLASH_BOOT_BASE ||
        start > kRawEnd - length) {
        format(message, "FAILED ROM REGION ERASE @ %08X\n", start);
        return -1;
    }
    if (length == 0) return 0;
    AccessLock lock;
    const std::uint32_t first = start - (start - FLASH_BOOT_BASE) % kSectorSize;
    for (std::uint32_t sector = first; sector < start + length; sector += kSectorSize) {
        if (!hw::boardNor().eraseSector(sector)) {
            format(message, "FAILED ROM REGION ERASE @ %08X\n", sector);
            return -1;
        }
        board::log(".");
    }
    return 0;
}

int m29ewSimpleWriteSingleRomBuffer(std::uint32_t address, const void* data, std::uint32_t length, char* message) {
    // One program buffer holds 64 bytes; a longer request would be cut short, so it is refused.
    if (data == nullptr || length > kBufferBytes || !writable(address, length)) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    AccessLock lock;
    for (std::uint32_t i = 0; i < length; i += 2) {
        if (!hw::boardNor().programWord(address + i, wordAt(bytes, length, i))) {
            format(message, "FAILED ROM REGION WRITE @ %08X\n", address + i);
            return -1;
        }
    }
    board::log("#");
    return 0;
}

int m29ewSimpleWrite(std::uint32_t address, const void* data, std::uint32_t length, char* message) {
    if (length == 0) return 0;
    if (data == nullptr || !writable(address, length)) return -1;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    AccessLock lock;
    for (std::uint32_t i = 0; i < length; i += 2) {
        if (!hw::boardNor().programWord(address + i, wordAt(bytes, length, i))) {
            char text[36];
            format(text, "FAILED ROM REGION WRITE @ %08X\n", address + i);
            format(message, "FAILED ROM REGION WRITE @ %08X\n", address + i);
            board::log("%s", text);
            return -1;
        }
        if ((i / 2) % 512 == 0) board::log("#");
    }
    return 0;
}

const std::uint8_t* m29ewSimpleReadSingleRomBuffer(std::uint32_t address, std::uint32_t length) {
    thread_local std::uint8_t copy[2];
    if (length > 2 || !hw::simBoardActive()) return nullptr;
    AccessLock lock;
    const std::uint16_t word = hw::boardNor().readWord(address & ~1u);
    copy[0] = static_cast<std::uint8_t>(word >> 8);
    copy[1] = static_cast<std::uint8_t>(word);
    return copy;
}

std::uint32_t m29ewSimpleGetSize() {
    const std::uint32_t size = hw::simBoardActive() ? hw::boardNor().size() : 0;
    return size == (32u << 20) || size == (64u << 20) || size == (128u << 20) ? size : 0;
}

void rawFlashResetForTest() { g_access.store(nullptr); }
