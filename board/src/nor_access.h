#pragma once
// What the flash driver and the raw region routines share: the bank's locks, the chip's command
// sequences on the bus, the erase-suspend step and bounded status polls.
#include <cstdint>

#include "kernel/kernel.h"

namespace board::nor {

// Lock order: erase lock before access lock.
SEM_ID eraseLock();
SEM_ID accessLock();

class Locked {
public:
    explicit Locked(SEM_ID sem) : sem_(sem) { semTake(sem_, WAIT_FOREVER); }
    ~Locked() { release(); }
    void release() {
        if (sem_ != nullptr) semGive(sem_);
        sem_ = nullptr;
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SEM_ID sem_;
};

std::uint16_t read16(std::uint32_t address);
// Consecutive words from an even address (length even): read16 of each, in one bus access.
void readWords(std::uint32_t address, std::uint8_t* out, std::uint32_t length);
void write16(std::uint32_t address, std::uint16_t value);
// The two unlock cycles in the 4 KiB page of the address.
void unlock(std::uint32_t address);
// The unlock cycles followed by a command at word 0x555 of the page.
void unlockCommand(std::uint32_t address, std::uint16_t command);
void readMode(std::uint32_t address);  // 0xF0
// 32, 64 or 128 MiB from the device IDs 2 and 3; 0 for other IDs.
std::uint32_t chipSizeFromIds(std::uint16_t id2, std::uint16_t id3);
void startSectorErase(std::uint32_t sector);

// Suspends an erase running on the chip so the word at the address can be read or programmed,
// then puts the chip in read mode. Bounded: gives up waiting for the chip after a few ticks.
// Called with the access lock held. An erase found failed is not suspended: the read-mode reset
// clears the chip's report of it, so the step keeps the failure for takeEraseFailure.
void suspendStep(std::uint32_t address);
// The erase routine, with the access lock held: forgets a failure of an earlier erase before it
// starts one, and takes the failure a suspend step kept (false when there was none).
void forgetEraseFailure();
bool takeEraseFailure(std::uint16_t* oldStatus, std::uint16_t* newStatus);

// Polls a word being programmed until DQ7 shows the data (0), the chip reports an error (DQ5, or
// DQ1 for a buffer) (1), or the time limit passes (2). One tick between polls.
enum class Poll { Done, ChipError, TimedOut };
Poll pollProgram(std::uint32_t address, std::uint16_t data, int limitTicks);

// Nanoseconds of the kernel clock (the timebase of the erase time limits).
std::uint64_t timebaseNs();
// The time of the last suspension (timebase), read by the erase routine.
std::uint64_t lastSuspensionNs();

// Ticks in the given number of seconds at the current system clock rate.
int secondsToTicks(int seconds);

void releaseSuspendLock();
void resetForTest();

}  // namespace board::nor
