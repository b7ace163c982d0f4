// Raw access to the boot ROM and reserved regions of the NOR flash, below the flash drives. The
// routines share the flash driver's locks, commands and erase-suspend step, so they can run while
// the drives or the history region are being erased.
#include "board/raw_flash.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/be.h"
#include "board/memory_map.h"
#include "board_log.h"
#include "hw/regs/nor_flash.h"
#include "nor_access.h"

namespace {

namespace regs = hw::regs::nor;
using board::nor::Locked;
using board::nor::Poll;

constexpr std::uint32_t kRawEnd = FLASH_DRIVES_BASE;
constexpr std::uint32_t kBufferBytes = 64;
constexpr int kLimitSeconds = 15;  // a stuck chip frees every flash user after this

void format(char* message, const char* text, std::uint32_t address) {
    if (message != nullptr) std::snprintf(message, 36, text, address);
}

// address + 2 x length may not pass the flash drives (a rule callers rely on), and the range may
// not start below the boot ROM.
bool writable(std::uint32_t address, std::uint32_t length) {
    return address >= FLASH_BOOT_BASE && (address & 1u) == 0 &&
           static_cast<std::uint64_t>(address) + 2ull * length <= kRawEnd;
}

std::uint16_t wordAt(const std::uint8_t* data, std::uint32_t length, std::uint32_t i) {
    const std::uint8_t pair[2] = {data[i], i + 1 < length ? data[i + 1] : std::uint8_t{0xFF}};
    return load_be<std::uint16_t>(pair);
}

// Waits for an erase of one sector: 0 done, -1 chip error or time limit.
int waitErase(std::uint32_t sector) {
    const int tenth = std::max(1, sysClkRateGet() / 10);
    const int limit = board::nor::secondsToTicks(kLimitSeconds);
    for (int waited = 0;; waited += tenth) {
        taskDelay(tenth);
        const std::uint16_t status = board::nor::read16(sector);
        if ((status & regs::kDq7DataPolling) != 0) return 0;
        if ((status & regs::kDq5Error) != 0 && (board::nor::read16(sector) & regs::kDq7DataPolling) == 0) return -1;
        if (waited >= limit) return -1;
    }
}

}  // namespace

int m29ewWriteBufferSizeGet() { return static_cast<int>(kBufferBytes); }

int m29ewSimpleEraseRomRange(std::uint32_t start, std::uint32_t length, char* message) {
    // Every sector the range touches is erased, and the range must lie in the raw regions.
    if (start < FLASH_BOOT_BASE || length > kRawEnd - FLASH_BOOT_BASE || start > kRawEnd - length) {
        format(message, "FAILED ROM REGION ERASE @ %08X\n", start);
        return -1;
    }
    if (length == 0) return 0;
    Locked erase(board::nor::eraseLock());
    Locked access(board::nor::accessLock());
    const std::uint32_t first = start - (start - FLASH_BOOT_BASE) % regs::kSectorSize;
    for (std::uint32_t sector = first; sector < start + length; sector += regs::kSectorSize) {
        board::nor::startSectorErase(sector);
        const int rc = waitErase(sector);
        board::nor::readMode(sector);
        if (rc != 0) {
            format(message, "FAILED ROM REGION ERASE @ %08X\n", sector);
            return -1;
        }
        board::log(".");
    }
    return 0;
}

int m29ewSimpleWriteSingleRomBuffer(std::uint32_t address, const void* data, std::uint32_t length, char* message) {
    // The program buffer these routines use holds 64 bytes from a 64-byte boundary; more would be
    // cut short, so it is refused.
    if (data == nullptr || length == 0 || length > kBufferBytes || !writable(address, length) ||
        address / kBufferBytes != (address + length - 1) / kBufferBytes) {
        return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint16_t> words;
    for (std::uint32_t i = 0; i < length; i += 2) words.push_back(wordAt(bytes, length, i));
    Locked access(board::nor::accessLock());
    board::nor::suspendStep(address);
    board::nor::unlock(address);
    board::nor::write16(address, regs::kWriteToBuffer);
    board::nor::write16(address, static_cast<std::uint16_t>(words.size() - 1));
    for (std::size_t i = 0; i < words.size(); ++i) board::nor::write16(address + 2 * i, words[i]);
    board::nor::write16(address, regs::kBufferConfirm);
    const std::uint32_t last = address + 2 * static_cast<std::uint32_t>(words.size() - 1);
    const Poll poll = board::nor::pollProgram(last, words.back(), board::nor::secondsToTicks(kLimitSeconds));
    board::nor::readMode(address);
    if (poll != Poll::Done) {
        format(message, "FAILED ROM REGION WRITE @ %08X\n", last);
        return -1;
    }
    board::log("#");
    return 0;
}

int m29ewSimpleWrite(std::uint32_t address, const void* data, std::uint32_t length, char* message) {
    if (data == nullptr || !writable(address, length)) return -1;
    if (length == 0) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Locked access(board::nor::accessLock());
    board::nor::suspendStep(address);
    for (std::uint32_t i = 0; i < length; i += 2) {
        const std::uint16_t word = wordAt(bytes, length, i);
        board::nor::unlockCommand(address + i, regs::kWordProgram);
        board::nor::write16(address + i, word);
        if (board::nor::pollProgram(address + i, word, board::nor::secondsToTicks(kLimitSeconds)) != Poll::Done) {
            char text[36];
            format(text, "FAILED ROM REGION WRITE @ %08X\n", address + i);
            format(message, "FAILED ROM REGION WRITE @ %08X\n", address + i);
            board::log("%s", text);
            board::nor::readMode(address + i);
            return -1;
        }
        if ((i / 2) % 512 == 0) board::log("#");
    }
    board::nor::readMode(address);
    return 0;
}

const std::uint8_t* m29ewSimpleReadSingleRomBuffer(std::uint32_t address, std::uint32_t length) {
    thread_local std::uint8_t copy[2];
    if (length > 2) return nullptr;
    Locked access(board::nor::accessLock());
    board::nor::suspendStep(address & ~1u);
    store_be(copy, board::nor::read16(address & ~1u));
    return copy;
}

std::uint32_t m29ewSimpleGetSize() {
    // Runs before any task: no locks.
    constexpr std::uint32_t base = FLASH_DRIVES_BASE;
    auto word = [](std::uint32_t w) { return board::nor::read16(base + w * 2); };
    board::nor::write16(base + regs::kCfiQueryWord * 2, regs::kCfiQuery);
    const bool cfi = word(regs::kCfiQWord) == 'Q' && word(regs::kCfiRWord) == 'R' && word(regs::kCfiYWord) == 'Y';
    board::nor::readMode(base);
    if (!cfi) return 0;
    board::nor::unlockCommand(base, regs::kAutoselect);
    const std::uint16_t d2 = word(regs::kIdDevice2Word);
    const std::uint16_t d3 = word(regs::kIdDevice3Word);
    board::nor::readMode(base);
    return board::nor::chipSizeFromIds(d2, d3);
}

void rawFlashResetForTest() {}
