// The four-channel analogue input driver's calibration: per pair the millivolt range (kept as the
// AI2 table's 20/80 mV entry) and the cold-junction resistance range (its 200/400 ohm entry), read
// from the module's EEPROM; only the millivolt range is calibrated by the user, through the pair's
// first point.
#include <cmath>

#include "io_spi/ai4_module.h"
#include "io_spi/io_capabilities.h"

namespace {

// Derives calibration constants per pair and copies them to both of its points. A unit here is a
// pair, and range index 0 is millivolts and 1 the junction resistance, while EEPROM addresses take
// the AI2 table's entry number from m_calAI2Range. decipherCalibration also snapshots the
// millivolt gain, which calAbandon brings back after calCompute has replaced the live one.
constexpr u32 kAi4ActiveBase = 16, kAi4DefaultsBase = 72, kPairStride = 120, kEntryStride = 8;

}  // namespace

u32 QioQ5100AI4Module::calActiveAddress(u32 unit, u32 range) const {
    // An entry holds two words, which fills the stride of 8. Pair 1 with table entry 3 lies at 16
    // + 120 + 24 = 160, and its defaults lie 56 higher.
    return kAi4ActiveBase + kPairStride * (unit & 1) + kEntryStride * range;
}

u32 QioQ5100AI4Module::calDefaultsAddress(u32 unit, u32 range) const {
    return kAi4DefaultsBase + kPairStride * (unit & 1) + kEntryStride * range;
}

void QioQ5100AI4Module::decipherCalibration() {
    for (u32 pair = 0; pair < kPairs; ++pair) {
        for (u32 r = 0; r < kCalRanges; ++r) {
            const u32 address = calActiveAddress(pair, m_calAI2Range[r]);
            if (!m_ee.entryIntact(address)) {
                // Both points depend on this one entry, so both lose the range; the pair's other
                // range is judged by its own entry.
                for (u32 p = 2 * pair; p < 2 * pair + 2; ++p) m_points[p].valid[r] = 0;
                continue;
            }
            const f64 l = m_ee.wordAt(address) & ai_cal::kCountMask, h = m_ee.wordAt(address + 4) & ai_cal::kCountMask;
            f32 a = 0.0f, b = 0.0f;
            const bool ok =
                r == 0 ? ai_cal::voltageConstants(l, h, m_calibrationRefLow[r], m_calibrationRefHigh[r], a, b)
                       : ai_cal::resistanceConstants(l, h, m_calibrationRefLow[r], m_calibrationRefHigh[r], a, b);
            if (!ok) continue;
            for (u32 p = 2 * pair; p < 2 * pair + 2; ++p) {
                m_points[p].a[r] = a;
                m_points[p].b[r] = b;
                m_points[p].valid[r] = 1;
            }
        }
        // The gain and flag are enough for a snapshot: convert uses no b for millivolts, and
        // calCompute leaves range 1 alone. The first point stands for both, as they hold the same
        // values.
        m_pairs[pair].savedA = m_points[2 * pair].a[0];
        m_pairs[pair].savedValid = m_points[2 * pair].valid[0];
    }
}

void QioQ5100AI4Module::checkUserCalibration() {
    for (u32 pair = 0; pair < kPairs; ++pair) {
        Pair& pr = m_pairs[pair];
        pr.userCalibrated =
            m_ee.differs(calActiveAddress(pair, m_calAI2Range[0]), calDefaultsAddress(pair, m_calAI2Range[0]));
        for (u32 r = 0; r < kCalRanges; ++r)
            pr.defaultsValid[r] = m_ee.entryIntact(calDefaultsAddress(pair, m_calAI2Range[r]));
    }
}

u8 QioQ5100AI4Module::getCalibrated(u8 point, QioAICalType type, u8 range) {
    const u32 pair = point / 2u;
    if (pair >= kPairs || range >= kCalRanges) return 0;
    if (type == 0) return static_cast<u8>(m_pairs[pair].defaultsValid[range]);
    // Range 1 has no user calibration, so it answers 0 here although its defaults can be intact. A
    // point or range out of bounds also answers 0.
    return static_cast<u8>(range == 0 ? m_pairs[pair].userCalibrated : 0);
}

u32 QioQ5100AI4Module::calRangeOf(u32 unit, u32 requested) const {
    (void)unit;
    return requested == 0 ? 0 : kRangeRefused;
}

void QioQ5100AI4Module::calEnterRange(u32 unit, QioAIMeasuredValueRecord* shared) {
    // The pair's first point measures +-150 mV with the junction in its sequence, break response 0.
    Point& first = m_points[2 * (unit & 1)];
    first.range = 7;
    // For three passes convert takes no new counts for this point.
    first.repeat = 3;
    // A non-zero count on either point turns averaging off for the whole pair, so the conversions
    // get the newest counts unmixed. convert counts it down only after the repeats are used up.
    first.averaging = 2;
    m_skipCount = 2;
    shared->value.store(0.0f);
    shared->secondValue.store(0.0f);
}

// The actual values within the range's limits and the sums and new counts storable: L' + H', the
// gain's divisor, is then above zero.
bool QioQ5100AI4Module::calCompute(u32 unit) {
    const u32 pair = unit & 1;
    AiCalWork& w = m_pairs[pair].cal;
    const f64 a0 = w.actual[0], a1 = w.actual[1];
    const f64 l = static_cast<i32>(w.word[0]), h = static_cast<i32>(w.word[1]);
    const u8 point = static_cast<u8>(2 * pair);
    const f64 low = qioQ5100AICalGetRangeLowLimit(&Q5810IOSystem_16w, QIO_MODULE_AI4, point, w.calType, 0);
    const f64 high = qioQ5100AICalGetRangeHighLimit(&Q5810IOSystem_16w, QIO_MODULE_AI4, point, w.calType, 0);
    if (!std::isfinite(a0) || !std::isfinite(a1) || a0 < low || a0 > high || a1 < low || a1 > high) return false;
    // Equal actual values are accepted, unlike in a two-point fit with an offset, because only
    // their sum is used. That sum is the divisor of k and has to be above zero.
    if (!ai_cal::countInRange(l) || !ai_cal::countInRange(h) || a0 + a1 <= 0.0) return false;
    // The line passes through zero, so one factor describes it. With 25 and 75 mV and sums adding
    // up to 1000000, k is 10000, and a 20 mV reference becomes 200000.
    const f64 k = (l + h) / (a0 + a1);
    const f64 lp = m_calibrationRefLow[0] * k, hp = m_calibrationRefHigh[0] * k;
    if (!ai_cal::countInRange(lp) || !ai_cal::countInRange(hp)) return false;
    const u32 lw = static_cast<u32>(lp), hw = static_cast<u32>(hp);
    // The gain is taken from the truncated words that go into the entry, not from k. Widening lw
    // first keeps the addition from wrapping in 32 bits.
    const f32 gain = static_cast<f32>(ai_cal::kScaleFactor * (m_calibrationRefHigh[0] + m_calibrationRefLow[0]) /
                                      (static_cast<f64>(lw) + hw));
    for (u32 p = 2 * pair; p < 2 * pair + 2; ++p) {
        m_points[p].a[0] = gain;
        m_points[p].b[0] = 0.0f;
        m_points[p].valid[0] = 1;
    }
    w.word[0] = ai_cal::sealed(lw);
    w.word[1] = ai_cal::sealed(hw);
    return true;
}

void QioQ5100AI4Module::calAbandon(u32 unit) {
    const Pair& pr = m_pairs[unit & 1];
    for (u32 p = 2 * (unit & 1); p < 2 * (unit & 1) + 2; ++p) {
        m_points[p].a[0] = pr.savedA;
        m_points[p].valid[0] = pr.savedValid;
    }
}

void QioQ5100AI4Module::calStored(u32 unit, u32 range, bool userCalibrated) {
    // The range is a table entry number here. Storing any other entry must not change the flag,
    // which speaks for the millivolt range alone.
    if (range == m_calAI2Range[0]) m_pairs[unit & 1].userCalibrated = userCalibrated ? 1 : 0;
}

void QioQ5100AI4Module::calRestored() {
    decipherCalibration();
    checkUserCalibration();
}
