// The two-channel analogue input driver: its tables, its messages, the driver states of both
// half-cycles and the buffer exchange. Conversion is in ai2_convert.cpp, calibration in
// ai2_calibration.cpp.
#include "io_spi/ai2_module.h"

#include "board/spi_scheduler.h"
#include "io_spi/io_functions.h"
#include "kernel/kernel.h"
#include "tasks/preemption_lock.h"

namespace {

using Config = DsmTotalConfigDataType;
using Sequence = std::array<Config, QioQ5100AI2Module::kSteps>;

// A multiplexer sequence repeated over the twelve steps with the range's misc and gain.
template <std::size_t N>
constexpr Sequence seq(const u8 (&mux)[N], u8 misc, u8 gain) {
    Sequence out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The pattern wraps round: {0, 1, 0, 3} fills twelve steps three times. The pattern
        // lengths 2, 4 and 6 divide twelve, so there is no break where the sequence starts again.
        out[i] = {static_cast<DsmMuxEnum>(mux[i % N]), static_cast<DsmMiscEnum>(misc), static_cast<DsmClockEnum>(0),
                  static_cast<DsmGainEnum>(gain)};
    }
    return out;
}

// The numbers are multiplexer inputs, and fileReading stores under the same numbers in count. A
// conversion may use just the inputs its pattern visits.
constexpr u8 kCj[] = {0, 1, 0, 3};
constexpr u8 kDiff[] = {0, 1};
constexpr u8 k2W[] = {3, 1};
constexpr u8 k3W[] = {3, 1, 3, 0};
constexpr u8 k4W[] = {3, 1, 3, 0, 3, 2};
constexpr u8 kPot[] = {3, 0, 1, 0};

constexpr QioAIMeasuredValue kFault{0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED, 0};
constexpr QioAIMeasuredValue kStarting{0.0f, 0.0f, QIO_AI_INITIALISING, QIO_AI2_INITIALISING, 0};
// Both channels' active tables, the constants, then both defaults tables.
constexpr AiEepromImage::Plan kImagePlan{{16, 136, 72, 192, 0, 0}, 4, 2, 5, 6};
const QioQ5100AIDriver::Shape kShape{
    QioQ5100AI2Module::kChannels, QioQ5100AI2Module::kChannels, 1, kStarting, kFault, false, kImagePlan};

}  // namespace

// The row index is the operating range that getOperatingRange returns. The tables below and the
// range tests in ai2_convert.cpp use the same numbers, so rows cannot be moved on their own.
const std::array<Sequence, QioQ5100AI2Module::kRanges> QioQ5100AI2Module::m_rangeTotalConfig = {
    seq(kCj, 3, 5),  seq(kDiff, 3, 0), seq(kDiff, 1, 5), seq(kDiff, 7, 2), seq(kCj, 1, 5), seq(kCj, 3, 5),
    seq(kCj, 2, 5),  seq(kDiff, 1, 5), seq(kDiff, 3, 5), seq(kDiff, 2, 5), seq(k2W, 3, 5), seq(k2W, 3, 2),
    seq(k3W, 2, 5),  seq(k3W, 3, 5),   seq(k3W, 1, 5),   seq(k4W, 2, 5),   seq(k4W, 3, 5), seq(k4W, 1, 5),
    seq(k3W, 2, 2),  seq(k3W, 3, 2),   seq(k3W, 1, 2),   seq(k4W, 2, 2),   seq(k4W, 3, 2), seq(k4W, 1, 2),
    seq(kPot, 1, 2), seq(kPot, 3, 2),  seq(kPot, 2, 2),  seq(kCj, 3, 5),
};
// Slow cycles to discard after a range change, to which the users add one: four-wire range 15 has
// 3, so repeat starts at 4.
const std::array<u8, QioQ5100AI2Module::kRanges> QioQ5100AI2Module::m_rangeRepeatCycles = {
    2, 2, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 2, 3, 3, 3, 2, 2, 2, 2};
// Calibration range for each operating range. Milliamp range 2 shares number 1 with the 150 mV
// ranges because it is measured as a voltage across the shunt.
const std::array<u32, QioQ5100AI2Module::kRanges> QioQ5100AI2Module::m_calibrationRange = {
    1, 0, 1, 2, 1, 1, 1, 1, 1, 1, 3, 4, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 1, 1, 1, 1};
// 0 selects the voltage formulas, 1 the resistance ones.
const std::array<u32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calType = {0, 0, 0, 1, 1};
// Nominal calibration points, in millivolts for the first three ranges and ohms for the last two;
// calCompute scales measured counts to them.
const std::array<f32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calibrationRefLow = {2000.0f, 20.0f, 800.0f,
                                                                                               200.0f, 1200.0f};
const std::array<f32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calibrationRefHigh = {8000.0f, 80.0f, 1200.0f,
                                                                                                400.0f, 4800.0f};
// The range to measure in while calibrating. Each entry must map back through m_calibrationRange:
// entry 3 is 16, and m_calibrationRange[16] is 3.
const std::array<u32, QioQ5100AI2Module::kCalRanges> QioQ5100AI2Module::m_calOperatingRange = {1, 5, 3, 16, 22};

// The sequences are passed as one flat array, which advanceSequence and readiness index by range
// times steps, so the rows must lie directly one after another.
const QioQ5100AI2Module::Family& QioQ5100AI2Module::ai2Family() {
    static const QioQ5100AI2Module::Family family{QIO_MODULE_AI2,
                                                  QioQ5100AI2Module::m_rangeTotalConfig[0].data(),
                                                  QioQ5100AI2Module::kSteps,
                                                  QioQ5100AI2Module::kRanges,
                                                  QioQ5100AI2Module::m_rangeRepeatCycles.data(),
                                                  QioQ5100AI2Module::m_calibrationRange.data(),
                                                  QioQ5100AI2Module::m_calOperatingRange.data(),
                                                  3,
                                                  false,
                                                  true,
                                                  QioQ5100AI2Module::kRangeNotSupported};
    return family;
}

QioQ5100AI2Module::QioQ5100AI2Module(u8 slot, QioQ5100CycleEnum cycle) : QioQ5100AI2Module(slot, cycle, ai2Family()) {}

QioQ5100AI2Module::QioQ5100AI2Module(u8 slot, QioQ5100CycleEnum cycle, const Family& family)
    : QioQ5100AIChipDriver(slot, family.type, cycle, kShape, static_cast<DsmMiscEnum>(3)), m_family(family) {
    loadPoints();
}

bool QioQ5100AI2Module::typeRight() const {
    const QioModuleType fitted = qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot());
    // A four-channel module in the slot is accepted as well.
    return fitted == QIO_MODULE_AI2 || fitted == QIO_MODULE_AI4;
}

void QioQ5100AI2Module::adjustSetting(u32, DsmTotalConfigDataType&) const {}

void QioQ5100AI2Module::clearCounts() {
    for (Channel& c : m_ch) {
        c.count.fill(0);
        // Has the saturation bit 0x10 set, so an input counts as saturated until fileReading
        // stores a real status.
        c.statusByte.fill(0xBF);
        c.chain.restart();
        c.ages.restart();
    }
}

// Loads the next setting of both channels' sequences and notes which input the next reading
// belongs to. Both channels share m_step, so they move through their sequences together.
void QioQ5100AI2Module::advanceSequence(bool fast) {
    const u32 half = fast ? 0 : 1;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        const u32 steps = m_family.steps;
        const Config* s = m_family.sequences + (m_ch[ch].range % m_family.ranges) * steps;
        // A copy, so adjustSetting cannot alter the shared table.
        Config setting = s[m_step % steps];
        adjustSetting(ch, setting);
        loadSetting(half, ch, setting);
        Channel& c = m_ch[ch];
        // A reading belongs to the setting loaded two steps before: at step 5 that is step 3, at
        // step 0 step 10. Adding steps first keeps the unsigned subtraction from wrapping.
        c.dueNext = s[(m_step + steps - 2) % steps].mux;
        if (c.chain.loaded(c.range)) c.ages.restart();
    }
    ++m_step;
    // Wraps at the end of a slow half, so the following fast half starts at step 0. If the halves
    // were out of step, m_step reaches 12 in a fast half and the modulo above covers it.
    if (!fast && m_step >= m_family.steps) m_step = 0;
}

// Takes one reading and stores it under the input in dueNext. The result tells whether the
// exchange was good, which is not the same as something having been stored.
bool QioQ5100AI2Module::fileReading(bool fast, u32 ch, bool checkToggle) {
    Channel& c = m_ch[ch];
    const ChipReading r = takeReading(c.chain, fast ? 0 : 1, ch);
    // Nothing is due to be filed, which is no failure.
    if (r.take == AiChain::Take::Hold) return true;
    // Of the two bits in 0x60 the upper must be set and the lower clear, and the chip must have
    // echoed its setting; otherwise the old count stays.
    bool ok = (r.status & 0x60) == 0x40 && r.echoed;
    if (checkToggle && !r.toggled) ok = false;
    if (ok && r.take == AiChain::Take::File) {
        const u32 input = c.dueNext % kInputs;
        c.count[input] = r.count;
        c.statusByte[input] = r.status;
        c.ages.filed(input, r.exchangedAt);
    }
    return ok;
}

void QioQ5100AI2Module::restarting62_5mS() {
    if (m_family.faultAtOnce) m_startAttempts = 0;
    QioQ5100AIChipDriver::restarting62_5mS();
}

// Takes the readings and drops them, so the chains move on while no count or age changes.
void QioQ5100AI2Module::passReadings(bool fast) {
    for (u32 ch = 0; ch < kChannels; ++ch) takeReading(m_ch[ch].chain, fast ? 0 : 1, ch);
}

void QioQ5100AI2Module::measureFast() {
    m_skipCount = 0;
    m_msg.measureFast();
    // What the chip answers the settings of its start (its reset going out meanwhile) is no reading.
    for (Channel& c : m_ch) c.chain.restart();
}

bool QioQ5100AI2Module::fileFast() {
    bool ok = true;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        // After a junction change or a new calibration range channel 0's readings are passed over;
        // a skipped one does not count as a failure.
        if (ch == 0 && m_skipCount > 0) {
            --m_skipCount;
            continue;
        }
        // No early exit, so channel 1 is still filed when channel 0 fails.
        if (!fileReading(true, ch, true)) ok = false;
    }
    // Once measuring has worked, a later failure no longer counts as a start attempt.
    if (ok && !m_family.faultAtOnce) m_startAttempts = kMaxStartAttempts;
    return ok;
}

// Depending on the family, the fault shows at once or after kMaxStartAttempts failures. fileFast
// sets the counter to that limit once measuring works, so a later failure shows immediately.
void QioQ5100AI2Module::fastFailed() {
    if (m_family.faultAtOnce) {
        for (Channel& c : m_ch)
            c.record = {0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED, c.record.userCalibrated};
    } else if (m_startAttempts >= kMaxStartAttempts) {
        setFaultValues();
    } else {
        ++m_startAttempts;
    }
}

// Until decipherCalibration runs again, the ranges that need constants give no value.
void QioQ5100AI2Module::invalidateConstants() {
    for (Channel& c : m_ch) c.valid.fill(0);
}

void QioQ5100AI2Module::startSlow() {
    for (Channel& c : m_ch) c.repeat = static_cast<u8>(repeatCycles(c.range) + 1);
}

void QioQ5100AI2Module::measureSlow() {
    bool failed = false;
    for (u32 ch = 0; ch < kChannels; ++ch) {
        // The toggle is not demanded while the channel is still settling.
        if (!fileReading(false, ch, m_ch[ch].repeat == 0)) failed = true;
    }
    // Conversion still runs after a failure, and convertChannels then puts the fault values in
    // last.
    if (failed) m_driverState = 0;
    convertChannels(failed);
}

void QioQ5100AI2Module::firstSlowReading(bool) {
    resumeMeasuring();
    for (u32 ch = 0; ch < kChannels; ++ch) {
        Channel& c = m_ch[ch];
        c.valueFilter = 0;
        c.secondFilter = 0;
        // No settling cycles here, so the next slow half may convert straight away.
        c.repeat = 0;
        // Must come before the reading it applies to; the result of that reading is deliberately
        // not used.
        c.chain.takeNextAsItComes();
        fileReading(false, ch, false);
    }
    // After the loop, which has just set this counter to zero.
    if (m_ch[1].range == m_family.heldRange) m_ch[1].valueFilter = -2;
}

void QioQ5100AI2Module::reconfigured(u32 ch, bool junctionBefore) {
    Channel& c = m_ch[ch & 1];
    if (m_family.sharedJunction) {
        // Channel 1's junction setting helps choose channel 0's range, so that is worked out again
        // here.
        if (ch == 1) m_ch[0].range = getOperatingRange(0);
        if (junctionBefore != modCjRequired()) m_skipCount = 2;
    }
    c.repeat = static_cast<u8>(repeatCycles(c.range) + 1);
}

u32 QioQ5100AI2Module::userCalibratedOf(u32 ch) const {
    const Channel& c = m_ch[ch & 1];
    return c.userCalibrated[calibrationRangeOf(c.range)];
}

void QioQ5100AI2Module::driveChannelLeds() {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        const Channel& c = m_ch[ch];
        // A bad junction blinks the LED just for a millivolt input configured to use it; elsewhere
        // the second status has no bearing on the LED.
        const bool junctionFault =
            c.record.secondStatus != 0 && c.inputType == QIO_AI_MILLIVOLTS && c.coldJunction != 0;
        setChannelLed(ch, pointLedLit(ch, junctionFault ? LED_STATE_BLINK : LED_STATE_OFF));
    }
}
