// The three-channel milliamp input driver's calibration: per point one range (4 and 16 mA) of
// offset-and-gain constants, read from and stored in the module's EEPROM.
#include <cmath>
#include <limits>

#include "io_spi/ai3_module.h"
#include "io_spi/io_capabilities.h"

namespace {

// Turns a point's stored pair of sums into the gain and zero count that convertPoints applies, and
// works out new sums from two measured currents. decipherCalibration fills the live constants from
// the EEPROM image and snapshots them; calCompute overwrites the live set, and calAbandon puts the
// snapshot back, so deciphering has to come before a calibration. The addresses must agree with
// kAi3ImagePlan in the driver, which lists the same entries.
constexpr u32 kAi3ActiveBase = 16, kAi3DefaultsBase = 56, kPointStride = 80;
constexpr f64 kFlatGain = 1.3e-7;  // mA per count when the two sums are equal

// Offset-and-gain constants: A mA per count and B the zero-current count; false when H = L.
bool offsetGain(f64 l, f64 h, f32& a, f32& b) {
    if (h == l) return false;
    const f64 ref = QioQ5100AI3Module::m_calibrationRefHigh - QioQ5100AI3Module::m_calibrationRefLow;
    const f64 gain = ai_cal::kScaleFactor * ref / (h - l);
    a = static_cast<f32>(gain);
    // The zero count is chosen so that (d - b) * a gives m_calibrationRefHigh at d = h /
    // kScaleFactor and m_calibrationRefLow at d = l / kScaleFactor.
    b = static_cast<f32>(h / ai_cal::kScaleFactor - QioQ5100AI3Module::m_calibrationRefHigh / gain);
    return true;
}

}  // namespace

u32 QioQ5100AI3Module::calActiveAddress(u32 unit, u32) const {
    // Point 2 has its active entry at 16 + 80 * 2 = 176 and its defaults at 56 + 160 = 216. The
    // range is ignored because there is only one.
    return kAi3ActiveBase + kPointStride * (unit % kPoints);
}

u32 QioQ5100AI3Module::calDefaultsAddress(u32 unit, u32) const {
    return kAi3DefaultsBase + kPointStride * (unit % kPoints);
}

void QioQ5100AI3Module::decipherCalibration() {
    for (u32 p = 0; p < kPoints; ++p) {
        Point& c = m_points[p];
        const u32 address = calActiveAddress(p, 0);
        if (!m_ee.entryIntact(address)) {
            // The old a and b stay in place; the cleared flag is what keeps convertPoints from
            // using them.
            c.valid = 0;
        } else if (offsetGain(m_ee.wordAt(address) & ai_cal::kCountMask, m_ee.wordAt(address + 4) & ai_cal::kCountMask,
                              c.a, c.b)) {
            c.valid = 1;
        }
        c.savedA = c.a;
        c.savedB = c.b;
        c.savedValid = c.valid;
    }
}

void QioQ5100AI3Module::checkUserCalibration() {
    for (u32 p = 0; p < kPoints; ++p) {
        m_points[p].userCalibrated = m_ee.differs(calActiveAddress(p, 0), calDefaultsAddress(p, 0)) ? 1 : 0;
        m_points[p].defaultsValid = m_ee.entryIntact(calDefaultsAddress(p, 0)) ? 1 : 0;
    }
}

u8 QioQ5100AI3Module::getCalibrated(u8 point, QioAICalType type, u8 range) {
    if (point >= kPoints || range != 0) return 0;
    return static_cast<u8>(type == 0 ? m_points[point].defaultsValid : m_points[point].userCalibrated);
}

u32 QioQ5100AI3Module::calRangeOf(u32, u32 requested) const { return requested == 0 ? 0 : kRangeRefused; }

void QioQ5100AI3Module::calEnterRange(u32 unit, QioAIMeasuredValueRecord* shared) {
    Point& c = m_points[unit % kPoints];
    // convertPoints converts counts only in range 1, so even a point configured off delivers them
    // while this is set.
    c.range = 1;
    shared->value.store(0.0f);
    shared->secondValue.store(0.0f);
}

// The actual values within the range's limits and apart, the sums storable counts, the zero
// count a finite count before it is one, and the new counts storable.
bool QioQ5100AI3Module::calCompute(u32 unit) {
    Point& c = m_points[unit % kPoints];
    const AiCalWork& w = c.cal;
    const f64 a0 = w.actual[0], a1 = w.actual[1];
    const f64 l = static_cast<i32>(w.word[0]), h = static_cast<i32>(w.word[1]);
    const u8 point = static_cast<u8>(unit % kPoints);
    const f64 low = qioQ5100AICalGetRangeLowLimit(&Q5810IOSystem_16w, QIO_MODULE_AI3, point, w.calType, 0);
    const f64 high = qioQ5100AICalGetRangeHighLimit(&Q5810IOSystem_16w, QIO_MODULE_AI3, point, w.calType, 0);
    // Equal actual values would make the gain zero, and the divisions by g below need it non-zero.
    if (!std::isfinite(a0) || !std::isfinite(a1) || a0 < low || a0 > high || a1 < low || a1 > high || a0 == a1) {
        return false;
    }
    if (!ai_cal::countInRange(l) || !ai_cal::countInRange(h)) return false;
    const f64 g = h != l ? (a1 - a0) / (h - l) : kFlatGain;
    const f64 o = h - a1 / g;
    if (!std::isfinite(o) || o < std::numeric_limits<i32>::min() || o > std::numeric_limits<i32>::max()) return false;
    const f64 zero = static_cast<i32>(o);
    // Moves the measured line to the reference currents. With 4 mA at 100000 and 14 mA at 300000,
    // g is 0.00005 and zero is 20000, so 4 and 16 mA give about 100000 and 340000.
    const f64 lp = m_calibrationRefLow / g + zero, hp = m_calibrationRefHigh / g + zero;
    if (!ai_cal::countInRange(lp) || !ai_cal::countInRange(hp)) return false;
    const u32 lw = static_cast<u32>(lp), hw = static_cast<u32>(hp);
    f32 a = 0.0f, b = 0.0f;
    // The constants come from the truncated sums, through the same function that
    // decipherCalibration uses on a stored entry. Nothing in the point has changed so far, so a
    // refusal leaves the live constants in use.
    if (!offsetGain(lw, hw, a, b)) return false;
    c.a = a;
    c.b = b;
    c.valid = 1;
    c.cal.word[0] = ai_cal::sealed(lw);
    c.cal.word[1] = ai_cal::sealed(hw);
    return true;
}

void QioQ5100AI3Module::calAbandon(u32 unit) {
    Point& c = m_points[unit % kPoints];
    c.a = c.savedA;
    c.b = c.savedB;
    c.valid = c.savedValid;
}

void QioQ5100AI3Module::calStored(u32 unit, u32, bool userCalibrated) {
    m_points[unit % kPoints].userCalibrated = userCalibrated ? 1 : 0;
}

void QioQ5100AI3Module::calRestored() {
    decipherCalibration();
    checkUserCalibration();
}
