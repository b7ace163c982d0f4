// Chip commands, locks and the erase-suspend step shared by the flash driver and the raw routines.
#include "nor_access.h"

#include <atomic>

#include "board/nor_flash.h"
#include "board/timers.h"
#include "fpga_access.h"
#include "hw/bus.h"
#include "hw/regs/nor_flash.h"
#include "kernel/clock.h"

namespace board::nor {
namespace {

namespace regs = hw::regs::nor;

// The chip's one bank: its erase lock and access lock.
struct FlashBank {
    std::atomic<SEM_ID> eraseLock{nullptr};
    std::atomic<SEM_ID> accessLock{nullptr};
} bspFlashBank;
std::atomic<SEM_ID> g_suspendLock{nullptr};
std::atomic<std::uint64_t> g_lastSuspension{0};
// An erase failure the suspend step came upon: bit 32 set, the two statuses below it.
std::atomic<std::uint64_t> g_eraseFailure{0};
constexpr std::uint64_t kFailureSeen = 1ull << 32;

constexpr int kSuspendPacingUs = 500;
constexpr int kSuspendPollTicks = 30;  // the chip suspends within microseconds

std::uint32_t pageOf(std::uint32_t address) { return address & ~0xFFFu; }
// The chip's word at a bus address of the flash (its low bit ignored).
std::uint32_t wordOf(std::uint32_t address) { return (address - regs::kChipBase) / 2; }

SEM_ID suspendLock() {
    SEM_ID sem = g_suspendLock.load();
    if (sem != nullptr) return sem;
    const int key = intLock();
    sem = g_suspendLock.load();
    if (sem == nullptr) {
        sem = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
        g_suspendLock.store(sem);
    }
    intUnlock(key);
    return sem;
}

// Two reads of the word: true while DQ6 toggles (the chip is busy); *status is the second read.
bool busy(std::uint32_t address, std::uint16_t* status) {
    const std::uint16_t first = read16(address);
    *status = read16(address);
    return ((first ^ *status) & regs::kDq6Toggle) != 0;
}

// DQ5 with DQ7 still 0 on a further read: the erase has failed. The reset that lets the reader
// in clears the chip's own report, so the failure is kept for the erase routine.
bool noteEraseFailure(std::uint32_t address, std::uint16_t status) {
    if ((status & regs::kDq5Error) == 0) return false;
    const std::uint16_t again = read16(address);
    if ((again & regs::kDq7DataPolling) != 0) return false;
    g_eraseFailure.store(kFailureSeen | std::uint64_t{status} << 16 | again);
    return true;
}

}  // namespace

SEM_ID eraseLock() { return lazySemaphore(bspFlashBank.eraseLock, true); }
SEM_ID accessLock() { return lazySemaphore(bspFlashBank.accessLock, true); }

std::uint16_t read16(std::uint32_t address) { return hw::busRead16(regs::Chip::kWords[wordOf(address)]); }
void readWords(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    hw::busReadBlock(regs::Chip::kWords.run(wordOf(address), length / 2), out, length & ~1u);
}
void write16(std::uint32_t address, std::uint16_t value) { hw::busWrite16(regs::Chip::kWords[wordOf(address)], value); }

void unlock(std::uint32_t address) {
    write16(pageOf(address) + regs::kUnlock1Word * 2, regs::kUnlock1Data);
    write16(pageOf(address) + regs::kUnlock2Word * 2, regs::kUnlock2Data);
}

void unlockCommand(std::uint32_t address, std::uint16_t command) {
    unlock(address);
    write16(pageOf(address) + regs::kUnlock1Word * 2, command);
}

void readMode(std::uint32_t address) { write16(address, regs::kReadReset); }

std::uint32_t chipSizeFromIds(std::uint16_t id2, std::uint16_t id3) {
    if (id3 != regs::kDeviceId3) return 0;
    switch (id2) {
        case regs::kDeviceId2_32MiB: return 32u << 20;
        case regs::kDeviceId2_64MiB: return 64u << 20;
        case regs::kDeviceId2_128MiB:
        case regs::kDeviceId2_128MiBAlt: return 128u << 20;
        default: return 0;
    }
}

void startSectorErase(std::uint32_t sector) {
    unlockCommand(sector, regs::kEraseSetup);
    unlock(sector);
    write16(sector, regs::kSectorErase);
}

void suspendStep(std::uint32_t address) {
    std::uint16_t status = 0;
    if (busy(address, &status) && !noteEraseFailure(address, status)) {
        // At most one suspension per pacing period: the lock comes back from timer 2. When the timer
        // cannot be armed the lock is given back at once, so no later reader is blocked for good.
        semTake(suspendLock(), secondsToTicks(1));
        write16(address, regs::kEraseSuspend);
        if (sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FLASH, kSuspendPacingUs, ::releaseEraseSuspSem, 0, 0) != 0) {
            semGive(suspendLock());
        }
        for (int i = 0; i < kSuspendPollTicks && busy(address, &status) && !noteEraseFailure(address, status); ++i) {
            taskDelay(1);
        }
        g_lastSuspension.store(timebaseNs());
    }
    readMode(address);
}

void forgetEraseFailure() { g_eraseFailure.store(0); }

bool takeEraseFailure(std::uint16_t* oldStatus, std::uint16_t* newStatus) {
    const std::uint64_t failure = g_eraseFailure.exchange(0);
    *oldStatus = static_cast<std::uint16_t>(failure >> 16);
    *newStatus = static_cast<std::uint16_t>(failure);
    return (failure & kFailureSeen) != 0;
}

Poll pollProgram(std::uint32_t address, std::uint16_t data, int limitTicks) {
    for (int waited = 0;; ++waited) {
        const std::uint16_t status = read16(address);
        if (((status ^ data) & regs::kDq7DataPolling) == 0) return Poll::Done;
        if ((status & (regs::kDq5Error | regs::kDq1BufferAbort)) != 0 &&
            ((read16(address) ^ data) & regs::kDq7DataPolling) != 0) {
            return Poll::ChipError;
        }
        if (waited >= limitTicks) return Poll::TimedOut;
        taskDelay(1);
    }
}

std::uint64_t timebaseNs() { return kernel::clockNowNs(); }
std::uint64_t lastSuspensionNs() { return g_lastSuspension.load(); }
int secondsToTicks(int seconds) { return seconds * sysClkRateGet(); }

void resetForTest() {
    bspFlashBank.eraseLock.store(nullptr);
    bspFlashBank.accessLock.store(nullptr);
    g_suspendLock.store(nullptr);
    g_lastSuspension.store(0);
    g_eraseFailure.store(0);
}

void releaseSuspendLock() { semGive(suspendLock()); }

}  // namespace board::nor

void releaseEraseSuspSem(std::uint16_t) { board::nor::releaseSuspendLock(); }
