// The two-channel analogue input driver's calibration: the constants derived from the EEPROM
// image, and what the shared calibration state machine asks of this driver (its table layout,
// its ranges and the computation of new counts).
#include <cmath>

#include "base/module_wire.h"
#include "io_spi/ai2_module.h"
#include "io_spi/io_capabilities.h"

namespace {

// Byte addresses of entries made of two four-byte words. The active entry of unit 1, range 2 lies
// at 16 + 120 + 16 = 152, its default at 72 + 120 + 16 = 208. kImagePlan in ai2_module.cpp repeats
// these bases, so both places must change together.
constexpr u32 kActiveBase = 16, kDefaultsBase = 72, kChannelStride = 120, kRangeStride = 8;
constexpr f64 kDefaultSeriesOhm = 8200.0;

}  // namespace

u8 QioQ5100AI2Module::eeCheckBits(const u8* b) { return module_wire::calibrationCheckBits(b); }

u32 QioQ5100AI2Module::calActiveAddress(u32 unit, u32 range) const {
    return kActiveBase + kChannelStride * unit + kRangeStride * range;
}

u32 QioQ5100AI2Module::calDefaultsAddress(u32 unit, u32 range) const {
    return kDefaultsBase + kChannelStride * unit + kRangeStride * range;
}

// Derives each range's constants from its active entry. An entry that is not intact marks the
// range invalid, and the conversion then gives no value from it.
void QioQ5100AI2Module::decipherCalibration() {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        Channel& c = m_ch[ch];
        for (u32 r = 0; r < kCalRanges; ++r) {
            const u32 address = calActiveAddress(ch, r);
            if (!m_ee.entryIntact(address)) {
                c.valid[r] = 0;
                continue;
            }
            const f64 l = m_ee.wordAt(address) & ai_cal::kCountMask, h = m_ee.wordAt(address + 4) & ai_cal::kCountMask;
            const bool ok = m_calType[r] == 0 ? ai_cal::voltageConstants(l, h, m_calibrationRefLow[r],
                                                                         m_calibrationRefHigh[r], c.a[r], c.b[r])
                                              : ai_cal::resistanceConstants(l, h, m_calibrationRefLow[r],
                                                                            m_calibrationRefHigh[r], c.a[r], c.b[r]);
            if (ok) c.valid[r] = 1;
        }
        // These copies are what calAbandon puts back, so they are taken once the channel's ranges
        // have been worked through.
        c.savedA = c.a;
        c.savedB = c.b;
        c.savedValid = c.valid;
    }
}

// A range counts as user calibrated when its active entry differs from its default entry; nothing
// else records it in the image.
void QioQ5100AI2Module::checkUserCalibration() {
    for (u32 ch = 0; ch < kChannels; ++ch) {
        for (u32 r = 0; r < kCalRanges; ++r) {
            m_ch[ch].userCalibrated[r] = m_ee.differs(calActiveAddress(ch, r), calDefaultsAddress(ch, r)) ? 1 : 0;
            m_ch[ch].defaultsValid[r] = m_ee.entryIntact(calDefaultsAddress(ch, r)) ? 1 : 0;
        }
    }
}

u8 QioQ5100AI2Module::getCalibrated(u8 point, QioAICalType type, u8 range) {
    if (point > 1) return 0;
    u32 r = range;
    // Requested range 2 becomes 3 and 3 becomes 4; 4 becomes 5, which the next check refuses.
    if (point == 0 && r >= 2) ++r;  // channel 0 has no 0..1800 mV range
    if (r >= kCalRanges) return 0;
    return static_cast<u8>(type == 0 ? m_ch[point].defaultsValid[r] : m_ch[point].userCalibrated[r]);
}

u32 QioQ5100AI2Module::calRangeOf(u32 unit, u32 requested) const {
    if (unit == 0 && requested >= 2) ++requested;  // channel 0 has no 0..1800 mV range
    return requested < kCalRanges ? requested : kRangeRefused;
}

void QioQ5100AI2Module::calEnterRange(u32 unit, QioAIMeasuredValueRecord* shared) {
    Channel& c = m_ch[unit & 1];
    const u32 range = m_family.calOperatingRange[c.cal.range % kCalRanges];
    // Staying in the same operating range needs no settling, so the readings go on undisturbed.
    if (range == c.range) return;
    c.range = range;
    c.repeat = static_cast<u8>(repeatCycles(range) + 1);
    shared->value.store(0.0f);
    shared->secondValue.store(0.0f);
    // fileFast passes over this many of channel 0's readings.
    m_skipCount = 2;
}

// The actual values and sums a calibration may be stored from: anything else would seal a
// count derived from a division by zero or a non-number.
bool QioQ5100AI2Module::computeAcceptable(u32 ch, u32 r) const {
    const Channel& c = m_ch[ch];
    const f64 a0 = c.cal.actual[0], a1 = c.cal.actual[1];
    const f64 l = static_cast<i32>(c.cal.word[0]), h = static_cast<i32>(c.cal.word[1]);
    if (!std::isfinite(a0) || !std::isfinite(a1) || !ai_cal::countInRange(l) || !ai_cal::countInRange(h)) return false;
    // The interface numbers channel 0's ranges without the 0..1800 mV one.
    const u8 apiRange = static_cast<u8>(ch == 0 && r >= 3 ? r - 1 : r);
    const u8 point = static_cast<u8>(ch);
    const f64 low = qioQ5100AICalGetRangeLowLimit(&Q5810IOSystem_16w, QIO_MODULE_AI2, point, c.cal.calType, apiRange);
    const f64 high = qioQ5100AICalGetRangeHighLimit(&Q5810IOSystem_16w, QIO_MODULE_AI2, point, c.cal.calType, apiRange);
    if (a0 < low || a0 > high || a1 < low || a1 > high) return false;
    // calCompute divides by this sum.
    if (m_calType[r] == 0) return a0 + a1 > 0.0;
    // With equal actual values a the series resistance works out as -a, and rs + a0 becomes zero.
    return a0 > 0.0 && a1 > 0.0 && a0 != a1;
}

// New counts normalised to the range's nominal points; false when they cannot be stored.
bool QioQ5100AI2Module::calCompute(u32 unit) {
    Channel& c = m_ch[unit & 1];
    const u32 r = c.cal.range % kCalRanges;
    if (!computeAcceptable(unit & 1, r)) return false;
    const f64 a0 = c.cal.actual[0], a1 = c.cal.actual[1];
    const f64 l = static_cast<i32>(c.cal.word[0]), h = static_cast<i32>(c.cal.word[1]);
    const f64 n0 = m_calibrationRefLow[r], n1 = m_calibrationRefHigh[r];
    f64 lp = 0.0, hp = 0.0;
    if (m_calType[r] == 0) {
        // One gain from both points: actual 2010 and 8010 with counts 20100 and 80100 give k = 10,
        // so nominal 2000 and 8000 are stored as 20000 and 80000.
        const f64 k = (l + h) / (a0 + a1);
        lp = n0 * k;
        hp = n1 * k;
    } else {
        const f64 denominator = l * a1 - h * a0;
        // Solves count = K * R / (rs + R) for rs from two points. 200 and 400 ohm with counts 4300
        // and 8400 give 328000000 / 40000 = 8200. Counts exactly proportional to the resistances
        // make the denominator zero, and the default is used.
        const f64 rs = denominator != 0.0 ? a0 * a1 * (h - l) / denominator : kDefaultSeriesOhm;
        lp = l * n0 * (rs + a0) / (a0 * (rs + n0));
        hp = h * n1 * (rs + a1) / (a1 * (rs + n1));
    }
    // Checked before the casts, because converting a negative or too large floating-point value to
    // u32 is undefined.
    if (!ai_cal::countInRange(lp) || !ai_cal::countInRange(hp)) return false;
    const u32 lw = static_cast<u32>(lp), hw = static_cast<u32>(hp);
    // Different values can truncate to the same count, which leaves no span between the points.
    if (lw == hw) return false;
    // Worked out in locals first, so a refusal leaves the channel's constants as they were.
    f32 a = 0.0f, b = 0.0f;
    const bool ok = m_calType[r] == 0 ? ai_cal::voltageConstants(lw, hw, n0, n1, a, b)
                                      : ai_cal::resistanceConstants(lw, hw, n0, n1, a, b);
    if (!ok) return false;
    c.a[r] = a;
    c.b[r] = b;
    c.valid[r] = 1;
    // From here the words hold sealed entries for storing, no longer the measured counts.
    c.cal.word[0] = ai_cal::sealed(lw);
    c.cal.word[1] = ai_cal::sealed(hw);
    return true;
}

// Undoes what calCompute put into the constants, going back to those last derived from the image.
void QioQ5100AI2Module::calAbandon(u32 unit) {
    Channel& c = m_ch[unit & 1];
    const u32 r = c.cal.range % kCalRanges;
    c.a[r] = c.savedA[r];
    c.b[r] = c.savedB[r];
    c.valid[r] = c.savedValid[r];
}

void QioQ5100AI2Module::calStored(u32 unit, u32 range, bool userCalibrated) {
    m_ch[unit & 1].userCalibrated[range % kCalRanges] = userCalibrated ? 1 : 0;
}

void QioQ5100AI2Module::calRestored() {
    decipherCalibration();
    checkUserCalibration();
}
