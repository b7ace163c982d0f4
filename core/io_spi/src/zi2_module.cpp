// The ZI2 input module driver: its tables and ranges, the sensor monitor, the conversion of both
// channels with the junction against the reference resistor, and the identity write.
#include "io_spi/zi2_module.h"

#include <cstdio>

#include "board/spi_scheduler.h"
#include "io_spi/io_functions.h"
#include "tasks/preemption_lock.h"

// Drives a two-channel millivolt input module on top of the AI2 driver, with its own tables, range
// choice and conversion. convertChannels turns raw counts into a value and a status per channel,
// and for channel 0 also into a junction temperature. Digital output point 0 of the same slot
// switches channel 1 to its sensor monitor setting. writeZi2Ident carries a request to one driver:
// it holds the slot number plus 1, and 0 means none, so 5 asks the driver of slot 4 to write the
// identity.
std::atomic<u32> writeZi2Ident{0};

namespace {

using Zi2Config = DsmTotalConfigDataType;
using Zi2Sequence = std::array<Zi2Config, QioQ5100ZI2Module::kSteps>;

constexpr Zi2Sequence zi2Seq(bool junction, u8 misc, u8 gain) {
    Zi2Sequence out{};
    // Steps 0, 2 and 4 sample mux 0. The odd steps sample 1, 2 and 3 with the junction, or 1 three
    // times without it.
    const u8 mux[] = {0, 1, 0, static_cast<u8>(junction ? 2 : 1), 0, static_cast<u8>(junction ? 3 : 1)};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {static_cast<DsmMuxEnum>(mux[i]), static_cast<DsmMiscEnum>(misc), static_cast<DsmClockEnum>(0),
                  static_cast<DsmGainEnum>(gain)};
    }
    return out;
}

// Splits a saturated input 0 into two directions: a count of 400000 shows under range, 506656 or
// 600000 over range.
constexpr i32 kZi2SaturationMid = 506656;
constexpr u8 kZi2Saturated = 0x10;
constexpr f32 kReferenceOhm = 112.13f;
constexpr u8 kMonitorMisc = 5;
constexpr u8 kIdentZi = 66;

bool sat(u8 status) { return (status & kZi2Saturated) != 0; }

}  // namespace

// Indexed by the result of getOperatingRange. Entry 1 serves channel 1's 0 to 1800 mV; entries 2,
// 3 and 4 serve channel 0 with break low, neither and break high, and differ only in misc.
const std::array<Zi2Sequence, QioQ5100ZI2Module::kRanges> QioQ5100ZI2Module::m_rangeTotalConfig = {
    zi2Seq(true, 3, 5), zi2Seq(false, 6, 2), zi2Seq(true, 1, 5),
    zi2Seq(true, 3, 5), zi2Seq(true, 2, 5),  zi2Seq(true, 3, 5),
};
const std::array<u8, QioQ5100ZI2Module::kRanges> QioQ5100ZI2Module::m_rangeRepeatCycles = {3, 3, 3, 3, 3, 2};
// Operating range to calibration range. The three break variants of channel 0 all map to 1, so
// they share one factor.
const std::array<u32, QioQ5100ZI2Module::kRanges> QioQ5100ZI2Module::m_calibrationRange = {1, 2, 1, 1, 1, 1};
// The way back: calibration range 1 is measured in operating range 3, and 2 in operating range 1.
// It must agree with m_calibrationRange and calRangeOf.
const std::array<u32, QioQ5100ZI2Module::kCalRanges> QioQ5100ZI2Module::m_calOperatingRange = {3, 3, 1, 3, 3};
const std::array<u8, 2> QioQ5100ZI2Module::m_zi2Ident = {0x42, 0x64};

const QioQ5100AI2Module::Family& QioQ5100ZI2Module::zi2Family() {
    static const Family family{QIO_MODULE_ZI,
                               m_rangeTotalConfig[0].data(),
                               kSteps,
                               kRanges,
                               m_rangeRepeatCycles.data(),
                               m_calibrationRange.data(),
                               m_calOperatingRange.data(),
                               1,
                               true,
                               false,
                               kRangeNotSupported};
    return family;
}

QioQ5100ZI2Module::QioQ5100ZI2Module(u8 slot, QioQ5100CycleEnum cycle) : QioQ5100AI2Module(slot, cycle, zi2Family()) {
    // The base worked its ranges out as an AI2's.
    for (u32 ch = 0; ch < kChannels; ++ch) m_ch[ch].range = getOperatingRange(ch);
    // Made disabled: update125mS schedules it, and it stays disabled until takeIdentRequest arms
    // it.
    m_identWrite = std::make_unique<EEWriteSpiScheduledMessage>(slot, 0, 2, m_zi2Ident.data(), SCI_MODE);
    m_identWrite->setEnable(0);
    updateSensorMonitorDemand();
}

// The scheduler was given a plain pointer, so the message must leave the schedule before the
// member is destroyed after this body. The slot number must match the one used in update125mS.
QioQ5100ZI2Module::~QioQ5100ZI2Module() {
    if (MessageScheduler* s = sysQuillmereSpiMessageScheduler)
        s->descheduleMessage(getFirstSlot125mS() + 1, m_identWrite.get());
}

bool QioQ5100ZI2Module::typeRight() const {
    return qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == QIO_MODULE_ZI;
}

// Both limits must fit: channel 0 in millivolts from -50 to 50 with break low gives 2, while -200
// to 50 is not supported. An unused channel gives 0. The break threshold is cleared whatever the
// result.
u32 QioQ5100ZI2Module::getOperatingRange(u32 channel) {
    Channel& c = m_ch[channel & 1];
    c.breakThreshold = 0.0f;
    if (c.inputType == QIO_AI_OFF) return 0;
    if (c.inputType != QIO_AI_MILLIVOLTS) return kRangeNotSupported;
    if (channel == 0 && c.low >= -150.0f && c.high <= 150.0f) {
        if (c.breakResponse == QIO_AI_BREAK_HIGH) return 4;
        return c.breakResponse == QIO_AI_BREAK_LOW ? 2 : 3;
    }
    if (channel == 1 && c.low >= 0.0f && c.high <= 1800.0f) return 1;
    return kRangeNotSupported;
}

// Whatever range a request names, channel 0 calibrates its +-150 mV range, channel 1 its 1800 mV.
u32 QioQ5100ZI2Module::calRangeOf(u32 unit, u32) const { return unit == 0 ? 1 : 2; }

// In range 1 the monitor changes channel 1's misc from the table's 6 to 5. Channel 0 keeps its
// table setting.
void QioQ5100ZI2Module::adjustSetting(u32 channel, DsmTotalConfigDataType& setting) const {
    if (channel == 1 && m_sensorMonitor != 0) setting.misc = static_cast<DsmMiscEnum>(kMonitorMisc);
}

// Mode, demand and status are handled under one lock, so that another task cannot change the point
// half way through.
void QioQ5100ZI2Module::updateSensorMonitorDemand() {
    PreemptionLock lock;
    QioDoPointConfigRecord* cfg = qioQ5100DoPointConfig(getSlot(), 0);
    QioDoPointRuntimeRecord* run = qioQ5100DoPointRuntime(getSlot(), 0);
    if (cfg == nullptr || run == nullptr) return;
    if (cfg->mode.load() != QIO_DO_ON_OFF) {
        m_sensorMonitor = 0;
        run->status.store(QIO_DO_CONFIG_REJECTED);
    } else {
        // Only a demand of exactly 1 switches the monitor on. The point's status follows whether
        // channel 1 gives a reading.
        m_sensorMonitor = run->onOffDemand.load() == 1 ? 1 : 0;
        run->status.store(m_ch[1].record.status == QIO_AI_NO_READING ? QIO_DO_MODULE_FAILED : QIO_DO_GOOD);
    }
    // Comes last so that it overrides a demand of 1: channel 1 is calibrated with its plain range
    // setting.
    if (m_ch[1].cal.state != 0) m_sensorMonitor = 0;
}

void QioQ5100ZI2Module::updateBuffers125ms() {
    QioQ5100AI2Module::updateBuffers125ms();
    updateSensorMonitorDemand();
}

// Only the named slot's driver takes the request, and only for a blank module or a ZI: the identity
// of any other module stays. The write waits while the EEPROM is being read or written (not for a
// read still to begin: a blank module never answers one) and is sent once, after the write enable
// of the same slot.
void QioQ5100ZI2Module::takeIdentRequest() {
    if (writeZi2Ident.load() != static_cast<u32>(getSlot()) + 1) return;
    const IdentSpiScheduledMessage* ident = getIdentMessage(getSlot());
    const u8 raw = ident != nullptr ? ident->getRawIdent() : 0;
    // A raw identity of 0 or 0xFF counts as blank, and so does a slot without an ident message.
    if (raw != 0 && raw != 0xFF && raw != kIdentZi) {
        std::printf("ZI2 slot %d: identity write refused, the module identifies as %d\n", getSlot(), raw);
        // Dropping the request keeps the refusal from being printed again on the next pass.
        writeZi2Ident.store(0);
        return;
    }
    const bool readPending = m_ee.state() == 0;
    // Returns with the request still set, so the next 125 ms pass tries again.
    if (!m_ee.idle() && !readPending) return;
    writeZi2Ident.store(0);
    m_ee.writeEnable().setWriteEnable(true);
    m_identWrite->setEnable(1);
    // A read to come starts a cycle after the write at the earliest.
    if (!readPending) m_ee.markWritten();
}

std::unique_ptr<QioQ5100Module> QioQ5100ZI2Module::update125mS() {
    std::unique_ptr<QioQ5100Module> replacement = QioQ5100AI2Module::update125mS();
    // Once the base hands back a replacement, this driver schedules nothing more and takes no
    // request.
    if (replacement != nullptr) return replacement;
    if (!m_identScheduled) {
        if (MessageScheduler* s = sysQuillmereSpiMessageScheduler)
            s->scheduleMessageAtEnd(getFirstSlot125mS() + 1, m_identWrite.get());
        m_identScheduled = true;
    }
    takeIdentRequest();
    return nullptr;
}

// A ratio of two differences cancels the offset and gain the three samples share, which leaves the
// reference resistor as the scale. Counts of 100000, 150000 and 250000 give p = 50000 and q =
// 100000, so 56.065 ohm.
QioQ5100ZI2Module::Junction QioQ5100ZI2Module::junction(const std::array<u32, kInputs>& counts,
                                                        const std::array<u8, kInputs>& status) {
    Junction j;
    if (sat(status[1]) || sat(status[3])) {
        j.status = QIO_AI2_SATURATED_OR_FAULTED;
        return j;
    }
    if (sat(status[2])) return j;
    // Signed counts: a thermometer or reference reading at or below its lower input is a failed
    // junction, never a resistance of the wrong sign.
    const i32 p = static_cast<i32>(counts[2] - counts[1]);
    const i32 q = static_cast<i32>(counts[3] - counts[2]);
    // This also keeps q = 0 out of the division. The caller gets Junction's initial values.
    if (p <= 0 || q <= 0) return j;
    const f32 rcj = static_cast<f32>(p) * kReferenceOhm / static_cast<f32>(q);
    j.celsius = ai_cal::junctionQuadratic(rcj);
    j.status = QIO_AI2_GOOD;
    return j;
}

void QioQ5100ZI2Module::convertChannel(u32 ch) {
    Channel& c = m_ch[ch];
    const u32 cr = calibrationRangeOf(c.range);
    const bool calibrating = c.cal.state != 0;
    const auto r = [&c](int k) { return static_cast<i32>(c.count[static_cast<std::size_t>(k)]); };
    f32 value = 0.0f;
    u32 status = c.record.status;
    // The difference of inputs 0 and 1 times the factor: 40000 counts at 0.001 give 40. Without a
    // valid factor lastDiff is still stored, but the value stays 0.
    auto measure = [&] {
        c.cal.lastDiff = r(0) - r(1);
        if (c.valid[cr] != 0) {
            value = static_cast<f32>(c.cal.lastDiff) * c.a[cr];
            status = calibrating ? QIO_AI_CALIBRATING : QIO_AI_GOOD;
        } else {
            status = calibrating ? QIO_AI_CALIBRATING : QIO_AI_NOT_CALIBRATED;
        }
    };
    const u32 overUnder = r(0) < kZi2SaturationMid ? QIO_AI_UNDER_RANGE : QIO_AI_OVER_RANGE;
    // While repeats run down the inputs are not evaluated and the status stays as it was.
    if (c.repeat > 0) {
        --c.repeat;
        c.secondFilter = 2;
    } else if (c.range == 0 || c.range == kRangeNotSupported) {
        status = c.range == 0 ? QIO_AI_GOOD : QIO_AI_CONFIG_NOT_SUPPORTED;
        c.record.secondStatus = QIO_AI2_NOT_APPLICABLE;
        c.record.secondValue = 0.0f;
    } else if (ch == 0) {
        // Input 1 is tested first: when it is saturated the difference means nothing, whatever
        // input 0 shows.
        if (sat(c.statusByte[1])) {
            status = QIO_AI_NO_READING;
        } else if (sat(c.statusByte[0])) {
            status = overUnder;
        } else {
            measure();
        }
        Junction j = junction(c.count, c.statusByte);
        // During the start-up countdown a junction that is not good gives way to the one in the
        // shared record. This must precede the filter test below, so that a good shared status
        // does not set the filter state to 2.
        if (m_startupCountdown != 0 && j.status != QIO_AI2_GOOD) {
            if (const QioAIMeasuredValueRecord* shared = qioQ5100AIMeasuredValueData(getSlot(), ch)) {
                j.status = shared->secondStatus.load();
                j.celsius = shared->secondValue.load();
            }
        }
        if (status == QIO_AI_INITIALISING) j.status = QIO_AI2_INITIALISING;
        if (c.coldJunction != 0) {
            if (j.status != QIO_AI2_GOOD) c.secondFilter = 2;
            ai_cal::secondaryFilter(j.celsius, c.record.secondValue, c.filterLength, c.secondFilter);
            c.record.secondStatus = j.status;
        } else {
            c.secondFilter = 2;
            c.record.secondStatus = QIO_AI2_NOT_APPLICABLE;
            c.record.secondValue = 0.0f;
        }
    } else {
        if (sat(c.statusByte[1])) {
            // With both inputs saturated, a count of 600000 on input 0 is over range, but 400000
            // is no reading, as is input 1 saturated alone.
            status = sat(c.statusByte[0]) && r(0) >= kZi2SaturationMid ? QIO_AI_OVER_RANGE : QIO_AI_NO_READING;
        } else if (sat(c.statusByte[0])) {
            status = overUnder;
        } else {
            measure();
        }
        c.record.secondStatus = QIO_AI2_NOT_APPLICABLE;
        c.record.secondValue = 0.0f;
    }
    if (m_ee.loaded()) c.record.userCalibrated = c.userCalibrated[cr];
    c.record.status = status;
    // The filter state must be set before the call below, which takes it along with the new value.
    if (status != QIO_AI_GOOD && status != QIO_AI_CALIBRATING) c.valueFilter = 2;
    ai_cal::secondaryFilter(value, c.record.value, c.filterLength, c.valueFilter);
}

// A channel that is neither ready nor stale keeps its record untouched. One with repeats left
// counts as ready, or its countdown would stop while inputs are missing.
void QioQ5100ZI2Module::convertChannels(bool failed) {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        // A channel waiting for its inputs shows what it showed, up to three seconds.
        const AiInputAges::Readiness ready = m_ch[ch].repeat > 0 ? AiInputAges::Readiness::Ready : readiness(ch);
        if (ready == AiInputAges::Readiness::Ready) {
            convertChannel(ch);
        } else if (ready == AiInputAges::Readiness::Stale) {
            showNoData(ch);
        }
    }
    // Counted once per pass and after the loop, so both channels see the same start-up state.
    if (m_startupCountdown != 0) --m_startupCountdown;
    if (failed) setFaultValues();
}
