// Operating modes: requesting, applying and completing a mode change, the failure report, and the
// redundant secondary's bus sharing with its partner.
#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "board/spi_sender.h"
#include "io_spi/qio_module.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace {

// Timers on the 60 Hz system clock: 60/32 + 60/8 and 2 * 60/8 ticks, and one second.
constexpr int kResyncTicks = 8;
// Must stay longer than kResyncTicks. Each bus release restarts both timers, so in a pause the
// resync timer fires first, at 8 ticks, and loss of sync follows at 15 ticks (250 ms) if no
// release came.
constexpr int kTimeoutTicks = 15;
constexpr int kLostBackplaneTicks = 60;
// The first three gaps are only counted; the fourth is the earliest that can bring the secondary
// into sync.
constexpr i32 kSettleGaps = 3;
// The secondary realigns its schedule at module 1's first 125 ms slot plus 2.
constexpr u32 kResyncModule = 1;
constexpr u32 kResyncSlotOffset = 2;

// Each cause has its own bit, because getSystemFailed ORs them into one mask.
constexpr u16 kCauseFastOverrun = 1;
constexpr u16 kCauseSlowOverrun = 2;
constexpr u16 kCauseTickCount = 4;
constexpr u16 kCauseLostBackplane = 8;

// The watchdog calls its routine with an integer argument, so these wrappers drop it and forward
// to the static methods.
void resyncTimer(std::intptr_t) { QioQ5100Module::secondaryResync(); }
void lostSyncTimer(std::intptr_t) { QioQ5100Module::secondaryLostSync(); }
void lostBackplaneTimer(std::intptr_t) { QioQ5100Module::secondaryLostBackplane(); }

void cancel(WDOG_ID wd) {
    // The timers are null until initialise() has created them, and a mode can be set before that.
    if (wd != nullptr) wdCancel(wd);
}

void setIdentsNormal(qio::State& s) {
    const u8 count = s.m_numberOfModules.load();
    for (u8 m = 0; m < count; ++m) {
        if (s.m_identMessages[m]) s.m_identMessages[m]->setDeselectAction(SPI_DESELECT_NORMAL);
    }
}

void setDriversMode(qio::State& s, QioOperatingMode mode) {
    const u8 count = s.m_numberOfModules.load();
    for (u8 m = 0; m < count; ++m) {
        if (s.m_modules[m]) s.m_modules[m]->setModuleOperatingMode(mode);
    }
}

void setSending(bool on) {
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    if (scheduler == nullptr) return;
    if (on) {
        scheduler->enableMessageSending();
    } else {
        scheduler->disableMessageSending();
    }
}

bool allDriversIn(const qio::State& s, u32 moduleState) {
    const u8 count = s.m_numberOfModules.load();
    for (u8 m = 0; m < count; ++m) {
        // Slots without a driver do not hold up the change, and with no modules at all the answer
        // is true, so the change completes at once.
        if (s.m_modules[m] && s.m_modules[m]->getModuleState() != moduleState) return false;
    }
    return true;
}

}  // namespace

namespace qio {

void applyPendingOperatingMode() {
    State& s = state();
    // The exchange takes the request and clears it in one step, so it is applied once. Two
    // requests made before this call merge, and the later mode wins.
    if (s.m_operatingModeChanged.exchange(0) == 0) return;
    // Reset enables are derived from this count modulo a period, so their rhythm restarts with the
    // new mode.
    s.cycleCount125mS.store(0);
    switch (s.m_operatingMode.load()) {
        case QIO_MODE_CHANGING_TO_PRIMARY:
            setIdentsNormal(s);
            setDriversMode(s, QIO_MODE_CHANGING_TO_TAKEOVER);  // module state 5: changing to primary
            if (s.m_numberOfModules.load() > 0) setSending(true);
            s.m_controlsIoBus.store(1);
            break;
        case QIO_MODE_CHANGING_TO_TAKEOVER:
            // Set only for a takeover; an ordinary change to primary leaves it alone.
            s.m_primaryPollsModuleIdent = 1;
            setDriversMode(s, QIO_MODE_CHANGING_TO_TAKEOVER);
            sysQuillmereRedundantB_REL_IO_HookAdd(nullptr);
            setSending(true);
            s.m_controlsIoBus.store(1);
            break;
        case QIO_MODE_CHANGING_TO_SECONDARY:
            // setOperatingMode has already stopped sending and cleared the bus flag. Here the
            // ident messages and drivers follow, which needs the per-slot loops.
            setIdentsNormal(s);
            setDriversMode(s, QIO_MODE_CHANGING_TO_SECONDARY);
            setSending(false);
            s.m_controlsIoBus.store(0);
            break;
        default: break;
    }
}

void completeOperatingModeChange() {
    State& s = state();
    // Has to run after applyPendingOperatingMode. Going from takeover to primary, the drivers are
    // already active, so checking first would finish the change before its steps were applied. The
    // drivers leave their transitional states in update62_5mS.
    switch (s.m_operatingMode.load()) {
        case QIO_MODE_CHANGING_TO_PRIMARY:
            if (allDriversIn(s, QIO_STATE_ACTIVE)) s.m_operatingMode.store(QIO_MODE_PRIMARY);
            break;
        case QIO_MODE_CHANGING_TO_TAKEOVER:
            if (allDriversIn(s, QIO_STATE_ACTIVE)) s.m_operatingMode.store(QIO_MODE_PRIMARY_TAKEOVER);
            break;
        case QIO_MODE_CHANGING_TO_SECONDARY:
            if (allDriversIn(s, QIO_STATE_STANDBY)) s.m_operatingMode.store(QIO_MODE_SECONDARY);
            break;
        default: break;
    }
}

}  // namespace qio

using qio::state;

void QioQ5100Module::setOperatingMode(QioOperatingMode mode) {
    qio::State& s = state();
    // During a change the stored mode is the transitional one, so repeating the request for the
    // final mode is not filtered out here and starts the change again.
    if (mode == s.m_operatingMode.load()) return;
    PreemptionLock lock;
    switch (mode) {
        case QIO_MODE_PRIMARY: s.m_operatingMode.store(QIO_MODE_CHANGING_TO_PRIMARY); break;
        case QIO_MODE_PRIMARY_TAKEOVER:
            s.m_operatingMode.store(QIO_MODE_CHANGING_TO_TAKEOVER);
            // These timers belong to the secondary role. Left running, the lost-backplane timer
            // could still raise its flag after this controller has taken over.
            cancel(s.m_lostBackplaneWatchdog);
            cancel(s.m_resyncWatchdog);
            cancel(s.m_timeoutWatchdog);
            s.m_secondaryInSync.store(0);
            s.m_secondaryResyncCount.store(0);
            break;
        case QIO_MODE_SECONDARY:
            // Sending stops before the release hook is installed, because from then on idents go
            // out one at a time, on the partner's releases, instead of by the schedule.
            setSending(false);
            sysQuillmereRedundantB_REL_IO_HookAdd(secondaryHasIO);
            s.m_controlsIoBus.store(0);
            s.m_operatingMode.store(QIO_MODE_CHANGING_TO_SECONDARY);
            break;
        default: break;
    }
    // Overruns noted in the old mode must not count as failures in the new one. m_systemFailed is
    // not cleared here.
    s.m_fastOverrun.store(0);
    s.m_slowOverrun.store(0);
    s.m_tickCountProblem.store(0);
    // Raised last, so that applyPendingOperatingMode finds the new mode already stored when it
    // sees the flag.
    s.m_operatingModeChanged.store(1);
}

QioOperatingMode QioQ5100Module::getOperatingMode() {
    const u32 mode = state().m_operatingMode.load();
    // Hides the transition to secondary from callers; the other transitional modes are returned as
    // they are.
    return static_cast<QioOperatingMode>(mode == QIO_MODE_CHANGING_TO_SECONDARY ? QIO_MODE_SECONDARY : mode);
}

u8 QioQ5100Module::controlsIOBus() {
    // Needs both the flag kept by the mode changes and the board's own primary signal; either one
    // missing gives 0.
    return state().m_controlsIoBus.load() != 0 && SysQuillmereRedundantGetA_PRIMARY() != 0 ? 1 : 0;
}

u8 QioQ5100Module::getSystemFailed() {
    qio::State& s = state();
    const bool fast = s.m_fastOverrun.load() != 0;
    const bool slow = s.m_slowOverrun.load() != 0;
    const bool tick = s.m_tickCountProblem.load() != 0;
    const bool lost = s.m_lostBackplane.load() != 0;
    bool failed = s.m_systemFailed.load() != 0;
    switch (s.m_operatingMode.load()) {
        case QIO_MODE_PRIMARY_TAKEOVER:
        // Overruns and tick problems count only in takeover, and a lost backplane only as
        // secondary. With a fast overrun alone, plain primary returns 0 while takeover returns 1.
        case QIO_MODE_CHANGING_TO_TAKEOVER: failed = failed || fast || slow || tick; break;
        case QIO_MODE_SECONDARY:
        case QIO_MODE_CHANGING_TO_SECONDARY: failed = failed || lost; break;
        default: break;
    }
    if (failed) {
        // Once failed, all raised flags are recorded, even those that do not count in this mode: a
        // secondary with a lost backplane and a slow overrun records 8 | 2 = 10. A failure from
        // setSystemFailed alone adds no bit.
        const u16 causes = static_cast<u16>((fast ? kCauseFastOverrun : 0) | (slow ? kCauseSlowOverrun : 0) |
                                            (tick ? kCauseTickCount : 0) | (lost ? kCauseLostBackplane : 0));
        s.t19333mask.fetch_or(causes);
    }
    return failed ? 1 : 0;
}

// getSystemFailed fills this mask, so a flag raised since its last call is not in it yet. Bits
// from earlier failures stay set.
u16 QioQ5100Module::getSystemFailedCauses() { return state().t19333mask.load(); }
void QioQ5100Module::setSystemFailed() { state().m_systemFailed.store(1); }
void QioQ5100Module::setFastOverrun() { state().m_fastOverrun.store(1); }
void QioQ5100Module::setSlowOverrun() { state().m_slowOverrun.store(1); }
void QioQ5100Module::setTickCountProblem() { state().m_tickCountProblem.store(1); }
u8 QioQ5100Module::secondaryInSync() { return state().m_secondaryInSync.load(); }

// The partner released the bus (interrupt level): poll the next module's ident while in sync.
void QioQ5100Module::secondaryHasIO() {
    qio::State& s = state();
    // Out of sync, a release only restarts the two timers below; nothing is sent.
    if (s.m_secondaryInSync.load() != 0) {
        const i32 n = s.m_secondaryNextModule.load();
        if (n < static_cast<i32>(s.m_numberOfModules.load())) {
            if (n == static_cast<i32>(kResyncModule)) {
                const u32 slot = getFirstSlot125mSForModule(kResyncModule) + kResyncSlotOffset;
                sysQuillmereSpiMessageSchedulerResync(slot);
                const u16 perTask = s.ticksPerFastTask.load();
                // Rounds the slot down to a fast-task boundary: slot 10 with 4 ticks per task
                // gives 10 - 2 = 8. A zero tick setting would divide by zero, so the slot is used
                // unrounded.
                s.tickCount.store(static_cast<u16>(perTask != 0 ? slot - slot % perTask : slot));
            }
            SysQuillmereRedundantSetA_IO();
            if (sysQuillmereSpiTestBus() != 0) {
                MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
                if (scheduler != nullptr && s.m_identMessages[static_cast<u32>(n)]) {
                    // Goes straight to the sender, because scheduled sending is disabled in the
                    // secondary role.
                    scheduler->getSender()->send(s.m_identMessages[static_cast<u32>(n)].get());
                }
            } else {
                // This failure counts in every operating mode, unlike the overrun and backplane
                // flags.
                s.m_systemFailed.store(1);
            }
            // Advances even if nothing was sent, since the number must count the partner's
            // releases; secondaryResync compares it with the module count.
            s.m_secondaryNextModule.store(n + 1);
        } else {
            // More releases than modules in one burst means the count no longer matches the
            // partner's.
            secondaryLostSync();
        }
    }
    // Restarted on each release, so the routines run only once the releases pause.
    if (s.m_resyncWatchdog != nullptr) wdStart(s.m_resyncWatchdog, kResyncTicks, resyncTimer, 0);
    if (s.m_timeoutWatchdog != nullptr) wdStart(s.m_timeoutWatchdog, kTimeoutTicks, lostSyncTimer, 0);
}

// In the gap after a burst of releases: three gaps to settle, then in sync when the burst polled
// every module.
void QioQ5100Module::secondaryResync() {
    qio::State& s = state();
    const i32 count = static_cast<i32>(s.m_numberOfModules.load());
    if (s.m_secondaryResyncCount.load() < kSettleGaps) {
        s.m_secondaryResyncCount.fetch_add(1);
        // Out of sync nothing advances this number, so it still equals the count at the fourth gap
        // and lets the next branch declare sync. After that it starts at 0 for each burst: with
        // five modules, five releases pass, while four lead to secondaryLostSync.
        s.m_secondaryNextModule.store(count);
    } else if (s.m_secondaryNextModule.load() == count) {
        s.m_secondaryInSync.store(1);
        s.m_secondaryNextModule.store(0);
        s.m_lostBackplane.store(0);
        cancel(s.m_lostBackplaneWatchdog);
    } else {
        secondaryLostSync();
    }
}

void QioQ5100Module::secondaryLostSync() {
    qio::State& s = state();
    s.m_secondaryInSync.store(0);
    s.m_secondaryResyncCount.store(0);
    // Each loss restarts the one-second wait. Only reaching sync, or a takeover, cancels it.
    if (s.m_lostBackplaneWatchdog != nullptr)
        wdStart(s.m_lostBackplaneWatchdog, kLostBackplaneTicks, lostBackplaneTimer, 0);
}

// Only a flag: getSystemFailed turns it into a failure in the secondary modes, and regaining sync
// clears it.
void QioQ5100Module::secondaryLostBackplane() { state().m_lostBackplane.store(1); }
