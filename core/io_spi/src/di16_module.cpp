// The 16-channel digital input driver: its eight messages, the debounce in the driver, the driver
// states of both half-cycles and the exchange with the digital input area.
#include "io_spi/di16_module.h"

#include "board/spi_scheduler.h"
#include "io_spi/data_areas.h"
#include "io_spi/io_functions.h"
#include "tasks/preemption_lock.h"

namespace {

// These go out unchanged as a point's status in updateBuffers125ms(), beside 2 for a debounce time
// out of range and the 3 that the constructor writes.
constexpr u32 kModuleGood = 0, kModuleFailed = 1;

}  // namespace

// Rounds up to whole read periods: 0 us gives 0 reads, which processUpdate() takes as no debounce,
// one full period gives 1, and one microsecond more gives 2. Too long a time is held at kMaxReads
// and answered with false.
bool QioQ5100Di16SlowModule::debounceReads(u32 us, u16* reads) {
    // Worked in 64 bits so that neither this product nor the rounding sum below can wrap for a
    // large time.
    const u64 longest = static_cast<u64>(kReadPeriodUs) * kMaxReads;
    if (us > longest) {
        *reads = kMaxReads;
        return false;
    }
    *reads = static_cast<u16>((static_cast<u64>(us) + kReadPeriodUs - 1) / kReadPeriodUs);
    return true;
}

// The eight messages share one retry counter, so a failure in either half-cycle shows to both
// update methods. They start disabled and are enabled only by the driver states.
QioQ5100Di16SlowModule::QioQ5100Di16SlowModule(u8 slot) : QioQ5100Module(slot, QIO_MODULE_DI16, QIO_CYCLE_SLOW) {
    for (auto& m : m_messages) {
        m = std::make_unique<DigitalInput16SpiScheduledMessage>(slot, &m_retry);
        m->setEnable(0);
    }
    PreemptionLock lock;
    // This has to run before the loop below, which picks status 2 or 3 from the m_outOfRange bits
    // it sets.
    readDebounceTimes();
    for (u32 p = 0; p < kPoints; ++p) {
        if (QioDiDataRecord* r = qioQ5100DiData(slot, p)) r->status = (m_outOfRange >> p & 1) != 0 ? 2 : 3;
    }
}

// The scheduler holds raw pointers to the messages, so both groups must be taken out before the
// members are destroyed.
QioQ5100Di16SlowModule::~QioQ5100Di16SlowModule() {
    deschedule(0);
    deschedule(4);
}

// first is 0 or 4 and picks both the group of four messages and its flag. Messages sit 16 slots
// apart, so group 0 takes offsets 0 to 48 and group 4 takes 64 to 112. Calling it every cycle is
// harmless because of the flag.
void QioQ5100Di16SlowModule::schedule(int first) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    // With no scheduler yet the flag stays 0, so the next update tries again.
    if (s == nullptr || m_scheduled[first / 4] != 0) return;
    m_scheduled[first / 4] = 1;
    for (int i = first; i < first + 4; ++i) {
        m_messages[i]->setEnable(0);
        s->scheduleMessageAtSubslot(getFirstSlotFast() + 16u * i, getSubslot(), m_messages[i].get());
    }
}

// The slot sum must stay the same as in schedule(), or the message would be looked for in the
// wrong place.
void QioQ5100Di16SlowModule::deschedule(int first) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr || m_scheduled[first / 4] == 0) return;
    m_scheduled[first / 4] = 0;
    for (int i = first; i < first + 4; ++i) s->descheduleMessage(getFirstSlotFast() + 16u * i, m_messages[i].get());
}

void QioQ5100Di16SlowModule::enableOwn(int first, bool enable) {
    for (int i = first; i < first + 4; ++i) {
        if (enable) m_messages[i]->getTransacted();
        m_messages[i]->setEnable(enable ? 1 : 0);
    }
}

// Edges not yet published are lost here. m_remaining can stay stale, because it is loaded again
// whenever a pending bit is set.
void QioQ5100Di16SlowModule::clearMasks() {
    m_raw = m_debounced = m_pending = m_changed = 0;
    m_edges.fill(0);
}

bool QioQ5100Di16SlowModule::typeMatches() const {
    return qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == getExpectedType();
}

void QioQ5100Di16SlowModule::setReset(bool on) {
    if (ResetSpiScheduledMessage* reset = getResetMessage(getSlot())) reset->setEnable(on ? 1 : 0);
}

// The range mask is built afresh on each call, while a point without a debounce word keeps its
// earlier read count.
void QioQ5100Di16SlowModule::readDebounceTimes() {
    m_outOfRange = 0;
    for (u32 p = 0; p < kPoints; ++p) {
        const QioWord* us = qioQ5100DiDebounceuS(getSlot(), p);
        if (us != nullptr && !debounceReads(us->load(), &m_reads[p])) m_outOfRange |= static_cast<u16>(1u << p);
    }
}

// Debounces one reply for all points. With m_reads at 2, an input that goes on becomes pending
// with 2 left; the next steady read leaves 1, and the one after that reaches 0, sets the debounced
// bit and counts an edge.
void QioQ5100Di16SlowModule::processUpdate(DigitalInput16SpiScheduledMessage& message) {
    const u16 oldRaw = m_raw;
    // A failed or absent exchange leaves m_raw as it was, so no point counts as moved.
    if (message.wasCommandOk() && message.getTransacted() != 0) {
        if (message.isPsuOk()) {
            m_raw = message.getOnOffStates();
            m_moduleStatus = kModuleGood;
        } else {
            // Without its field supply every input reads off, whatever the module says.
            clearMasks();
            m_moduleStatus = kModuleFailed;
        }
    }
    // Taken after the supply check, so clearing the masks on a lost supply does not itself latch a
    // change.
    const u16 oldDebounced = m_debounced;
    const u16 moved = static_cast<u16>(oldRaw ^ m_raw);
    for (int p = 0; p < kPoints; ++p) {
        const u16 b = static_cast<u16>(1u << p);
        // A time of zero follows the raw state at once and also ends a wait that began under a
        // longer time.
        if (m_reads[p] == 0) {
            m_debounced = static_cast<u16>((m_debounced & ~b) | (m_raw & b));
            m_pending = static_cast<u16>(m_pending & ~b);
        } else if ((m_pending & b) != 0) {
            // A move during the wait means the input has bounced back, so the pending change is
            // dropped rather than restarted.
            if ((moved & b) != 0) {
                m_pending = static_cast<u16>(m_pending & ~b);
            } else if (--m_remaining[p] == 0) {
                m_debounced = static_cast<u16>((m_debounced & ~b) | (m_raw & b));
                m_pending = static_cast<u16>(m_pending & ~b);
            }
        } else if ((moved & b) != 0) {
            m_pending |= b;
            // The count is fixed when the wait begins; a new non-zero debounce time applies from
            // the next move.
            m_remaining[p] = m_reads[p];
        }
        if ((oldDebounced & b) == 0 && (m_debounced & b) != 0) ++m_edges[p];
    }
    // Collected with OR, rising and falling alike, so a change that reverts before the next
    // publication still sets the latch.
    m_changed |= static_cast<u16>(oldDebounced ^ m_debounced);
}

// Replies are taken in slot order, so the debounce sees the samples in the order they were
// scheduled.
void QioQ5100Di16SlowModule::processUpdates(int first) {
    for (int i = first; i < first + 4; ++i) processUpdate(*m_messages[i]);
}

// Serves messages 0 to 3, while update125mS() serves 4 to 7. A start or stop therefore passes
// through states that each method completes for its own half, and the operating mode is handled
// here before the state switch.
void QioQ5100Di16SlowModule::update62_5mS() {
    schedule(0);
    if (getExpectedChanged() != 0) m_driverState = 3;
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_CHANGING_TO_PRIMARY) {
        if (m_driverState == 6) {
            // Take over from where the partner left the points.
            clearMasks();
            for (u32 p = 0; p < kPoints; ++p) {
                const QioDiDataRecord* r = qioQ5100DiData(getSlot(), p);
                if (r != nullptr && r->state.load() != 0) m_debounced |= static_cast<u16>(1u << p);
            }
            // With both masks equal, a point published as on that still reads on neither moves nor
            // counts an edge.
            m_raw = m_debounced;
            m_driverState = 2;
        } else if (m_driverState == 8) {
            clearMasks();
            setReset(true);
            m_driverState = 4;
        } else if (m_driverState != 5 && m_driverState != 7) {
            // States 5 and 7 are left out because update125mS() still has to enable or disable its
            // four messages.
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
        }
    } else if (mode == QIO_STATE_STANDBY || mode == QIO_STATE_CHANGING_TO_SECONDARY) {
        // Standby is confirmed only from 6 or 8. Other states go through 7, where both halves stop
        // their messages, then to 8 and, once the type matches, through 5 to 6.
        if (m_driverState == 6 || m_driverState == 8) {
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
        } else {
            m_driverState = 7;
        }
    }
    switch (m_driverState) {
        case 1:
            // update125mS() enabled messages 4 to 7 before setting state 1; with these four all
            // eight run.
            enableOwn(0, true);
            m_driverState = 2;
            break;
        case 2:
            if (!m_retry.checkCommsOk()) {
                enableOwn(0, false);
                m_moduleStatus = kModuleFailed;
                m_driverState = 4;
            } else {
                processUpdates(0);
            }
            break;
        // The replacement module can only be returned by update125mS(), so this half just
        // withdraws its messages.
        case 3: deschedule(0); break;
        case 4:
            enableOwn(0, false);
            m_driverState = 0;
            break;
        case 6:
            if (!typeMatches()) {
                m_driverState = 7;
                enableOwn(0, false);
            }
            break;
        case 7: enableOwn(0, false); break;
        case 8:
            if (typeMatches()) {
                enableOwn(0, true);
                m_driverState = 5;
            }
            break;
        default: break;
    }
}

// Returns the result of rebuild() when the expected type has changed, and nullptr otherwise.
std::unique_ptr<QioQ5100Module> QioQ5100Di16SlowModule::update125mS() {
    schedule(4);
    auto fail = [this](u32 next) {
        enableOwn(4, false);
        setReset(true);
        clearMasks();
        m_moduleStatus = kModuleFailed;
        m_driverState = next;
    };
    switch (m_driverState) {
        case 0:
            if (!typeMatches()) {
                updateResetEnable125mS();
                m_moduleStatus = kModuleFailed;
            } else if (qioQ5100ModuleGetRawType(&Q5810IOSystem_16w, getSlot()) != getExpectedType()) {
                // The type matches but the raw type does not yet: the reset is released and state
                // 0 is tried again next time, with the messages still disabled.
                setReset(false);
            } else {
                setReset(false);
                m_retry.init();
                enableOwn(4, true);
                m_driverState = 1;
            }
            break;
        case 2:
            if (!m_retry.checkCommsOk() || !typeMatches()) {
                enableOwn(0, false);
                fail(4);
            } else {
                processUpdates(4);
            }
            break;
        case 3:
            // All eight messages leave the scheduler before rebuild() makes the replacement.
            deschedule(0);
            deschedule(4);
            setReset(true);
            return rebuild();
        case 4: fail(0); break;
        case 5:
            enableOwn(4, true);
            m_retry.init();
            setReset(false);
            m_driverState = 6;
            break;
        case 7:
            enableOwn(4, false);
            m_retry.init();
            setReset(false);
            m_driverState = 8;
            break;
        default: break;
    }
    return nullptr;
}

// Publishes only in ACTIVE. In STANDBY the status is read back from the records instead, and
// during a change of mode edges and changes are kept.
void QioQ5100Di16SlowModule::updateBuffers125ms() {
    readDebounceTimes();
    const u32 mode = getModuleState();
    for (u32 p = 0; p < kPoints; ++p) {
        QioDiDataRecord* r = qioQ5100DiData(getSlot(), p);
        if (r == nullptr) continue;
        const u16 b = static_cast<u16>(1u << p);
        if (mode == QIO_STATE_ACTIVE) {
            r->edgeCount.fetch_add(m_edges[p]);
            // Cleared straight after being added, so each edge reaches the counter once.
            m_edges[p] = 0;
            if ((m_changed & b) != 0) r->changeLatch = 1;
            r->state = (m_debounced & b) != 0 ? 1 : 0;
            r->status = (m_outOfRange & b) != 0 ? 2 : m_moduleStatus;
        } else if (mode == QIO_STATE_STANDBY) {
            m_moduleStatus = r->status.load();
        }
    }
    if (mode == QIO_STATE_ACTIVE || mode == QIO_STATE_STANDBY) m_changed = 0;
}
