#pragma once
// The class-wide state of the I/O module system, shared by the driver base, the cycle and the
// operating modes. Words touched from interrupt level (slot commands, partner releases, timers)
// are atomics.
#include <array>
#include <atomic>
#include <memory>

#include "io_spi/qio_module.h"
#include "kernel/kernel.h"

namespace qio {

inline constexpr u32 kStartupCycles = 20;
inline constexpr u16 kTickCountStopped = 0xFFFF;
inline constexpr u16 kInitialTicksPerFastTask = 8;
inline constexpr u8 kLedTestCycles = 8;

struct State {
    std::array<std::unique_ptr<QioQ5100Module>, QIO_MAX_MODULES> modules;
    std::atomic<u8> numberOfModules{0};
    std::array<std::unique_ptr<ResetSpiScheduledMessage>, QIO_MAX_MODULES> resetMessages;
    std::array<std::unique_ptr<IdentSpiScheduledMessage>, QIO_MAX_MODULES> identMessages;
    std::unique_ptr<std::unique_ptr<NullSpiScheduledMessage>[]> nullMessages;
    unsigned nullMessageCount = 0;

    std::atomic<u32> operatingMode{QIO_MODE_IDLE};
    std::atomic<u8> operatingModeChanged{0};
    std::atomic<u8> controlsIoBus{0};
    std::atomic<u32> readyToRun{0};
    u32 ignoringStartupCycles = kStartupCycles;
    std::atomic<u8> systemFailed{0};
    std::atomic<u8> fastOverrun{0};
    std::atomic<u8> slowOverrun{0};
    std::atomic<u8> tickCountProblem{0};
    std::atomic<u8> lostBackplane{0};
    std::atomic<u16> t19333mask{0};
    u8 primaryPollsModuleIdent = 1;
    std::atomic<u8> secondaryInSync{0};
    std::atomic<i32> secondaryResyncCount{0};
    std::atomic<i32> secondaryNextModule{0};
    WDOG_ID resyncWatchdog = nullptr;
    WDOG_ID timeoutWatchdog = nullptr;
    WDOG_ID lostBackplaneWatchdog = nullptr;

    std::atomic<u32> cycleCount125mS{0};
    // Counted by the I/O task, dropped by io_reset_accumulated_ticks from another task: every
    // change is one atomic step, so a drop is never lost between a read and a write.
    std::atomic<u32> cycleAccumulated125mSTicks{0};
    std::array<u32, 2> cycleRateCounter{0, 0};
    std::array<std::atomic<u32>, 2> cycleRateDivisor{1, 1};
    std::array<std::atomic<QioUpdateCompleteHook>, 2> updateCycleCompleteHook{nullptr, nullptr};
    std::array<std::atomic<QioCycleCompleteCheckHook>, 2> applicationCycleCompleteCheckHook{nullptr, nullptr};
    std::atomic<u16> ticksPerFastTask{kInitialTicksPerFastTask};
    std::atomic<u16> tickCount{kTickCountStopped};
    u16 ledCurrentMask = 0;
    u8 ledTestTimer = kLedTestCycles;

    std::atomic<bool> ao2ExpendableAvailable{false};
    std::atomic<u32> ao2ExpendableSlot{0};
    u32 expendableIndex = 0;

    int factoryFailures = 0;
};

State& state();

class IntLockGuard {
public:
    IntLockGuard() : key_(intLock()) {}
    ~IntLockGuard() { intUnlock(key_); }
    IntLockGuard(const IntLockGuard&) = delete;
    IntLockGuard& operator=(const IntLockGuard&) = delete;

private:
    int key_;
};

// Operating-mode steps of the I/O task's callbacks (operating_modes.cpp).
void applyPendingOperatingMode();
void completeOperatingModeChange();
// Forgets everything (tests): the object is rebuilt in place.
void resetState();

}  // namespace qio
