// The frequency input driver: settings into the messages, replies into frequencies and pulse
// totals, the exchange with the shared areas, the LEDs and the driver states.
#include "io_spi/fi2_module.h"

#include <cmath>

#include "board/spi_scheduler.h"
#include "io_spi/data_areas.h"
#include "io_spi/fi2_settings.h"
#include "io_spi/io_functions.h"
#include "tasks/preemption_lock.h"

namespace {

// Drives a two-point frequency input module as a state machine stepped by update125mS: state 0
// brings the module out of reset, 1 waits for the first usable pair of replies, 2 reads, 3 hands
// over to a rebuilt object, 4 is standby and 5 resumes from it. processUpdateMessage turns replies
// into one record per point, and updateBuffers125ms publishes those records when active or refills
// them from the shared area otherwise. Settings run the other way, through copyConfig into both
// messages. Failed exchanges and a wrong module type lead to handleModuleError, which starts again
// at state 0.
constexpr u32 kCountMask = 0x3FFFFF;
constexpr u32 kTimeMask = 0x1FFFFFFF;
// A pulse record holds the last count in bits 0 to 21. Bit 23 marks that count as a usable
// baseline, and bit 24 marks the edge time beside it as that of a new pulse. With anything set in
// bits 25 to 31, no frequency is worked out and the record is rebuilt.
constexpr u32 kCountValid = 1u << 23;
constexpr u32 kTimeValid = 1u << 24;
constexpr u32 kHighBits = 0xFE000000u;
constexpr u8 kNoDebounce = 60;
constexpr u8 kOffThreshold = 200;
constexpr u8 kType1Threshold = 255;
constexpr f32 kUpperLimitHz = 40000.0f;
constexpr f32 kLargestHz = 80000.0f;
constexpr f32 kType1LowerHz = 10.0f;
// At this rate the 29 bits kept by kTimeMask wrap after 2^29 / 4000000, about 134 seconds.
constexpr f64 kTimerHz = 4000000.0;
constexpr u32 kStartupLimit = 30;

u8 ledState(u32 status) {
    switch (status) {
        case QIO_FI_FAILED:
        case QIO_FI_BAD_TYPE:
        case QIO_FI_TYPE_MISMATCH: return LED_STATE_ON;
        case QIO_FI_ABOVE_RANGE: return LED_STATE_FAST_INVERT;
        case QIO_FI_BREAK:
        case QIO_FI_SHORT: return LED_STATE_BLINK;
        default: return LED_STATE_OFF;
    }
}

}  // namespace

// Maps 0 to top onto codes 0 to 200, rounded: 5000 with a top of 20000 gives 50. The negated
// comparison also catches NaN, which must not reach the integer cast.
u8 QioQ5100FI2Module::thresholdCode(f32 threshold, f32 top) {
    if (!(threshold >= 0.0f)) return 0;
    if (threshold > top) return kOffThreshold;
    return static_cast<u8>(threshold / top * 200.0f + 0.5f);
}

QioQ5100FI2Module::QioQ5100FI2Module(u8 slot, QioQ5100CycleEnum cycle) : QioQ5100Module(slot, QIO_MODULE_FI2, cycle) {
    for (auto& m : m_messages) {
        m = std::make_unique<FrequencyInputSpiScheduledMessage>(slot);
        m->setEnable(0);
    }
    PreemptionLock lock;
    for (int p = 0; p < kPoints; ++p) copyConfig(p);
}

// The scheduler was given plain pointers to messages owned here, so they must leave it before they
// are destroyed. After state 3 has removed them, m_scheduled is 0 and nothing is removed twice.
QioQ5100FI2Module::~QioQ5100FI2Module() {
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    if (s == nullptr || m_scheduled == 0) return;
    for (u32 i = 0; i < kPoints; ++i) s->descheduleMessage(getFirstSlot125mS() + 1 + i, m_messages[i].get());
}

// Callers hold a PreemptionLock, so that the settings and their change counter are read as one
// set. Without a configuration record the previous settings stay.
void QioQ5100FI2Module::copyConfig(int point) {
    const QioFIConfigRecord* c = qioQ5100FIConfig(getSlot(), static_cast<u32>(point));
    if (c == nullptr) return;
    Config& k = m_config[static_cast<std::size_t>(point)];
    k = {c->inputType.load(),    c->threshold.load(), c->sensorSupplyMv.load(),    c->stored.load(),
         c->debounceUs.load(),   c->filterUs.load(),  c->sensorBreakEnable.load(), c->shortCircuitEnable.load(),
         c->changeCounter.load()};
    // The filter time in steps of 125 ms, at least 1: 1000000 us gives 8, and 50000 us gives 1.
    m_filterFactor[static_cast<std::size_t>(point)] = std::max(1.0f, static_cast<f32>(k.filterUs) / 125000.0f);
    configureUpdateMessages(point);
}

// Each message carries the settings of both points, so a change to one point goes into every
// message. A type above 3 is only flagged here; processUpdateMessage reports it.
void QioQ5100FI2Module::configureUpdateMessages(int point) {
    const Config& c = m_config[static_cast<std::size_t>(point)];
    m_invalidType[static_cast<std::size_t>(point)] = c.inputType > 3 ? 1 : 0;
    const u8 supply = qioQ5100FI2PSUCodes[qioQ5100FI2GetPSUEnum(c.supplyMv)];
    u8 debounce = kNoDebounce, threshold = kOffThreshold;
    switch (c.inputType) {
        case 1: threshold = kType1Threshold; break;
        case 2:
        case 3:
            debounce = qioQ5100FI2DebounceCodes[qioQ5100FI2GetDebounceEnum(c.debounceUs)];
            threshold = thresholdCode(c.threshold, c.inputType == 2 ? 20000.0f : 20.0f);
            break;
        default: break;
    }
    for (auto& m : m_messages)
        m->setConfig(static_cast<unsigned>(point), debounce, supply, threshold, c.inputType != 0);
}

void QioQ5100FI2Module::clearRecord(int point) {
    Record& r = m_records[static_cast<std::size_t>(point)];
    r.pulseTotal = 0;
    r.frequency = 0.0f;
    r.edgeTime = 0;
    r.pulseRecord = 0;
}

// The reply names its own point, so the record does not depend on which message brought it. False
// is returned only for an unknown report code; a failed or broken input is still a handled reply.
bool QioQ5100FI2Module::processUpdateMessage(FrequencyInputSpiScheduledMessage* message) {
    u8 point = 0;
    bool brk = false, shorted = false, type3 = false, type2 = false;
    u32 edge = 0, count = 0;
    u16 code = 0;
    message->getCountData(&point, &brk, &shorted, &type3, &type2, &edge, &count, &code);
    const std::size_t p = point & 1u;
    Record& r = m_records[p];
    const Config& c = m_config[p];
    if (c.inputType == 0) {
        clearRecord(static_cast<int>(p));
        r.status = QIO_FI_GOOD;
        return true;
    }
    if (m_invalidType[p] != 0) {
        clearRecord(static_cast<int>(p));
        r.status = QIO_FI_BAD_TYPE;
        return true;
    }
    const bool report = code != 255;
    switch (report ? code : 255) {
        case 255: break;
        case 0:
            if (r.status != QIO_FI_FAILED) r.status = QIO_FI_NO_DATA;
            clearRecord(static_cast<int>(p));
            return true;
        case 1:
            clearRecord(static_cast<int>(p));
            r.frequency = kLargestHz;
            r.status = QIO_FI_ABOVE_RANGE;
            return true;
        // The current count becomes the baseline without a time, so the steps below wait for new
        // pulses before working out a frequency.
        case 2:
            m_raw[p] = 0.0f;
            r.pulseTotal = 0;
            r.edgeTime = 0;
            r.pulseRecord = (count & kCountMask) | kCountValid;
            r.status = QIO_FI_GOOD;
            break;
        case 3:
            clearRecord(static_cast<int>(p));
            r.status = QIO_FI_FAILED;
            return true;
        default: return false;
    }
    // The type flags count only from version 100 on. The first match decides, so a type mismatch
    // hides a break and a break hides a short.
    u32 check = QIO_FI_GOOD;
    if (m_version >= 100 && type3 != (c.inputType == 3)) {
        check = QIO_FI_TYPE_MISMATCH;
    } else if (m_version >= 100 && type2 && c.inputType != 2) {
        check = QIO_FI_TYPE_MISMATCH;
    } else if (c.inputType != 1 && brk && c.breakEnable != 0) {
        check = QIO_FI_BREAK;
    } else if (c.inputType == 3 && shorted && c.shortEnable != 0) {
        check = QIO_FI_SHORT;
    }
    // Clearing drops both valid bits, so the first reply after the fault only sets a baseline and
    // pulses counted during the fault are not added.
    if (check != QIO_FI_GOOD) {
        clearRecord(static_cast<int>(p));
        r.status = check;
    } else if ((r.pulseRecord & kTimeValid) != 0 && (r.pulseRecord & kHighBits) == 0) {
        const u32 recorded = r.pulseRecord & kCountMask;
        if (count != recorded) {
            // Masked subtraction carries both differences across a wrap. A count going from
            // 4194300 to 4 is 8 pulses; over 8000000 ticks that gives 8 / 8000000 * 4000000 = 4
            // Hz.
            const u32 dp = (count - recorded) & kCountMask;
            const u32 dt = (edge - r.edgeTime) & kTimeMask;
            r.pulseTotal += dp;
            m_raw[p] = static_cast<f32>(static_cast<f64>(dp) / static_cast<f64>(dt) * kTimerHz);
            r.edgeTime = edge;
            r.pulseRecord = count | kCountValid | kTimeValid;
            r.status = QIO_FI_GOOD;
            m_noPulse[p] = 0;
        } else {
            // Silence itself limits the frequency: after 2 seconds without a pulse it cannot
            // exceed 0.5 Hz. The raw value is lowered only once it is above that bound, so a slow,
            // steady input keeps its reading between pulses.
            const u32 n = ++m_noPulse[p];
            const f32 bound = static_cast<f32>(1000000.0 / (static_cast<f64>(n) * kReplyUs));
            if (m_raw[p] > bound) {
                m_raw[p] = bound;
                r.status = QIO_FI_GOOD;
            } else if (m_raw[p] == 0.0f) {
                r.status = QIO_FI_GOOD;
            }
            // Past the timer's span the next edge time could alias: the next pulse starts afresh.
            if (n >= kTimerSpanReplies) r.pulseRecord &= ~kTimeValid;
        }
    } else {
        // A frequency needs two new pulses after a baseline. With counts 100, 100, 103 and 105,
        // the first sets the baseline, 103 adds 3 to the total and stamps the time, and 105 gives
        // the first frequency.
        const bool pulsed = (r.pulseRecord & kCountValid) != 0 && count != (r.pulseRecord & kCountMask);
        if (pulsed) r.pulseTotal += (count - (r.pulseRecord & kCountMask)) & kCountMask;
        if (!report) {
            // An edge time is a reading only when its pulse is new: an old one may lie any number
            // of timer spans back.
            r.edgeTime = edge;
            r.pulseRecord = count | kCountValid | (pulsed ? kTimeValid : 0);
        }
        m_raw[p] = 0.0f;
        // The next value taken with a good status skips the filter. If the status is good already,
        // that is the zero just set, so the reading drops to 0 at once.
        m_firstValue[p] = 1;
        m_noPulse[p] = 0;
    }
    // For two replies after a restart, the status saved when reset was released replaces the new
    // one. Unless the saved status is good, the frequency stays as it is meanwhile.
    if (m_hold[p] != 0) {
        --m_hold[p];
        r.status = m_held[p];
    }
    if (r.status == QIO_FI_GOOD) {
        if (m_firstValue[p] != 0) {
            r.frequency = m_raw[p];
            m_firstValue[p] = 0;
        } else {
            r.frequency = filter(m_raw[p], r.frequency, m_filterFactor[p]);
        }
        // The limits apply to the filtered value: 50000 Hz is kept but marked above range, and
        // 90000 Hz is cut to 80000.
        if (r.frequency > kUpperLimitHz) {
            r.status = QIO_FI_ABOVE_RANGE;
            if (r.frequency > kLargestHz) r.frequency = kLargestHz;
        } else if (r.frequency < kType1LowerHz && c.inputType == 1) {
            r.status = QIO_FI_BELOW_RANGE;
        }
    }
    return true;
}

void QioQ5100FI2Module::setMessagesEnabled(bool enable) {
    for (auto& m : m_messages) m->setEnable(enable ? 1 : 0);
}

void QioQ5100FI2Module::setReset(bool on) {
    if (ResetSpiScheduledMessage* reset = getResetMessage(getSlot())) reset->setEnable(on ? 1 : 0);
}

void QioQ5100FI2Module::handleModuleError() {
    m_driverState = 0;
    setMessagesEnabled(false);
    for (int p = 0; p < kPoints; ++p) {
        clearRecord(p);
        m_records[static_cast<std::size_t>(p)].status =
            m_config[static_cast<std::size_t>(p)].inputType == 0 ? QIO_FI_GOOD : QIO_FI_FAILED;
    }
    setReset(true);
}

// On a false result handleModuleError has already set state 0, so the caller must not write
// another state over it.
bool QioQ5100FI2Module::processBoth() {
    for (auto& m : m_messages) {
        if (!processUpdateMessage(m.get())) {
            handleModuleError();
            return false;
        }
    }
    return true;
}

void QioQ5100FI2Module::operatingModeSteps() {
    switch (getModuleState()) {
        case QIO_STATE_STANDBY: m_driverState = 4; break;
        case QIO_STATE_CHANGING_TO_PRIMARY:
            if (m_driverState == 4) m_driverState = 5;
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_ACTIVE));
            break;
        case QIO_STATE_CHANGING_TO_SECONDARY:
            setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
            m_driverState = 4;
            for (int p = 0; p < kPoints; ++p) {
                clearRecord(p);
                // State 5 gives up when both points are failed, so it resumes only if
                // updateBuffers125ms has meanwhile refilled a record with a better status.
                m_records[static_cast<std::size_t>(p)].status = QIO_FI_FAILED;
            }
            break;
        default: break;
    }
}

std::unique_ptr<QioQ5100Module> QioQ5100FI2Module::update125mS() {
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    if (m_scheduled == 0 && scheduler != nullptr) {
        for (u32 i = 0; i < kPoints; ++i)
            scheduler->scheduleMessageAtEnd(getFirstSlot125mS() + 1 + i, m_messages[i].get());
        m_scheduled = 1;
    }
    operatingModeSteps();
    // Tested after the mode steps, so that a changed expected module wins over standby and over a
    // change of role.
    if (getExpectedChanged() != 0) m_driverState = 3;
    const bool typeRight = qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == QIO_MODULE_FI2;
    const bool bothOk = m_messages[0]->wasCommandOk() && m_messages[1]->wasCommandOk();
    switch (m_driverState) {
        case 0:
            if (typeRight) {
                setReset(false);
                if (const IdentSpiScheduledMessage* ident = getIdentMessage(getSlot())) m_version = ident->getVersion();
                setMessagesEnabled(true);
                for (int p = 0; p < kPoints; ++p) {
                    m_held[static_cast<std::size_t>(p)] = m_records[static_cast<std::size_t>(p)].status;
                    m_hold[static_cast<std::size_t>(p)] = 2;
                }
                m_startupFailures = 0;
                m_driverState = 1;
            } else {
                handleModuleError();
                updateResetEnable125mS();
            }
            break;
        case 1:
            if (!typeRight) {
                handleModuleError();
            } else if (bothOk) {
                if (processBoth()) m_driverState = 2;
            } else if (m_startupFailures++ > kStartupLimit) {
                // The post-increment lets 31 failing updates pass; the 32nd puts the module back
                // into reset.
                handleModuleError();
            }
            break;
        case 2:
            if (!typeRight || !bothOk) {
                handleModuleError();
            } else {
                processBoth();
            }
            break;
        case 3:
            if (scheduler != nullptr && m_scheduled != 0) {
                for (u32 i = 0; i < kPoints; ++i)
                    scheduler->descheduleMessage(getFirstSlot125mS() + 1 + i, m_messages[i].get());
                m_scheduled = 0;
            }
            setReset(true);
            return rebuild();
        case 4:
            setReset(false);
            setMessagesEnabled(false);
            break;
        case 5:
            if (m_records[0].status == QIO_FI_FAILED && m_records[1].status == QIO_FI_FAILED) {
                handleModuleError();
            } else {
                setMessagesEnabled(true);
                m_driverState = 2;
            }
            break;
        default: break;
    }
    driveModuleLEDs();
    return nullptr;
}

void QioQ5100FI2Module::driveModuleLEDs() {
    u8 leds = 0;
    if (ledMapState(ledState(m_records[0].status)) != 0) leds |= 0x02;
    if (ledMapState(ledState(m_records[1].status)) != 0) leds |= 0x08;
    for (auto& m : m_messages) m->setModuleLEDs(leds);
}

void QioQ5100FI2Module::cycleComplete125mS() {
    for (auto& m : m_messages) m->checkTx();
}

void QioQ5100FI2Module::updateBuffers125ms() {
    for (int p = 0; p < kPoints; ++p) {
        PreemptionLock lock;
        const auto i = static_cast<std::size_t>(p);
        const QioFIConfigRecord* config = qioQ5100FIConfig(getSlot(), static_cast<u32>(p));
        QioFIDataRecord* data = qioQ5100FIData(getSlot(), static_cast<u32>(p));
        QioWord* secondary = qioQ5100FISecondaryUpdate(getSlot(), static_cast<u32>(p));
        if (config == nullptr || data == nullptr || secondary == nullptr) continue;
        if (config->changeCounter.load() != m_config[i].changeCounter) copyConfig(p);
        Record& r = m_records[i];
        if (getModuleState() == QIO_STATE_ACTIVE && secondary->load() == 0) {
            // The record holds only pulses since the last transfer. Without the zeroing below,
            // they would be added again on the next pass.
            data->pulseTotal.fetch_add(r.pulseTotal);
            r.pulseTotal = 0;
            data->frequency = r.frequency;
            data->edgeTime = r.edgeTime;
            data->pulseRecord = r.pulseRecord;
            data->status = r.status;
        } else {
            r = {data->pulseTotal.load(), data->frequency.load(), data->edgeTime.load(), data->pulseRecord.load(),
                 data->status.load()};
            secondary->store(0);
            // The loaded total is already in the shared area; if kept, it would be added a second
            // time once this side publishes.
            r.pulseTotal = 0;
            m_raw[i] = r.frequency;
        }
    }
}
