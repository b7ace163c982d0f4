// The two half-cycle callbacks of the I/O task, the buffer exchange that paces the block engine,
// and the expendable slot the clock trimming may skip.
#include <array>
#include <utility>

#include "board/redundancy.h"
#include "io_spi/qio_module.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace {

// The first 125 ms slot of modules 1 to 15; module 0's slot 64 carries the mid-cycle signal.
constexpr std::array<u32, 15> kExpendableSlots = {68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124};

template <typename Fn>
void forEachDriver(Fn fn) {
    qio::State& s = qio::state();
    const u8 count = s.m_numberOfModules.load();
    for (u8 m = 0; m < count; ++m) {
        if (s.m_modules[m]) fn(s.m_modules[m]);
    }
}

void stepLeds(qio::State& s) {
    s.ledCurrentMask = static_cast<u16>(s.ledCurrentMask << 1);
    if (s.ledCurrentMask == 0) s.ledCurrentMask = 1;
    if (s.ledTestTimer != 0) --s.ledTestTimer;
}

// Modes 2 and 5: every second cycle each module's ident exchange becomes a bus release, so the
// partner can poll that module's ident.
void alternateIdentPolling(qio::State& s) {
    const u32 mode = s.m_operatingMode.load();
    if (mode != QIO_MODE_PRIMARY_TAKEOVER && mode != QIO_MODE_CHANGING_TO_TAKEOVER) return;
    const SpiDeselectModeEnum action =
        s.m_primaryPollsModuleIdent != 0 ? SPI_DESELECT_NORMAL : SPI_DESELECT_RELEASE_BUS;
    const u8 count = s.m_numberOfModules.load();
    for (u8 m = 0; m < count; ++m) {
        if (s.m_identMessages[m]) s.m_identMessages[m]->setDeselectAction(action);
    }
    s.m_primaryPollsModuleIdent = s.m_primaryPollsModuleIdent != 0 ? 0 : 1;
}

// A driver that answers a replacement is swapped out here, never deleted inside its own update.
void updateDrivers125(std::unique_ptr<QioQ5100Module>& driver) {
    std::unique_ptr<QioQ5100Module> next = driver->update125mS();
    if (!next) return;
    std::unique_ptr<QioQ5100Module> old;
    {
        qio::IntLockGuard lock;  // setExpectedModule reads the slot's driver under the same lock
        old = std::exchange(driver, std::move(next));
    }
}

bool exchangeDue(qio::State& s) {
    const QioCycleCompleteCheckHook check = s.applicationCycleCompleteCheck125mSHook.load();
    if (check == nullptr) return true;
    u32& counter = s.m_cycleRateCounter[QIO_CYCLE_SLOW];
    ++counter;
    return counter >= s.m_cycleRateDivisor[QIO_CYCLE_SLOW].load() && check(QIO_CYCLE_SLOW) != QIO_FALSE;
}

void exchangeBuffers(qio::State& s) {
    s.m_cycleRateCounter[QIO_CYCLE_SLOW] = 0;
    {
        PreemptionLock lock;
        forEachDriver([](std::unique_ptr<QioQ5100Module>& d) { d->updateBuffers125ms(); });
    }
    const u32 cycles = s.cycleAccumulated125mSTicks.exchange(0);
    if (const QioUpdateCompleteHook hook = s.updateCycleComplete125mSHook.load()) hook(QIO_CYCLE_SLOW, cycles);
}

}  // namespace

void QioQ5100Module::callback62_5mS() {
    qio::applyPendingOperatingMode();
    forEachDriver([](std::unique_ptr<QioQ5100Module>& d) { d->update62_5mS(); });
}

void QioQ5100Module::callback125mS() {
    qio::State& s = qio::state();
    stepLeds(s);
    alternateIdentPolling(s);
    forEachDriver(updateDrivers125);
    s.cycleCount125mS.fetch_add(1);
    s.cycleAccumulated125mSTicks.fetch_add(1);
    if (exchangeDue(s)) exchangeBuffers(s);
    forEachDriver([](std::unique_ptr<QioQ5100Module>& d) { d->cycleComplete125mS(); });

    const u32 mode = s.m_operatingMode.load();
    if (s.m_ignoringStartupCycles != 0 && mode != QIO_MODE_IDLE) --s.m_ignoringStartupCycles;
    switch (mode) {
        case QIO_MODE_IDLE: SysQuillmereRedundantSetA_REL_IO(); break;
        case QIO_MODE_PRIMARY:
        case QIO_MODE_PRIMARY_TAKEOVER:
        case QIO_MODE_SECONDARY:
            if (s.m_ignoringStartupCycles == 0) s.m_readyToRun.store(1);
            break;
        default: qio::completeOperatingModeChange(); break;
    }
}

void io_reset_accumulated_ticks() { qio::state().cycleAccumulated125mSTicks.store(0); }

u32 getIoMessageSchedulerExpendableTimeSlot() {
    qio::State& s = qio::state();
    if (s.ao2ExpendableAvailable.load()) return s.ao2ExpendableSlot.load();
    s.expendableIndex = (s.expendableIndex + 1) % kExpendableSlots.size();
    return kExpendableSlots[s.expendableIndex];
}

void setAO2ExpendableTimeSlotIsAvailable(u32 m) {
    if (m == 0 || m >= QIO_MAX_MODULES) return;
    qio::State& s = qio::state();
    s.ao2ExpendableSlot.store(4 * m);
    s.ao2ExpendableAvailable.store(true);
}
