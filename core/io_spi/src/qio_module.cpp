// The driver base: the plain driver's behaviour, the I/O system's start, expected modules, the
// slot messages, and the LED rhythm every driver follows.
#include "io_spi/qio_module.h"

#include <cstdio>
#include <new>

#include "board/spi_scheduler.h"
#include "board/spi_sender.h"
#include "io_spi/data_areas.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace qio {

namespace {

constexpr u32 kPlainResetPeriodCycles = 200;   // a slot without a working driver: reset every 25 s
constexpr u32 kMissingResetPeriodCycles = 16;  // a missing or wrong module: reset every 2 s
constexpr u16 kIdentStartDelayUs = 70;
constexpr unsigned kScheduleSlots = 128;
// Bounds the table index in ledMapState; it must match the number of patterns.
constexpr u32 kLedStates = 7;
// ledMapState tests an entry against a mask shared by all drivers, so LEDs in the same state blink
// in step.
constexpr u16 ledStateTable[kLedStates] = {0x0000, 0xFFFF, 0xF0F0, 0x0C00, 0xF3FF, 0xAAAA, 0x5555};

// Built once and rebuilt in place by the tests' reset.
alignas(State) unsigned char g_storage[sizeof(State)];
// Lives in static storage, so its destructor runs only when resetState calls it explicitly.
State* g_state = new (g_storage) State();

}  // namespace

State& state() { return *g_state; }

void resetState() {
    // The old state is destroyed before the new one is built in the same bytes. Its messages and
    // drivers go with it, so pointers to them must be dropped first.
    g_state->~State();
    g_state = new (g_storage) State();
}

}  // namespace qio

using qio::state;

QioQ5100Module::QioQ5100Module(u8 slot, QioModuleType expectedType, QioQ5100CycleEnum cycle)
    : m_expectedType(expectedType), m_cycle(cycle), m_slot(slot), m_subslot(static_cast<u8>(slot / 16)) {
    // A driver may be built long after start-up, as a replacement, so it takes the state that
    // suits the current mode instead of waiting for a mode change.
    switch (state().m_operatingMode.load()) {
        case QIO_MODE_IDLE: m_moduleState = QIO_STATE_IDLE; break;
        case QIO_MODE_SECONDARY:
        case QIO_MODE_CHANGING_TO_SECONDARY: m_moduleState = QIO_STATE_STANDBY; break;
        default: m_moduleState = QIO_STATE_ACTIVE; break;
    }
}

void QioQ5100Module::update62_5mS() {
    // The transitional states last until this update; completeOperatingModeChange waits for the
    // final ones.
    if (m_moduleState == QIO_STATE_CHANGING_TO_PRIMARY) m_moduleState = QIO_STATE_ACTIVE;
    if (m_moduleState == QIO_STATE_CHANGING_TO_SECONDARY) m_moduleState = QIO_STATE_STANDBY;
}

std::unique_ptr<QioQ5100Module> QioQ5100Module::update125mS() {
    ResetSpiScheduledMessage* reset = getResetMessage(m_slot);
    if (reset != nullptr && (m_moduleState == QIO_STATE_ACTIVE || m_moduleState == QIO_STATE_CHANGING_TO_PRIMARY)) {
        // Enabled for one cycle in 200 and disabled in the others, so it has to be evaluated on
        // each 125 ms update.
        reset->setEnable(state().cycleCount125mS.load() % qio::kPlainResetPeriodCycles == 0 ? 1 : 0);
    }
    // Null means keep this driver. Otherwise the caller receives ownership of the replacement.
    if (m_expectedChanged == 0) return nullptr;
    // Stops a reset enabled just above from reaching the slot while its driver is being exchanged.
    if (reset != nullptr) reset->setEnable(0);
    return rebuild();
}

u8 QioQ5100Module::getCalibrated(u8, QioAICalType, u8) { return 0; }

void QioQ5100Module::updateResetEnable125mS() {
    if (ResetSpiScheduledMessage* reset = getResetMessage(m_slot)) {
        reset->setEnable(state().cycleCount125mS.load() % qio::kMissingResetPeriodCycles == 0 ? 1 : 0);
    }
}

std::unique_ptr<QioQ5100Module> QioQ5100Module::rebuild() {
    // A null result leaves m_expectedChanged set, so a driver that stays in place tries again on
    // its next update.
    std::unique_ptr<QioQ5100Module> next = factory(m_slot, m_expectedType, m_cycle);
    if (next == nullptr) std::printf("QioQ5100Module: no memory for the driver of slot %d\n", m_slot);
    return next;
}

void QioQ5100Module::initialise() {
    qio::State& s = state();
    s.m_resyncWatchdog = wdCreate();
    s.m_timeoutWatchdog = wdCreate();
    s.m_lostBackplaneWatchdog = wdCreate();
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    // Sending stays off when this method ends; applyPendingOperatingMode turns it on once a role
    // is taken.
    if (scheduler != nullptr) scheduler->disableMessageSending();

    // The tables hold 16 slots: a larger (or 8-bit wrapped) size never reaches past them. Without a
    // scheduler there is no backplane to drive.
    const u32 size = scheduler != nullptr ? static_cast<u8>(sysQuillmereSpiGetMaxNumberOfModules()) : 0;
    // A reported size of 20 is cut to 16. The count is stored before the loops because the
    // accessors check slots against it.
    const u8 count = static_cast<u8>(size < QIO_MAX_MODULES ? size : QIO_MAX_MODULES);
    s.m_numberOfModules.store(count);

    for (u8 m = 0; m < count; ++m) {
        auto reset = std::make_unique<ResetSpiScheduledMessage>(m);
        auto ident = std::make_unique<IdentSpiScheduledMessage>(m);
        reset->setEnable(0);
        ident->setStartDelay(qio::kIdentStartDelayUs);
        // A plain pointer: the state owns both messages, and they have to live equally long.
        reset->setAssociatedIdentMessage(ident.get());
        if (scheduler != nullptr) {
            // Both go at the end of the same slot, so this order puts the reset ahead of the
            // ident.
            scheduler->scheduleMessageAtEnd(getFirstSlot125mSForModule(m), reset.get());
            scheduler->scheduleMessageAtEnd(getFirstSlot125mSForModule(m), ident.get());
        }
        s.m_resetMessages[m] = std::move(reset);
        s.m_identMessages[m] = std::move(ident);
    }
    // Set only after the loop, so whoever sees it true finds the ident messages of all counted
    // slots in place.
    s.m_identMessagesMade.store(true);
    if (scheduler != nullptr) {
        s.nullMessageCount = qio::kScheduleSlots;
        s.nullMessages = std::make_unique<std::unique_ptr<NullSpiScheduledMessage>[]>(qio::kScheduleSlots);
        for (unsigned slot = 0; slot < qio::kScheduleSlots; ++slot) {
            s.nullMessages[slot] = std::make_unique<NullSpiScheduledMessage>();
            // Added after the reset and ident messages, so a null message follows them in their
            // slots and the other slots are not empty.
            scheduler->scheduleMessageAtEnd(slot, s.nullMessages[slot].get());
        }
    }

    qioDataAreasReset();
    for (u8 m = 0; m < count; ++m) {
        // Each slot starts with nothing expected; setExpectedModule later changes the type on this
        // driver object.
        s.m_modules[m] = factory(m, QIO_MODULE_NONE, QIO_CYCLE_SLOW);
        // A slot is never left without a driver: without one it could never be given a module.
        if (s.m_modules[m] == nullptr) {
            std::printf("QioQ5100Module: no memory for the driver of slot %d, a plain one serves it\n", m);
            s.m_modules[m] = std::make_unique<QioQ5100Module>(m, QIO_MODULE_NONE, QIO_CYCLE_SLOW);
        }
    }
}

u8 QioQ5100Module::getNumberOfModules() { return state().m_numberOfModules.load(); }

u32 QioQ5100Module::setExpectedModule(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle) {
    if (slot >= getNumberOfModules()) return 0;
    // Keeps type, cycle and flag together, so that an update never rebuilds from a half-changed
    // request.
    qio::IntLockGuard lock;
    QioQ5100Module* driver = state().m_modules[slot].get();
    if (driver == nullptr) return 0;
    // Repeating the same request returns 0 and leaves a running driver undisturbed.
    if (driver->m_expectedType == type && driver->m_cycle == cycle) return 0;
    driver->m_expectedType = type;
    driver->m_cycle = cycle;
    // Only marks the change. The driver is exchanged later, from update125mS, so the caller still
    // sees the old object on return.
    driver->m_expectedChanged = 1;
    return 1;
}

QioModuleType QioQ5100Module::getExpectedModule(u8 slot) {
    QioQ5100Module* driver = getModule(slot);
    // A slot out of range also gives QIO_MODULE_NONE, so the result does not tell it apart from an
    // empty one.
    return driver != nullptr ? driver->m_expectedType : QIO_MODULE_NONE;
}

IdentSpiScheduledMessage* QioQ5100Module::getIdentMessage(u8 slot) {
    return slot < getNumberOfModules() ? state().m_identMessages[slot].get() : nullptr;
}

ResetSpiScheduledMessage* QioQ5100Module::getResetMessage(u8 slot) {
    return slot < getNumberOfModules() ? state().m_resetMessages[slot].get() : nullptr;
}

QioQ5100Module* QioQ5100Module::getModule(u8 slot) {
    // The state keeps ownership, and the pointer becomes invalid once the slot's driver is
    // replaced; do not store it.
    return slot < getNumberOfModules() ? state().m_modules[slot].get() : nullptr;
}

void QioQ5100Module::setUpdateCycleCompleteHookAdd(const QioSystem*, u32 cycle, QioUpdateCompleteHook hook) {
    // Cycles above the slow one are reported and ignored; without this they would land on the slow
    // hook.
    if (cycle > QIO_CYCLE_SLOW) {
        std::printf("QioQ5100Module::setUpdateCycleCompleteHookAdd %d\r\n", static_cast<int>(cycle));
        return;
    }
    qio::State& s = state();
    (cycle == QIO_CYCLE_FAST ? s.updateCycleCompleteFastHook : s.updateCycleComplete125mSHook).store(hook);
}

void QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(const QioSystem*, u32 cycle,
                                                             QioCycleCompleteCheckHook hook) {
    if (cycle > QIO_CYCLE_SLOW) {
        std::printf("QioQ5100Module::setApplicationCycleCompleteCheckHookAdd %d\r\n", static_cast<int>(cycle));
        return;
    }
    qio::State& s = state();
    (cycle == QIO_CYCLE_FAST ? s.applicationCycleCompleteCheckFastHook : s.applicationCycleCompleteCheck125mSHook)
        .store(hook);
}

void QioQ5100Module::setCycleRateDivisor(u32 cycle, u32 divisor) {
    // The check guards the array index; an unknown cycle is ignored silently.
    if (cycle <= QIO_CYCLE_SLOW) state().m_cycleRateDivisor[cycle].store(divisor);
}

u32 QioQ5100Module::readyToRun() { return state().m_readyToRun.load(); }

u8 QioQ5100Module::calIsPointRangeCalibrated(u8 slot, u8 point, QioAICalType type, u8 range) {
    // Held over lookup and call, so another task cannot replace the driver between the two.
    PreemptionLock lock;
    QioQ5100Module* driver = getModule(slot);
    return driver != nullptr ? driver->getCalibrated(point, type, range) : 0;
}

u8 QioQ5100Module::ledMapState(u32 ledState) {
    const qio::State& s = state();
    // The lamp test comes first and lights every LED, even for a state number outside the table.
    if (s.ledTestTimer != 0) return 1;
    if (ledState >= qio::kLedStates) return 0;
    return (qio::ledStateTable[ledState] & s.ledCurrentMask) != 0 ? 1 : 0;
}

u32 QioQ5100Module::getCycleCount125mS() { return state().cycleCount125mS.load(); }

u32 QioQ5100Module::halvesMissed() { return state().halvesMissed.load(); }

void QioQ5100Module::setTicksPerFastTask(u16 ticks) { state().ticksPerFastTask.store(ticks); }
u16 QioQ5100Module::getTicksPerFastTask() { return state().ticksPerFastTask.load(); }
void QioQ5100Module::resetTickCount() { state().tickCount.store(0); }
u16 QioQ5100Module::getTickCount() { return state().tickCount.load(); }

void QioQ5100Module::incTickCount() {
    qio::State& s = state();
    // Added in 32 bits so the sum cannot wrap before the comparison. Reaching 128 restarts at 0
    // without carrying the excess: 124 + 4 gives 0, and so does 120 + 12.
    const u32 next = static_cast<u32>(s.tickCount.load()) + s.ticksPerFastTask.load();
    s.tickCount.store(static_cast<u16>(next >= qio::kScheduleSlots ? 0 : next));
}

void QioQ5100Module::resetForTest() {
    qio::State& s = state();
    // The scheduler holds plain pointers to these messages, so they are taken out before
    // resetState destroys them.
    if (MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler) {
        // Goes over all table places and tests each pointer, so it also works if initialise()
        // never ran.
        for (u8 m = 0; m < QIO_MAX_MODULES; ++m) {
            if (s.m_resetMessages[m])
                scheduler->descheduleMessage(getFirstSlot125mSForModule(m), s.m_resetMessages[m].get());
            if (s.m_identMessages[m])
                scheduler->descheduleMessage(getFirstSlot125mSForModule(m), s.m_identMessages[m].get());
        }
        for (unsigned slot = 0; slot < s.nullMessageCount; ++slot) {
            scheduler->descheduleMessage(slot, s.nullMessages[slot].get());
        }
    }
    // Deleted before the state is rebuilt, as the new state no longer knows these timers and they
    // could still fire into it.
    for (WDOG_ID wd : {s.m_resyncWatchdog, s.m_timeoutWatchdog, s.m_lostBackplaneWatchdog}) {
        if (wd != nullptr) wdDelete(wd);
    }
    qio::resetState();
}

// Kept in the shared state, so resetForTest discards the count with everything else.
void QioQ5100Module::injectFactoryFailures(int n) { state().factoryFailures = n; }
