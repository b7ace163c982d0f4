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
    std::array<std::unique_ptr<QioQ5100Module>, QIO_MAX_MODULES> m_modules;
    std::atomic<u8> m_numberOfModules{0};
    std::array<std::unique_ptr<ResetSpiScheduledMessage>, QIO_MAX_MODULES> m_resetMessages;
    std::array<std::unique_ptr<IdentSpiScheduledMessage>, QIO_MAX_MODULES> m_identMessages;
    std::atomic<bool> m_identMessagesMade{false};  // publishes m_identMessages to other tasks
    std::unique_ptr<std::unique_ptr<NullSpiScheduledMessage>[]> nullMessages;
    unsigned nullMessageCount = 0;

    std::atomic<u32> m_operatingMode{QIO_MODE_IDLE};
    std::atomic<u8> m_operatingModeChanged{0};
    std::atomic<u8> m_controlsIoBus{0};
    std::atomic<u32> m_readyToRun{0};
    u32 m_ignoringStartupCycles = kStartupCycles;
    std::atomic<u8> m_systemFailed{0};
    std::atomic<u8> m_fastOverrun{0};
    std::atomic<u8> m_slowOverrun{0};
    std::atomic<u8> m_tickCountProblem{0};
    std::atomic<u8> m_lostBackplane{0};
    std::atomic<u16> t19333mask{0};
    u8 m_primaryPollsModuleIdent = 1;
    std::atomic<u8> m_secondaryInSync{0};
    std::atomic<i32> m_secondaryResyncCount{0};
    std::atomic<i32> m_secondaryNextModule{0};
    WDOG_ID m_resyncWatchdog = nullptr;
    WDOG_ID m_timeoutWatchdog = nullptr;
    WDOG_ID m_lostBackplaneWatchdog = nullptr;

    std::atomic<u32> cycleCount125mS{0};
    // Half-cycle callbacks the I/O task did not run (late past a signal, or a stall of the host).
    std::atomic<u32> halvesMissed{0};
    // Counted by the I/O task, dropped by io_reset_accumulated_ticks from another task: every
    // change is one atomic step, so a drop is never lost between a read and a write.
    std::atomic<u32> cycleAccumulated125mSTicks{0};
    std::array<u32, 2> m_cycleRateCounter{0, 0};
    std::array<std::atomic<u32>, 2> m_cycleRateDivisor{1, 1};
    std::atomic<QioUpdateCompleteHook> updateCycleCompleteFastHook{nullptr};
    std::atomic<QioUpdateCompleteHook> updateCycleComplete125mSHook{nullptr};
    std::atomic<QioCycleCompleteCheckHook> applicationCycleCompleteCheckFastHook{nullptr};
    std::atomic<QioCycleCompleteCheckHook> applicationCycleCompleteCheck125mSHook{nullptr};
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
