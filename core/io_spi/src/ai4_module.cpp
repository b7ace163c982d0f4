// The four-channel analogue input driver: its tables, the driver states of both half-cycles and
// the buffer exchange. Conversion is in ai4_convert.cpp, calibration in ai4_calibration.cpp.
#include "io_spi/ai4_module.h"

#include "io_spi/io_functions.h"

namespace {

using Ai4Sequence = std::array<DsmTotalConfigDataType, QioQ5100AI4Module::kSteps>;

// Builds one range's settings: inputs 0, 1, 2 and then last, with the same misc throughout, clock
// 0 and gain 5. ai4Seq(1, 2) plays inputs 0, 1, 2, 1, while ai4Seq(3, 2) plays 0, 1, 2, 3.
constexpr Ai4Sequence ai4Seq(u8 last, u8 misc) {
    Ai4Sequence out{};
    const u8 mux[] = {0, 1, 2, last};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {static_cast<DsmMuxEnum>(mux[i]), static_cast<DsmMiscEnum>(misc), static_cast<DsmClockEnum>(0),
                  static_cast<DsmGainEnum>(5)};
    }
    return out;
}

constexpr QioAIMeasuredValue kAi4Fault{0.0f, 0.0f, QIO_AI_NO_READING, QIO_AI2_SATURATED_OR_FAULTED, 0};
constexpr QioAIMeasuredValue kAi4Starting{0.0f, 0.0f, QIO_AI_INITIALISING, QIO_AI2_INITIALISING, 0};
constexpr u8 kAi4Repeat = 3, kAveraging = 2;
// Both pairs' active tables, the constants, then both defaults tables (the AI2's layout).
constexpr AiEepromImage::Plan kAi4ImagePlan{{16, 136, 72, 192, 0, 0}, 4, 2, 5, 6};
const QioQ5100AIDriver::Shape kAi4Shape{
    QioQ5100AI4Module::kPoints, QioQ5100AI4Module::kPairs, 2, kAi4Starting, kAi4Fault, false, kAi4ImagePlan};

}  // namespace

// Sequences 0, 1, 2, 1 read no junction; 0, 1, 2, 3 read it through input 3 of channel 0.
const std::array<Ai4Sequence, QioQ5100AI4Module::kRanges> QioQ5100AI4Module::m_rangeTotalConfig = {
    ai4Seq(3, 2), ai4Seq(1, 2), ai4Seq(1, 1), ai4Seq(1, 3), ai4Seq(1, 2),
    ai4Seq(3, 2), ai4Seq(3, 1), ai4Seq(3, 3), ai4Seq(3, 2), ai4Seq(3, 2),
};
// These tables and m_calAI2Range share one index: entry 0 joins 20 and 80 with 1, entry 1 joins
// 200 and 400 with 3, so they must be changed together.
const std::array<f32, QioQ5100AI4Module::kCalRanges> QioQ5100AI4Module::m_calibrationRefLow = {20.0f, 200.0f};
const std::array<f32, QioQ5100AI4Module::kCalRanges> QioQ5100AI4Module::m_calibrationRefHigh = {80.0f, 400.0f};
const std::array<u32, QioQ5100AI4Module::kCalRanges> QioQ5100AI4Module::m_calAI2Range = {1, 3};

QioQ5100AI4Module::QioQ5100AI4Module(u8 slot, QioQ5100CycleEnum cycle)
    : QioQ5100AIChipDriver(slot, QIO_MODULE_AI4, cycle, kAi4Shape, static_cast<DsmMiscEnum>(2)) {
    loadPoints();
}

bool QioQ5100AI4Module::typeRight() const {
    return qioQ5100ModuleGetType(&Q5810IOSystem_16w, getSlot()) == QIO_MODULE_AI4;
}

void QioQ5100AI4Module::clearCounts() {
    for (Pair& pair : m_pairs) {
        pair.counts.clear();
        pair.chain.restart();
        pair.ages.restart();
    }
}

// Loads the next setting of each pair into one half-cycle's messages, 0 for fast and 1 for slow. A
// pair plays the sequence of its first point's range, so pair 1 follows point 2.
void QioQ5100AI4Module::advanceSequence(bool fast) {
    const u32 half = fast ? 0 : 1;
    for (u32 pair = 0; pair < kPairs; ++pair) {
        const u32 range = m_points[2 * pair].range % kRanges;
        const Ai4Sequence& s = m_rangeTotalConfig[range];
        loadSetting(half, pair, s[m_step % kSteps]);
        Pair& pr = m_pairs[pair];
        // The next reading answers the setting of two steps ago: at step 0 that is entry 2 of the
        // sequence. firstSlowReading files its count under this input. Adding kSteps first keeps
        // the index from going below zero.
        pr.dueNext = s[(m_step + kSteps - 2) % kSteps].mux;
        pr.current = s[m_step % kSteps].mux;
        if (pr.chain.loaded(range)) pr.ages.restart();
    }
    ++m_step;
    // Only a slow call wraps the step. A fast call can leave it at kSteps, which is why the
    // lookups above take it modulo kSteps.
    if (!fast && m_step >= kSteps) m_step = 0;
}

void QioQ5100AI4Module::passReadings(bool fast) {
    for (u32 pair = 0; pair < kPairs; ++pair) takeReading(m_pairs[pair].chain, fast ? 0 : 1, pair);
}

void QioQ5100AI4Module::measureFast() {
    m_startAttempts = 0;
    m_skipCount = 0;
    m_msg.measureFast();
    for (Pair& pair : m_pairs) {
        // What the chip answers the settings of its start (its reset going out meanwhile) is no reading.
        pair.chain.restart();
    }
}

// Files the fast readings and stops at the first pair that fails. While m_skipCount runs, pair 0
// is passed over without counting as a failure: after a count of 2, two calls leave it out and the
// third files it again.
bool QioQ5100AI4Module::fileFast() {
    bool ok = true;
    for (u32 pair = 0; pair < kPairs && ok; ++pair) {
        if (pair == 0 && m_skipCount > 0) {
            --m_skipCount;
            continue;
        }
        ok = fileReading(true, pair, true);
    }
    return ok;
}

void QioQ5100AI4Module::invalidateConstants() {
    for (Point& p : m_points) p.valid.fill(0);
}

void QioQ5100AI4Module::startSlow() {
    for (Point& p : m_points) {
        p.repeat = kAi4Repeat;
        p.averaging = kAveraging;
    }
}

void QioQ5100AI4Module::measureSlow() {
    bool ok = true;
    // The reading is filed before ok is tested, so a failed pair does not keep the later ones from
    // being filed. One failure still stops the conversion of all points.
    for (u32 pair = 0; pair < kPairs; ++pair) ok = fileReading(false, pair, false) && ok;
    if (ok) {
        convertPoints();
    } else {
        m_driverState = 0;
        setFaultValues();
    }
}

// Unlike startSlow, this asks for no repeats and sets both filter counters to 0.
void QioQ5100AI4Module::resumeSlow() {
    for (Point& p : m_points) {
        p.averaging = kAveraging;
        p.repeat = 0;
        p.valueFilter = 0;
        p.secondFilter = 0;
    }
}

void QioQ5100AI4Module::firstSlowReading(bool) {
    resumeMeasuring();
    for (u32 pair = 0; pair < kPairs; ++pair) {
        // One reading taken as newest, previous and averaged count at once.
        Pair& pr = m_pairs[pair];
        const u8 status = m_msg.read[1][pair]->getFilterStatus();
        const u32 count = m_msg.read[1][pair]->getRawFilterCount();
        const u32 due = pr.dueNext % kInputs;
        const u32 at = m_msg.read[1][pair]->lastExchangedAt();
        pr.counts.newest[due] = pr.counts.previous[due] = pr.counts.averaged[due] = count;
        pr.counts.newestStatus[due] = pr.counts.previousStatus[due] = pr.counts.averagedStatus[due] = status;
        pr.counts.newestAt[due] = pr.counts.previousAt[due] = pr.counts.averagedAt[due] = at;
        pr.ages.filed(due, at);
        // This first reading already stands for the exchanges so far, so they are taken here and
        // their results dropped.
        m_msg.dsm[1][pair]->takeExchanges();
        m_msg.read[1][pair]->takeExchanges();
        pr.chain.takeNextAsItComes();
    }
}

void QioQ5100AI4Module::reconfigured(u32 p, bool junctionBefore) {
    Point& c = m_points[p % kPoints];
    // A pair's sequence follows its first point, and the junction's demand moves point 0's range.
    if (p != 0) m_points[0].range = getOperatingRange(0);
    // Readings lag their settings by two steps, so when the junction's demand changes, fileFast
    // leaves out pair 0's next two readings, which still answer the old sequence.
    if (junctionBefore != modCjRequired()) m_skipCount = 2;
    c.repeat = kAi4Repeat;
    c.averaging = kAveraging;
}
