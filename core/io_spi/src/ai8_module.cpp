// The eight-channel analogue input driver: its states, the measuring message, the replies turned
// into records, and the buffer exchange. The calibration steps are in ai8_calibration.cpp.
#include "io_spi/ai8_module.h"

#include "board/spi_scheduler.h"
#include "io_spi/ai_calibration.h"
#include "io_spi/ai_chain.h"
#include "io_spi/io_capabilities.h"
#include "io_spi/io_functions.h"
#include "qio_state.h"
#include "tasks/preemption_lock.h"

namespace {

constexpr QioAIMeasuredValue kAi8Starting{0.0f, 0.0f, QIO_AI_INITIALISING, QIO_AI2_INITIALISING, 0};
constexpr QioAIMeasuredValue kAi8Fault{0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED, 0};
// Counts calls of updateBuffers125ms. After a start or a new configuration, an active module's own
// readings are published from the eighth call on.
constexpr u8 kPublishHold = 8;
constexpr u8 kStartupCycles = 5;
// These limits count failed replies in a row; one good reply starts the count again.
constexpr u16 kFailedRepliesLong = 160;
constexpr u16 kFailedRepliesShort = 2000;
// The milliamp range's out-of-range margins, as parts of the configured span.
constexpr f32 kUpperMargin = 0.06f;
constexpr f32 kLowerMargin = 0.04f;
constexpr u8 kModuleCalibrating = 10;

bool isShort(u32 type) { return type == QIO_MODULE_AI8_FMA; }

// Turns the filter time into a number of readings, never below 1. A time of 1000000 gives 8 in the
// long format and 32 in the short one.
f32 filterLengthOf(u32 type, u32 us) {
    const f32 length = static_cast<f32>(us) / (isShort(type) ? 31250.0f : 125000.0f);
    return length < 1.0f ? 1.0f : length;
}

}  // namespace

// Settles the channel count, takes over each channel's configuration and calibration request, and
// builds the message format that fits the type. The message is not yet scheduled; update125mS does
// that on its first call with a scheduler.
QioQ5100AI8Module::QioQ5100AI8Module(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle)
    : QioQ5100Module(slot, type, cycle), m_channels(type == QIO_MODULE_AI8_RT ? 4 : 8) {
    m_publishHold.fill(kPublishHold);
    for (u32 c = 0; c < kChannels; ++c) {
        // Held for one channel at a time, so that its settings are copied in one piece without
        // long blocking.
        PreemptionLock lock;
        m_points[c].record = kAi8Starting;
        configure(c);
        if (const QioAICalDataRecord* cal = qioQ5100AICalData(slot, c)) {
            m_cal[c] = {static_cast<u8>(cal->range.load()), cal->calType.load(), cal->request.load(),
                        cal->actualValue.load()};
        }
    }
    if (isShort(type)) {
        m_message = std::make_unique<Ai8FastConfigSpiScheduledMessage>(slot, static_cast<u8>(type), 0);
    } else {
        m_message = std::make_unique<Ai8SlowConfigSpiScheduledMessage>(slot, static_cast<u8>(type));
    }
}

QioQ5100AI8Module::~QioQ5100AI8Module() { disableAll125mS(); }

void QioQ5100AI8Module::disableAll125mS() {
    if (m_message) m_message->setEnable(0);
}

void QioQ5100AI8Module::configure(u32 c) {
    // The copy must come first, because the channel code and the filter length are both worked out
    // from it.
    aiCopyPointConfiguration(getSlot(), c, m_points[c]);
    m_codes[c] = getChannelConfig(static_cast<u8>(c));
    m_points[c].filterLength = filterLengthOf(getExpectedType(), m_points[c].filterUs);
}

bool QioQ5100AI8Module::typeRight() const {
    const QioModuleType t = qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot());
    return t == QIO_MODULE_AI8_TC || t == QIO_MODULE_AI8_MA || t == QIO_MODULE_AI8_RT || t == QIO_MODULE_AI8_FMA;
}

// Puts the range in the upper four bits and break detection in 0x04. Milliamps from 4 to 20 with
// break response 1 give 0x14. A limit on the edge still belongs to the smaller range: 0 to 500
// ohms with two wires is 0x50, anything above takes 0x60.
u8 QioQ5100AI8Module::getChannelConfig(u8 channel) {
    const AiPointLocal& k = m_points[channel & 7];
    // Asked first, so a break response the module does not support rules the channel out whatever
    // its input type.
    if (qioQ5100AIIsBreakResponseSupported(&Q5810IOSystem_16w, getExpectedType(), channel, k.inputType, k.breakResponse,
                                           k.low, k.high) == 0) {
        return kNotSupported;
    }
    const u8 detect = k.breakResponse >= 1 && k.breakResponse <= 3 ? 0x04 : 0x00;
    switch (k.inputType) {
        case QIO_AI_OFF: return 0x00;
        case QIO_AI_MILLIVOLTS:
            return k.low >= -80.0f && k.high <= 80.0f ? static_cast<u8>(0x20 | detect) : kNotSupported;
        case QIO_AI_MILLIAMPS:
            return k.low >= -20.0f && k.high <= 20.0f ? static_cast<u8>(0x10 | detect) : kNotSupported;
        case QIO_AI_OHMS_2WIRE:
            // Written as a negated comparison so that NaN is refused as well.
            if (!(k.low >= 0.0f)) return kNotSupported;
            if (k.high <= 500.0f) return 0x50;
            return k.high <= 5000.0f ? 0x60 : kNotSupported;
        case QIO_AI_OHMS_3WIRE:
            if (!(k.low >= 0.0f)) return kNotSupported;
            if (k.high <= 500.0f) return static_cast<u8>(0x30 | detect);
            return k.high <= 5000.0f ? static_cast<u8>(0x40 | detect) : kNotSupported;
        default: return kNotSupported;
    }
}

void QioQ5100AI8Module::secondaryFilter(f32 value, f32* state, f32 length, i8* counter) {
    ai_cal::secondaryFilter(value, *state, length, *counter);
}

// Codes 0 to 5 are passed on as they are. A code with no case of its own, such as 9, counts as
// good.
u32 QioQ5100AI8Module::mapChannelStatus(u8 status) {
    switch (status) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5: return status;
        case 6:
        case 7: return QIO_AI_NOT_CALIBRATED;
        case 8: return QIO_AI_SENSOR_BREAK;
        case kModuleCalibrating: return QIO_AI_CALIBRATING;
        default: return QIO_AI_GOOD;
    }
}

u32 QioQ5100AI8Module::mapAuxStatus(u8 status) {
    switch (status) {
        case 0: return QIO_AI2_GOOD;
        case 1: return QIO_AI2_MEASUREMENT_FAILED;
        case 2: return QIO_AI2_SATURATED_OR_FAULTED;
        case 3: return QIO_AI2_NOT_CALIBRATED;
        case 4: return QIO_AI2_INITIALISING;
        case 5: return QIO_AI2_CALIBRATING;
        default: return QIO_AI2_GOOD;
    }
}

// Answers from the last good reply that convertChannel took, and only for type 0. The range is
// checked against its limit but does not change the answer.
u8 QioQ5100AI8Module::getCalibrated(u8 channel, QioAICalType type, u8 range) {
    if (channel >= m_channels || range >= 6) return 0;
    return type == 0 ? static_cast<u8>(m_calibrated[channel]) : 0;
}

// Gives all points the same record, but keeps each one's userCalibrated, which is not part of the
// measurement.
void QioQ5100AI8Module::setRecords(const QioAIMeasuredValue& r) {
    for (AiPointLocal& p : m_points) {
        const u32 userCalibrated = p.record.userCalibrated;
        p.record = r;
        p.record.userCalibrated = userCalibrated;
    }
    // What these records show was not measured: the filters start again from the first reading.
    setAllFilterCounters(2);
}

void QioQ5100AI8Module::setFaultValues() { setRecords(kAi8Fault); }

void QioQ5100AI8Module::setAllFilterCounters(i8 n) {
    for (u32 c = 0; c < kChannels; ++c) {
        m_points[c].valueFilter = n;
        m_secondFilter[c] = n;
    }
}

void QioQ5100AI8Module::enableReset(bool on) {
    if (ResetSpiScheduledMessage* reset = getResetMessage(getSlot())) reset->setEnable(on ? 1 : 0);
}

// Chooses the driver state; update125mS then acts on it. A lost module goes from 0 through the
// reset in 1 and on by way of 2 to measuring in 3. State 4 replaces the driver, 5 is standby, and
// 6 and 7 take over from standby.
void QioQ5100AI8Module::update62_5mS() {
    switch (getModuleState()) {
        case QIO_STATE_STANDBY: m_driverState = 5; break;
        case QIO_STATE_CHANGING_TO_PRIMARY:
            // Only a driver that was in standby takes over; one in another state carries on.
            if (m_driverState == 5) m_driverState = 6;
            break;
        case QIO_STATE_CHANGING_TO_SECONDARY:
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
            m_driverState = 5;
            setFaultValues();
            break;
        default: break;
    }
    // Tested after the module state, so a changed type overrides standby and takeover too.
    if (getExpectedChanged() != 0) m_driverState = 4;
    const bool right = typeRight();
    // A takeover that fails still ends in the active mode, and the driver then begins again from
    // state 0.
    auto lost = [this] {
        m_driverState = 0;
        setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
        setFaultValues();
    };
    switch (m_driverState) {
        case 0:
            if (right) {
                enableReset(true);
                m_startupCount = 0;
                m_driverState = 1;
            } else {
                setFaultValues();
            }
            break;
        case 1:
            if (!right) {
                setFaultValues();
            } else {
                enableReset(false);
                // The reset is switched off on each call here, and the sixth call moves on.
                if (++m_startupCount > kStartupCycles) {
                    setAllFilterCounters(2);
                    m_driverState = 2;
                }
            }
            break;
        case 2:
            if (right) {
                m_driverState = 3;
            } else {
                m_driverState = 0;
                setFaultValues();
            }
            break;
        case 3:
            if (!right) {
                m_driverState = 0;
                setFaultValues();
            }
            break;
        case 6: {
            bool allNoReading = true;
            for (u32 c = 0; c < m_channels; ++c)
                allNoReading = allNoReading && m_points[c].record.status == QIO_AI_NO_READING;
            // Outside the active state, updateBuffers125ms fills the local records from the shared
            // ones. If they all show no reading, there are no values to carry on with.
            if (!right || allNoReading) lost();
            break;
        }
        case 7:
            if (!right) lost();
            break;
        default: break;
    }
}

// Schedules the message once, acts on the driver state, then prepares the next message. The result
// is null except in state 4, where the caller receives the replacement driver.
std::unique_ptr<QioQ5100Module> QioQ5100AI8Module::update125mS() {
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    if (m_scheduled == 0 && scheduler != nullptr) {
        scheduler->scheduleMessageAtEnd(getFirstSlot125mS() + 2, m_message.get());
        m_scheduled = 1;
        setRecords(kAi8Starting);
        // setRecords keeps userCalibrated, so it has to be cleared separately.
        for (AiPointLocal& p : m_points) p.record.userCalibrated = 0;
    }
    const bool right = typeRight();
    auto missing = [&] {
        setFaultValues();
        updateResetEnable125mS();
    };
    switch (m_driverState) {
        case 0:
            m_secondStatusHold = 0;
            m_message->setEnable(0);
            if (!right) missing();
            break;
        case 1:
            if (!right) missing();
            break;
        case 2:
            m_message->setEnable(0);
            if (right) {
                m_message->setEnable(1);
                // The wait for a reply is counted from here; an old time would make showNoData act
                // at once.
                m_replyAt = ai_chain::now();
            } else {
                missing();
            }
            break;
        case 3: processReply(); break;
        case 4: {
            if (scheduler != nullptr && m_scheduled != 0) {
                // The scheduler was handed a plain pointer to this driver's message, so the
                // message is taken out before the replacement is built.
                scheduler->descheduleMessage(getFirstSlot125mS() + 2, m_message.get());
                m_scheduled = 0;
            }
            enableReset(true);
            return rebuild();
        }
        case 5:
            m_message->setEnable(0);
            enableReset(false);
            break;
        case 6:
            // The message is enabled one call before state 7 goes on to measuring, which leaves
            // time for a first exchange.
            m_driverState = 7;
            enableReset(false);
            m_message->setEnable(1);
            break;
        case 7:
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
            m_driverState = 3;
            // With 0 instead of 2 the filters carry on from the values taken over rather than
            // starting again.
            setAllFilterCounters(0);
            m_secondStatusHold = 2;
            m_replyAt = ai_chain::now();
            break;
        default: break;
    }
    {
        // The message is built whole before its slot sends it: a late callback may run meanwhile.
        qio::IntLockGuard lock;
        // Must run before updateCalibrationState: a start request then replaces the measuring
        // command in the same call. During a calibration the message is left alone, so its step is
        // not overwritten.
        if (m_calState == 0) buildMeasuring();
        updateCalibrationState();
    }
    return nullptr;
}

// Also restores the conversion codes that a calibration range has replaced, since setChannelConfig
// sets both.
void QioQ5100AI8Module::buildMeasuring() {
    m_message->setCommand(Ai8ConfigSpiScheduledMessage::kMeasure, 1);
    for (u32 c = 0; c < m_channels; ++c) m_message->setChannelConfig(static_cast<u8>(c), m_codes[c]);
    m_message->setConfigChecksum();
}

void QioQ5100AI8Module::showNoData() {
    for (u32 c = 0; c < m_channels; ++c) {
        const u8 mode = m_codes[c] & 0xF0;
        // Channels that are off or not supported keep their own status.
        if (mode < 0x10 || mode > 0x60) continue;
        m_points[c].record = {0.0f, 0.0f, QIO_AI_NO_DATA, QIO_AI2_INITIALISING, m_points[c].record.userCalibrated};
        m_points[c].valueFilter = 2;
        m_secondFilter[c] = 2;
    }
}

// Takes a reply only if it is new and recent, then converts all channels or shows a fault on all
// of them. Without a fresh reply the last records stand until the stale time has passed.
void QioQ5100AI8Module::processReply() {
    const u32 now = ai_chain::now();
    // The reply is read whole, even when a late callback runs while the slot goes out.
    qio::IntLockGuard lock;
    // A slot the host let pass leaves the reply before it in the message: nothing new to take; nor
    // is a reply that a stall of the host kept from being taken for longer than a reading serves.
    const bool renewed = m_message->takeExchanges() != 0;
    const u32 exchangedAt = m_message->lastExchangedAt();
    if (!renewed || now - exchangedAt > ai_chain::staleTicks()) {
        // The unsigned difference stays right when the clock wraps round.
        if (now - m_replyAt > ai_chain::staleTicks()) showNoData();
        return;
    }
    if (!m_message->wasCommandOk()) {
        setFaultValues();
        const u16 limit = isShort(getExpectedType()) ? kFailedRepliesShort : kFailedRepliesLong;
        // Records show the fault from the first bad reply, but only the 161st in a row, or the
        // 2001st in the short format, sends the driver back to state 0 and through a reset.
        if (++m_failedReplies > limit) {
            m_failedReplies = 0;
            m_driverState = 0;
        }
    } else {
        m_failedReplies = 0;
        m_replyAt = exchangedAt;
        for (u32 c = 0; c < m_channels; ++c) convertChannel(c);
    }
    // Reached for good and bad replies alike, but not when no fresh one came, so the hold counts
    // replies and not calls.
    if (m_secondStatusHold != 0) --m_secondStatusHold;
}

// Turns one channel's part of the reply into its record: the status is settled first, then the
// value is filtered, and the second value follows in the same way.
void QioQ5100AI8Module::convertChannel(u32 c) {
    const u8 ch = static_cast<u8>(c);
    AiPointLocal& k = m_points[c];
    const u8 mode = m_codes[c] & 0xF0;
    f32 value = 0.0f, aux = 0.0f;
    u32 status = QIO_AI_GOOD, auxStatus = QIO_AI2_GOOD;
    if (mode >= 0x10 && mode <= 0x60) {
        value = m_message->getChannelMeasuredValue(ch);
        status = mapChannelStatus(m_message->getChannelStatus(ch));
        m_calibrated[c] = status != QIO_AI_NOT_CALIBRATED ? 1 : 0;
        if (mode == 0x10) {
            if (k.breakResponse == QIO_AI_BREAK_LOW) {
                const f32 span = k.high - k.low;
                // For 4 to 20 the span is 16, so values from 20.96 up or from 3.36 down count as a
                // break, and with this response both are shown as under range.
                if (value >= k.high + kUpperMargin * span || value <= k.low - kLowerMargin * span) {
                    status = QIO_AI_UNDER_RANGE;
                }
            }
        } else if (status == QIO_AI_SENSOR_BREAK) {
            // A break is shown as the end of the range the user chose; with another response the
            // sensor break status stays.
            if (k.breakResponse == QIO_AI_BREAK_LOW) status = QIO_AI_UNDER_RANGE;
            if (k.breakResponse == QIO_AI_BREAK_HIGH) status = QIO_AI_OVER_RANGE;
        }
        aux = m_message->getChannelAuxValue(ch);
        auxStatus = mapAuxStatus(m_message->getChannelAuxStatus(ch));
    } else if (mode != 0) {
        status = QIO_AI_CONFIG_NOT_SUPPORTED;
    }
    QioAIMeasuredValue& r = k.record;
    r.status = status;
    // Must come before the filter call: a reading with such a status restarts the filter, so it is
    // not blended with earlier values. A calibrating channel goes on filtering.
    if (status != QIO_AI_GOOD && status != QIO_AI_CALIBRATING) k.valueFilter = 2;
    secondaryFilter(value, &r.value, k.filterLength, &k.valueFilter);
    // Just after a takeover the module's own second reading may not be good yet. Until the hold
    // runs out, the published status and value are kept so that the user sees no gap.
    if (m_secondStatusHold != 0 && auxStatus != QIO_AI2_GOOD) {
        const QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(getSlot(), c);
        const u32 published = shared != nullptr ? shared->secondStatus.load() : QIO_AI2_GOOD;
        if (auxStatus == QIO_AI2_LEAD_ESTIMATED) {
            if (published == QIO_AI2_GOOD) auxStatus = QIO_AI2_GOOD;
        } else {
            auxStatus = published;
            if (shared != nullptr) aux = shared->secondValue.load();
        }
    }
    if (status == QIO_AI_INITIALISING) auxStatus = QIO_AI2_INITIALISING;
    // Without a cold junction setting these modes have no second value to show, so it is marked
    // not applicable and fed to the filter as 0.
    if ((mode == 0 || mode == 0x20 || mode == kNotSupported) && k.coldJunction == 0) {
        r.secondStatus = QIO_AI2_NOT_APPLICABLE;
        aux = 0.0f;
    } else {
        r.secondStatus = auxStatus;
    }
    if (auxStatus != QIO_AI2_GOOD && auxStatus != QIO_AI2_LEAD_ESTIMATED) m_secondFilter[c] = 2;
    secondaryFilter(aux, &r.secondValue, k.filterLength, &m_secondFilter[c]);
}

// Exchanges each channel with the shared data. With an unchanged configuration an active driver
// publishes its record, and otherwise it takes over the shared one. A changed configuration is
// applied first and starts the publish hold again.
void QioQ5100AI8Module::updateBuffers125ms() {
    const u8 m = getSlot();
    const bool active = getModuleState() == QIO_STATE_ACTIVE;
    for (u32 c = 0; c < kChannels; ++c) {
        PreemptionLock lock;
        AiPointLocal& local = m_points[c];
        const QioAIPointConfigRecord* cfg = qioQ5100AIPointConfig(m, c);
        QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(m, c);
        const QioAICalDataRecord* cal = qioQ5100AICalData(m, c);
        if (cfg == nullptr || shared == nullptr || cal == nullptr) continue;
        if (local.changeCounter == cfg->changeCounter.load()) {
            // The hold runs down here, one call at a time: set to 8, it reaches 0 on the eighth
            // call, and that call already publishes.
            if (m_publishHold[c] != 0) --m_publishHold[c];
            if (active && m_publishHold[c] == 0) {
                ai_cal::publish(shared, local.record);
            } else {
                local.record = ai_cal::fetch(shared);
                // The fetched value is not this driver's own reading, so the filters start again
                // from the next one.
                local.valueFilter = 2;
                m_secondFilter[c] = 2;
            }
        } else if (cal->request.load() == QIO_AI_CAL_IDLE) {
            // Reached only with no calibration request pending. Until then the change counter goes
            // on differing, so the change is picked up on a later call.
            configure(c);
            if (active) {
                QioAIMeasuredValue fresh = kAi8Starting;
                // The fresh record would otherwise wipe out the user's calibration mark.
                fresh.userCalibrated = shared->userCalibrated.load();
                ai_cal::publish(shared, fresh);
                local.valueFilter = 2;
                m_secondFilter[c] = 2;
            }
            m_publishHold[c] = kPublishHold;
            // Fetched after the publish above, so an active driver holds the starting record and a
            // standby one holds what is shared.
            local.record = ai_cal::fetch(shared);
        }
        ai_cal::publish(shared, local.record);
    }
}
