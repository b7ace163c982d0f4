// The host-driven digital output drivers: driver states, the buffer exchange and the output words
// with their generators.
#include "io_spi/do_host_module.h"

#include <type_traits>

#include "board/spi_scheduler.h"
#include "io_spi/io_functions.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace qio {

// Turns output demands into bit words on the host and sends them in two groups of four scheduled
// messages. update62_5mS works on messages 0 to 3 and update125mS on 4 to 7; they hand
// m_driverState to each other, so starting and stopping take a step in both. updateBuffers first
// has copyDoConfig refresh a point's settings when its change counter has moved, then takes the
// demands and writes status back. configureUpdateMessage later runs the generators on those copies
// to fill the words.
bool copyDoConfig(const QioDoPointConfigRecord& shared, DoPointCopy* copy) {
    // The counter is read before the fields and stored after them, so a change counted during the
    // copy differs from the stored value and is taken at the next exchange.
    const u32 counter = shared.changeCounter.load();
    if (counter == copy->changeCounter) return false;
    copy->mode = shared.mode.load();
    copy->oneShotInvert = shared.oneShotInvert.load();
    copy->pulseTrainInvert = shared.pulseTrainInvert.load();
    copy->pulseTrainPeriodUs = shared.pulseTrainPeriodUs.load();
    copy->tpoMinimumUs = shared.tpoMinimumPulseUs.load();
    copy->vpBacklashUs = shared.vpBacklashUs.load();
    copy->vpInertiaUs = shared.vpInertiaUs.load();
    copy->vpMinimumOnUs = shared.vpMinimumOnUs.load();
    copy->changeCounter = counter;
    return true;
}

template <typename Message, int Points>
DoHostModule<Message, Points>::DoHostModule(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle)
    : QioQ5100Module(slot, type, cycle) {
    constexpr std::size_t kBytes = std::is_same_v<Message, DigitalOutput16SpiScheduledMessage> ? 8 : 4;
    for (std::size_t k = 0; k < kMessages; ++k) {
        // Each message has its own slice of m_buffer: message 3 starts at byte 24 with 16 points
        // and at byte 12 with 8.
        u8* buffer = &m_buffer[k * kBytes];
        if constexpr (std::is_same_v<Message, DigitalOutput16SpiScheduledMessage>) {
            m_messages[k] = std::make_unique<Message>(slot, buffer, &m_retry);
        } else if (type == QIO_MODULE_RLY8) {
            m_messages[k] = std::make_unique<Relay8SpiScheduledMessage>(slot, buffer, &m_retry);
        } else {
            m_messages[k] = std::make_unique<Message>(slot, buffer, &m_retry);
        }
        m_messages[k]->setEnable(0);
    }
    for (auto& vp : m_vp) vp.setTickRate(kTickUs);
    for (auto& tpo : m_tpo) tpo.setTickRate(kTickUs);
    PreemptionLock lock;
    // One below the shared counters, so the first exchange takes every configuration.
    for (int p = 0; p < Points; ++p) {
        // Wrapping does no harm: a shared counter of 0 gives 0xFFFFFFFF here, which still differs.
        if (const QioDoPointConfigRecord* c = qioQ5100DoPointConfig(slot, static_cast<u32>(p)))
            m_points[static_cast<std::size_t>(p)].changeCounter = c->changeCounter.load() - 1;
    }
    updateBuffers();
}

template <typename Message, int Points>
DoHostModule<Message, Points>::~DoHostModule() {
    // The scheduler was given raw pointers, so both groups must come out before the messages are
    // freed.
    deschedule(0);
    deschedule(4);
}

// Raise belongs on an even point and lower on the odd point after it, because the pair shares one
// generator: points 4 and 5 both use m_vp[2].
template <typename Message, int Points>
bool DoHostModule<Message, Points>::supported(u32 mode, int p) {
    switch (mode) {
        case QIO_DO_ON_OFF:
        case QIO_DO_TPO: return true;
        case QIO_DO_VP_RAISE: return p % 2 == 0;
        case QIO_DO_VP_LOWER: return p % 2 == 1;
        default: return false;
    }
}

// The states in which words are refreshed: 3 and 4 for starting and running, 9 to 12 for standby.
// In 7 and 8 the words keep the zeros that setReset(true) wrote.
template <typename Message, int Points>
bool DoHostModule<Message, Points>::sending() const {
    return m_driverState == 3 || m_driverState == 4 || (m_driverState >= 9 && m_driverState <= 12);
}

template <typename Message, int Points>
bool DoHostModule<Message, Points>::typeMatches() const {
    return qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == getExpectedType();
}

// The words are cleared before the reset is asserted, so old output bits do not outlast it.
// Releasing the reset leaves the words alone.
template <typename Message, int Points>
void DoHostModule<Message, Points>::setReset(bool on) {
    if (on) setUpdateMessagesSafe();
    if (ResetSpiScheduledMessage* reset = getResetMessage(getSlot())) reset->setEnable(on ? 1 : 0);
}

// Runs on every update, so a scheduler that was null is tried again, while m_scheduled makes
// repeat calls return early. Messages sit 16 slots apart: group 4 starts 64 slots after the first
// fast slot. deschedule() has to form the same slot numbers.
template <typename Message, int Points>
void DoHostModule<Message, Points>::schedule(int first) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr || m_scheduled[static_cast<std::size_t>(first / 4)] != 0) return;
    m_scheduled[static_cast<std::size_t>(first / 4)] = 1;
    for (int k = first; k < first + 4; ++k) {
        m_messages[static_cast<std::size_t>(k)]->setEnable(0);
        s->scheduleMessageAtSubslot(getFirstSlotFast() + 16u * static_cast<u32>(k), getSubslot(),
                                    m_messages[static_cast<std::size_t>(k)].get());
    }
}

template <typename Message, int Points>
void DoHostModule<Message, Points>::deschedule(int first) {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr || m_scheduled[static_cast<std::size_t>(first / 4)] == 0) return;
    m_scheduled[static_cast<std::size_t>(first / 4)] = 0;
    for (int k = first; k < first + 4; ++k)
        s->descheduleMessage(getFirstSlotFast() + 16u * static_cast<u32>(k),
                             m_messages[static_cast<std::size_t>(k)].get());
}

template <typename Message, int Points>
void DoHostModule<Message, Points>::enableOwn(int first, bool enable) {
    for (int k = first; k < first + 4; ++k) m_messages[static_cast<std::size_t>(k)]->setEnable(enable ? 1 : 0);
}

template <typename Message, int Points>
void DoHostModule<Message, Points>::setUpdateMessagesSafe() {
    IntLockGuard lock;
    for (auto& m : m_messages) m->setOutputStates(0);
}

// Status can turn good again before the next exchange, so the failed flag remembers the failure
// until updateBuffers has reported it.
template <typename Message, int Points>
void DoHostModule<Message, Points>::failAll() {
    for (DoPointCopy& p : m_points) {
        p.status = QIO_DO_MODULE_FAILED;
        p.failed = 1;
    }
}

// Health is believed only from a message whose command went through. One bad reading clears
// m_healthy, which stays cleared until updateBuffers has used it, so a short dip between exchanges
// still shows.
template <typename Message, int Points>
void DoHostModule<Message, Points>::noteHealth(int first) {
    if constexpr (std::is_same_v<Message, DigitalOutput16SpiScheduledMessage>) {
        for (int k = first; k < first + 4; ++k) {
            const Message& m = *m_messages[static_cast<std::size_t>(k)];
            if (m.wasCommandOk() && !m.isModuleHealthy()) m_healthy = 0;
        }
    } else {
        (void)first;
    }
}

// Redundancy: a standby driver follows its partner's module; becoming primary either takes the
// running module over or fails it.
template <typename Message, int Points>
void DoHostModule<Message, Points>::operatingModeSteps() {
    const u32 mode = getModuleState();
    if (mode == QIO_STATE_STANDBY || mode == QIO_STATE_CHANGING_TO_SECONDARY) {
        // States 10 and 12 are the settled ends of standby, with the messages on or off. States 9
        // and 11 are still on the way, so standby is confirmed later.
        if (m_driverState == 10 || m_driverState == 12) {
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
        } else if (m_driverState < 9) {
            m_driverState = 11;
        }
    } else if (mode == QIO_STATE_CHANGING_TO_PRIMARY) {
        if (m_driverState == 12) {
            setReset(true);
            failAll();
            m_driverState = 7;
        } else if (m_driverState == 10) {
            // The takeover leaves the messages enabled and asserts no reset; only the retry record
            // starts afresh before state 4 judges it.
            m_retry.init();
            m_driverState = 4;
        }
        // States 9 and 11 hold the change back until they reach 10 or 12. A driver below 9 becomes
        // active at once.
        if (m_driverState < 9) setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
    }
}

// The mode steps come before the switch, so a state they set is acted on in the same call: a
// failed takeover goes from 12 to 7 and on to 8 in one pass.
template <typename Message, int Points>
void DoHostModule<Message, Points>::update62_5mS() {
    schedule(0);
    operatingModeSteps();
    // A changed expected type overrides the other states. Leaving 5 and 6 alone keeps the shutdown
    // from starting over before update125mS rebuilds the driver.
    if (getExpectedChanged() != 0 && m_driverState != 5 && m_driverState != 6) m_driverState = 5;
    switch (m_driverState) {
        case 0: m_driverState = 1; break;
        case 3:
            enableOwn(0, true);
            m_driverState = 4;
            break;
        case 4: noteHealth(0); break;
        case 5:
            setUpdateMessagesSafe();
            deschedule(0);
            m_driverState = 6;
            break;
        case 7:
            enableOwn(0, false);
            m_driverState = 8;
            break;
        case 11: enableOwn(0, false); break;
        case 12:
            if (typeMatches()) {
                enableOwn(0, true);
                m_driverState = 9;
            }
            break;
        default: break;
    }
    // Checked after the switch, so a driver that has just begun to stop does not refill the words
    // cleared above.
    if (sending()) configureUpdateMessage(0);
}

template <typename Message, int Points>
std::unique_ptr<QioQ5100Module> DoHostModule<Message, Points>::update125mS() {
    schedule(4);
    switch (m_driverState) {
        case 1:
            m_driverState = 2;
            if (!typeMatches()) {
                setReset(true);
                break;
            }
            [[fallthrough]];
        case 2:
            if (!typeMatches()) {
                updateResetEnable125mS();
                failAll();
            } else if (qioQ5100ModuleGetRawType(&Q5810IOSystem_16w, getSlot()) == getExpectedType()) {
                setReset(false);
                m_retry.init();
                enableOwn(4, true);
                m_driverState = 3;
            } else {
                // The type matches but the raw type does not yet, so the reset is released while
                // the messages stay off and state 2 waits.
                setReset(false);
            }
            break;
        case 4:
            noteHealth(4);
            // Good status needs both working communication and the right type. Otherwise the words
            // are cleared now, and the two groups are disabled one after the other in states 7 and
            // 8.
            if (m_retry.checkCommsOk() && typeMatches()) {
                for (DoPointCopy& p : m_points) p.status = QIO_DO_GOOD;
            } else {
                setReset(true);
                failAll();
                m_driverState = 7;
            }
            break;
        case 5:
        case 6:
            setUpdateMessagesSafe();
            deschedule(0);
            deschedule(4);
            setReset(true);
            return rebuild();
        case 8:
            enableOwn(4, false);
            setReset(true);
            m_driverState = 2;
            break;
        case 9:
            enableOwn(4, true);
            m_driverState = 10;
            break;
        case 10:
            if (!typeMatches()) m_driverState = 11;
            break;
        case 11:
            enableOwn(4, false);
            setReset(false);
            m_driverState = 12;
            break;
        default: break;
    }
    if (sending()) configureUpdateMessage(4);
    return nullptr;
}

// Builds one word per message, with point p in bit p. If point 5 is on for the first two messages
// only, the words are 0x0020, 0x0020, 0 and 0. An unsupported mode adds no bit, so that output is
// off.
template <typename Message, int Points>
void DoHostModule<Message, Points>::configureUpdateMessage(unsigned int first) {
    std::array<u16, 4> words{};
    std::array<bool, 4> lower{};
    for (int p = 0; p < Points; ++p) {
        const DoPointCopy& c = m_points[static_cast<std::size_t>(p)];
        const auto bit = static_cast<u16>(1u << p);
        // Each pair's lower flags are its own: a pair without a raise point lowers nothing.
        if (p % 2 == 0) lower.fill(false);
        if (!supported(c.mode, p)) continue;
        // Each k is one message and one generator tick, so a generator must be updated once per k,
        // in rising order.
        for (std::size_t k = 0; k < words.size(); ++k) {
            bool on = false;
            switch (c.mode) {
                case QIO_DO_ON_OFF: on = c.onOff != 0; break;
                case QIO_DO_TPO: m_tpo[static_cast<std::size_t>(p)].update(&on); break;
                // The raise point also stores the lower decision, which the next odd point reads,
                // so points must be visited in rising order.
                case QIO_DO_VP_RAISE: m_vp[static_cast<std::size_t>(p / 2)].update(&on, &lower[k]); break;
                case QIO_DO_VP_LOWER: on = lower[k]; break;
                default: break;
            }
            if (on) words[k] = static_cast<u16>(words[k] | bit);
        }
    }
    // Only the hand-over of finished words is locked; the generators have already run.
    IntLockGuard lock;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if constexpr (Points == 16) {
            m_messages[first + k]->setOutputStates(words[k]);
        } else {
            m_messages[first + k]->setOutputStates(static_cast<u8>(words[k]));
        }
    }
}

// Sets the point in both groups at once, so a new on/off demand need not wait for the next word
// build.
template <typename Message, int Points>
void DoHostModule<Message, Points>::writeOnOff(int p, bool on) {
    IntLockGuard lock;
    for (auto& m : m_messages) m->setOnOffState(static_cast<unsigned>(p), on);
}

template <typename Message, int Points>
void DoHostModule<Message, Points>::updateBuffers125ms() {
    updateBuffers();
}

template <typename Message, int Points>
void DoHostModule<Message, Points>::updateBuffers() {
    const u32 state = getModuleState();
    const bool standby = state == QIO_STATE_STANDBY;
    for (int p = 0; p < Points; ++p) {
        DoPointCopy& c = m_points[static_cast<std::size_t>(p)];
        const QioDoPointConfigRecord* config = qioQ5100DoPointConfig(getSlot(), static_cast<u32>(p));
        QioDoPointRuntimeRecord* runtime = qioQ5100DoPointRuntime(getSlot(), static_cast<u32>(p));
        if (config == nullptr || runtime == nullptr) continue;
        const bool changed = copyDoConfig(*config, &c);
        c.onOff = runtime->onOffDemand.load();
        c.tpoDemand = runtime->tpoDemand.load();
        c.vpDemand = runtime->vpDemand.load();
        if (!supported(c.mode, p)) {
            // A mode this module cannot run leaves the output off, never at its last state.
            c.rejected = 1;
            writeOnOff(p, false);
        } else if (c.mode == QIO_DO_ON_OFF) {
            // A stopped module's messages stay all off until it runs again.
            if (sending()) writeOnOff(p, c.onOff != 0);
            c.rejected = 0;
        } else if (c.mode == QIO_DO_TPO) {
            QioTimeProportioningOutput& tpo = m_tpo[static_cast<std::size_t>(p)];
            // Settings are loaded only on a change, because the reset that follows would otherwise
            // restart the output's cycle at every exchange.
            if (changed) {
                u32 minimum = c.tpoMinimumUs;
                c.rejected = 0;
                // A minimum too short for the relay is raised to the limit and the output still
                // runs, but the point reports its configuration as rejected.
                if (getExpectedType() == QIO_MODULE_RLY8 && minimum < kRelayMinimumPulseUs) {
                    minimum = kRelayMinimumPulseUs;
                    c.rejected = 1;
                }
                if (tpo.setMinimumOnTime(minimum) != 0) c.rejected = 1;
                tpo.reset();
            }
            tpo.setDemandPercentage(c.tpoDemand);
            if (standby) tpo.reset();
        } else if (c.mode == QIO_DO_VP_RAISE) {
            QioValvePositioningOutput& vp = m_vp[static_cast<std::size_t>(p / 2)];
            if (changed) {
                vp.setInertiauS(c.vpInertiaUs);
                vp.setBacklashuS(c.vpBacklashUs);
                vp.setMinimumOnTime(c.vpMinimumOnUs);
                c.rejected = vp.reset() != 0 ? 1 : 0;
            }
            if (standby) vp.reset();
            vp.setDemandVelocityPercentage(c.vpDemand);
        } else {
            c.rejected = 0;
        }
        if (standby) {
            // On standby the shared status is read and not written, so this driver does not
            // overwrite what is reported there.
            c.status = runtime->status.load();
            c.failed = 0;
            continue;
        }
        if (state == QIO_STATE_ACTIVE) {
            // A remembered failure is reported once even if the status has recovered since, and it
            // takes precedence over poor health.
            if (c.failed != 0) {
                c.status = QIO_DO_MODULE_FAILED;
                c.failed = 0;
            } else if (m_healthy == 0) {
                c.status = QIO_DO_UNHEALTHY;
            }
        }
        runtime->status = c.rejected != 0 ? QIO_DO_CONFIG_REJECTED : c.status;
    }
    // Restored only after the loop, since every point has to see the same reading. While the mode
    // is changing, the reading is kept for a later exchange.
    if (state == QIO_STATE_ACTIVE || standby) m_healthy = 1;
}

// The member bodies are in this source file, so both variants must be instantiated here for other
// files to link.
template class DoHostModule<DigitalOutput16SpiScheduledMessage, 16>;
template class DoHostModule<DigitalOutput8SpiScheduledMessage, 8>;

}  // namespace qio

QioQ5100Do16Module::QioQ5100Do16Module(u8 slot, QioQ5100CycleEnum cycle) : DoHostModule(slot, QIO_MODULE_DO16, cycle) {}

QioQ5100Do8Module::QioQ5100Do8Module(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle)
    : DoHostModule(slot, type, cycle) {}
