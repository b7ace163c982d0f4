// The capability and quantisation answers of the I/O function interface, from constant tables.
#include "io_spi/io_capabilities.h"

#include <initializer_list>

#include "io_spi/data_areas.h"
#include "io_spi/fi2_settings.h"

// Answers what an I/O module type can do and how a requested value will be applied, using only the
// arguments and constant tables. No state is kept and the system pointer is never read. Analogue
// input questions first reduce the type to a family, and calibration questions look up one range
// entry and return a single field of it. Digital output times pick a rule from the type and cycle,
// then round to that rule's quantum. A module type that a question does not cover gives 0, so
// callers need not check the type first.
constexpr QioAICalRange ai8CalRangeTable[kAi8CalRanges] = {
    {QIO_CAL_MILLIVOLTS, -80.0f, 80.0f, 80.0f, 80.0f, 1},     {QIO_CAL_MILLIVOLTS, -80.0f, 80.0f, 0.0f, 80.0f, 2},
    {QIO_CAL_OHMS, 0.0f, 500.0f, 100.0f, 140.0f, 2},          {QIO_CAL_OHMS, 0.0f, 500.0f, 150.0f, 400.0f, 2},
    {QIO_CAL_MILLIVOLTS, 0.0f, 1000.0f, 1000.0f, 1000.0f, 1}, {QIO_CAL_MILLIVOLTS, 0.0f, 1000.0f, 0.0f, 1000.0f, 2},
};

namespace {

// The four AI8 variants are treated as one family; where one of them differs, as in the break
// response, the code tests the module type itself. None covers whatever is not an analogue input
// and leads to answers of 0.
enum class AiFamily { None, AI2, AI3, AI4, ZI, AI8 };

AiFamily aiFamily(u32 type) {
    switch (type) {
        case QIO_MODULE_AI2: return AiFamily::AI2;
        case QIO_MODULE_AI3: return AiFamily::AI3;
        case QIO_MODULE_AI4: return AiFamily::AI4;
        case QIO_MODULE_ZI: return AiFamily::ZI;
        case QIO_MODULE_AI8_TC:
        case QIO_MODULE_AI8_MA:
        case QIO_MODULE_AI8_RT:
        case QIO_MODULE_AI8_FMA: return AiFamily::AI8;
        default: return AiFamily::None;
    }
}

bool isAnyOf(u32 v, std::initializer_list<u32> set) {
    for (const u32 s : set) {
        if (s == v) return true;
    }
    return false;
}

bool even(u8 p) { return (p & 1u) == 0; }

constexpr f32 k100MOhm = 100000000.0f;
constexpr f32 k101MOhm = 101000000.0f;
constexpr f32 k303kOhm = 303000.0f;
constexpr f32 k200kOhm = 200000.0f;
constexpr u32 kMaxFilterUs = 999999999;

// ---- Analogue input calibration ranges ----
using CalRange = QioAICalRange;
// Stands in for a range that does not exist. Its zero fields let the lookups below return a
// reference in every case, and zero points tells the caller there is nothing to calibrate.
constexpr CalRange kNoRange{0, 0.0f, 0.0f, 0.0f, 0.0f, 0};
constexpr CalRange kMv10300{QIO_CAL_MILLIVOLTS, -10300.0f, 10300.0f, 2000.0f, 8000.0f, 2};
constexpr CalRange kMv150{QIO_CAL_MILLIVOLTS, -150.0f, 150.0f, 20.0f, 80.0f, 2};
constexpr CalRange kMv1800{QIO_CAL_MILLIVOLTS, 0.0f, 1800.0f, 800.0f, 1200.0f, 2};
constexpr CalRange kOhm464{QIO_CAL_OHMS, 0.0f, 464.0f, 200.0f, 400.0f, 2};
constexpr CalRange kOhm7000{QIO_CAL_OHMS, 0.0f, 7000.0f, 1200.0f, 4800.0f, 2};
constexpr CalRange kMa28{QIO_CAL_MILLIAMPS, -28.0f, 28.0f, 4.0f, 16.0f, 2};
constexpr CalRange kAi2Point0[] = {kMv10300, kMv150, kOhm464, kOhm7000};
// The position in the table is the range number. Point 1 has an extra 1800 mV range at 2, so the
// 464 ohm range is number 2 on point 0 but number 3 here.
constexpr CalRange kAi2Point1[] = {kMv10300, kMv150, kMv1800, kOhm464, kOhm7000};
// The table size comes from the argument, so the bound follows when a row is added.
template <std::size_t N>
const CalRange& pick(const CalRange (&table)[N], u8 range) {
    return range < N ? table[range] : kNoRange;
}

// The result refers to constant tables and stays valid for the whole run. The point matters only
// for AI2 and ZI; AI3 and AI4 have a single range, and AI8 uses one table for all points.
const CalRange& aiCalRange(u32 type, u8 p, u8 range) {
    switch (aiFamily(type)) {
        case AiFamily::AI2: return p == 0 ? pick(kAi2Point0, range) : p == 1 ? pick(kAi2Point1, range) : kNoRange;
        case AiFamily::AI3: return range == 0 ? kMa28 : kNoRange;
        case AiFamily::AI4: return range == 0 ? kMv150 : kNoRange;
        case AiFamily::ZI: return range != 0 ? kNoRange : p == 0 ? kMv150 : p == 1 ? kMv1800 : kNoRange;
        case AiFamily::AI8: return pick(ai8CalRangeTable, range);
        case AiFamily::None: break;
    }
    return kNoRange;
}

// ---- Analogue output calibration ranges ----
constexpr CalRange kAo2[] = {{0, -500.0f, 10500.0f, 1000.0f, 9000.0f, 2}, {1, -0.1f, 20.5f, 2.0f, 18.0f, 2}};
// The limits in these two rows repeat the literals in the minimum and maximum output answers
// further down, so both places must change together.
const CalRange& aoCalRange(u32 type, u8 range) { return type == QIO_MODULE_AO2 ? pick(kAo2, range) : kNoRange; }

// ---- Time quanta ----
u32 ceilDiv(u32 us, u32 q) { return us / q + (us % q != 0 ? 1 : 0); }

constexpr u32 kFastQuantum = 15625;
constexpr u32 kSlowQuantum = 10000;
constexpr u32 kVpSlowQuantum = 55000;
constexpr u32 kPulseTrainQuantum = 125000;

// Rounds up to whole quanta, with one quantum as the least: 0 gives 15625 and 20000 gives 31250.
// The ceiling of 12000000 is 768 quanta. ceilDiv adds the remainder's quantum after dividing, so a
// large request cannot overflow on the way.
u32 fastPulse(u32 us) {
    const u32 n = ceilDiv(us, kFastQuantum);
    return n == 0 ? kFastQuantum : n < 769 ? n * kFastQuantum : 12000000;
}
// The same rounding in steps of 10000 up to 16000 quanta: 10001 gives 20000.
u32 slowPulse(u32 us) {
    const u32 n = ceilDiv(us, kSlowQuantum);
    return n == 0 ? kSlowQuantum : n < 16001 ? n * kSlowQuantum : 160000000;
}
// The coarser step for valve positioning on the slow rule: 60000 gives 110000. The ceiling of
// 1200045000 is 21819 quanta, the last count below the limit tested here.
u32 vpSlowPulse(u32 us) {
    const u32 n = ceilDiv(us, kVpSlowQuantum);
    return n == 0 ? kVpSlowQuantum : n < 21820 ? n * kVpSlowQuantum : 1200045000;
}

bool isDiCounting(u32 type) {
    return isAnyOf(type, {QIO_MODULE_DI16, QIO_MODULE_DI4, QIO_MODULE_DI8_LG, QIO_MODULE_DI8_LGV2, QIO_MODULE_DI8_CO,
                          QIO_MODULE_DI8_COV2, QIO_MODULE_DI6_MV, QIO_MODULE_DI6_HV});
}

bool isDoOrRelay(u32 type) {
    return isAnyOf(type, {QIO_MODULE_DO4_LG, QIO_MODULE_DO4_LGV2, QIO_MODULE_DO4_24, QIO_MODULE_DO4_24V2,
                          QIO_MODULE_DO8, QIO_MODULE_DO16, QIO_MODULE_RLY4, QIO_MODULE_RLY4V2, QIO_MODULE_RLY8});
}
bool isVersion1Do(u32 type) { return isAnyOf(type, {QIO_MODULE_DO4_LG, QIO_MODULE_DO4_24, QIO_MODULE_RLY4}); }
bool isVersion2Do(u32 type) { return isAnyOf(type, {QIO_MODULE_DO4_LGV2, QIO_MODULE_DO4_24V2, QIO_MODULE_RLY4V2}); }

// The types with 8 and 16 outputs have to be tested first, because the last line gives 4 to
// whatever else isDoOrRelay accepts. The 0 for other types makes every point number out of range
// for the associated point lookup.
u32 doOutputs(u32 type) {
    if (isAnyOf(type, {QIO_MODULE_DO8, QIO_MODULE_RLY8})) return 8;
    if (type == QIO_MODULE_DO16) return 16;
    return isDoOrRelay(type) ? 4 : 0;
}

// Which rule of a pulse time a digital output uses: the slow (version-1) rule or the fast one.
enum class PulseRule { None, Slow, Fast };
// Only the version 2 types depend on the cycle, and they use the fast rule in the fast cycle
// alone. Version 1 types stay slow, and the 8 and 16 output types stay fast, whatever the cycle.
PulseRule pulseRule(u32 type, u8 cycle) {
    if (isVersion1Do(type)) return PulseRule::Slow;
    if (isVersion2Do(type)) return cycle == QIO_CYCLE_FAST ? PulseRule::Fast : PulseRule::Slow;
    if (isAnyOf(type, {QIO_MODULE_DO8, QIO_MODULE_DO16, QIO_MODULE_RLY8})) return PulseRule::Fast;
    return PulseRule::None;
}

}  // namespace

// ---- Analogue inputs ----

u8 qioQ5100AIIsTypeSupported(const QioSystem*, u32 type, u8, u32 aiType) {
    switch (aiFamily(type)) {
        // The comparisons here and in the cases below rest on the numeric order of the input type
        // codes, so renumbering those codes would change the answers.
        case AiFamily::AI2: return aiType <= 5 || aiType == QIO_AI_POTENTIOMETER ? 1 : 0;
        case AiFamily::AI3: return aiType == QIO_AI_OFF || aiType == QIO_AI_MILLIAMPS ? 1 : 0;
        case AiFamily::AI4: return aiType <= 2 ? 1 : 0;
        case AiFamily::ZI: return aiType <= 1 ? 1 : 0;
        case AiFamily::AI8: return aiType <= 4 ? 1 : 0;
        case AiFamily::None: break;
    }
    return 0;
}

u8 qioQ5100AIIsCJSupported(const QioSystem*, u32 type, u8 p) {
    switch (aiFamily(type)) {
        case AiFamily::AI2:
        case AiFamily::AI4:
        case AiFamily::AI8: return 1;
        case AiFamily::ZI: return p == 0 ? 1 : 0;
        default: return 0;
    }
}

// Cases either return their own limit or break to the last line, which holds the voltage and
// current limits shared by AI2 and AI8. A new family must therefore return inside its case, or it
// would take over those limits.
f32 qioQ5100AIGetHighestMeasureableValue(const QioSystem*, u32 type, u8 p, u32 aiType) {
    constexpr f32 kOhmsTop = 7000.0f;
    switch (aiFamily(type)) {
        case AiFamily::AI2:
            if (aiType == QIO_AI_POTENTIOMETER) return 100.0f;
            if (isAnyOf(aiType, {QIO_AI_OHMS_2WIRE, QIO_AI_OHMS_3WIRE, QIO_AI_OHMS_4WIRE})) return kOhmsTop;
            break;
        case AiFamily::AI8:
            if (isAnyOf(aiType, {QIO_AI_OHMS_2WIRE, QIO_AI_OHMS_3WIRE})) return kOhmsTop;
            break;
        case AiFamily::AI3: return aiType == QIO_AI_MILLIAMPS ? 28.0f : 0.0f;
        case AiFamily::AI4: return aiType == QIO_AI_MILLIVOLTS ? 150.0f : aiType == QIO_AI_MILLIAMPS ? 30.0f : 0.0f;
        case AiFamily::ZI:
            if (aiType != QIO_AI_MILLIVOLTS) return 0.0f;
            return p == 0 ? 150.0f : p == 1 ? 1800.0f : 0.0f;
        case AiFamily::None: return 0.0f;
    }
    return aiType == QIO_AI_MILLIVOLTS ? 10300.0f : aiType == QIO_AI_MILLIAMPS ? 30.0f : 0.0f;  // AI2 and AI8
}

// Only voltage and current inputs reach below zero. Resistance and potentiometer types fall
// through to 0, as does point 1 of ZI, whose range starts at 0.
f32 qioQ5100AIGetLowestMeasureableValue(const QioSystem*, u32 type, u8 p, u32 aiType) {
    switch (aiFamily(type)) {
        case AiFamily::AI2:
        case AiFamily::AI8: return aiType == QIO_AI_MILLIVOLTS ? -10300.0f : aiType == QIO_AI_MILLIAMPS ? -30.0f : 0.0f;
        case AiFamily::AI3: return aiType == QIO_AI_MILLIAMPS ? -28.0f : 0.0f;
        case AiFamily::AI4: return aiType == QIO_AI_MILLIVOLTS ? -150.0f : aiType == QIO_AI_MILLIAMPS ? -30.0f : 0.0f;
        case AiFamily::ZI: return aiType == QIO_AI_MILLIVOLTS && p == 0 ? -150.0f : 0.0f;
        case AiFamily::None: break;
    }
    return 0.0f;
}

f32 qioQ5100AIGetInputImpedence(const QioSystem*, u32 type, u8 p, u32 aiType, f32 low, f32 high) {
    switch (aiFamily(type)) {
        case AiFamily::AI2:
            if (aiType == QIO_AI_MILLIAMPS) return 5.0f;
            if (aiType != QIO_AI_MILLIVOLTS) return 0.0f;
            // The answer depends on the whole requested span, and the narrow span is tested first.
            // From 0 to 100 gives 100 MOhm on both points; from 0 to 1000 gives 101 MOhm on point
            // 1 but 303 kOhm on point 0; from -200 to 100 gives 303 kOhm on either.
            if (-150.0f <= low && high <= 150.0f) return k100MOhm;
            return p == 1 && 0.0f <= low && high <= 1800.0f ? k101MOhm : k303kOhm;
        case AiFamily::AI3: return aiType == QIO_AI_MILLIAMPS ? 70.0f : 0.0f;
        case AiFamily::AI4: return aiType == QIO_AI_MILLIVOLTS ? k100MOhm : aiType == QIO_AI_MILLIAMPS ? 5.0f : 0.0f;
        case AiFamily::ZI: return aiType != QIO_AI_MILLIVOLTS ? 0.0f : p == 0 ? k303kOhm : k101MOhm;
        case AiFamily::AI8: return aiType == QIO_AI_MILLIVOLTS ? k200kOhm : aiType == QIO_AI_MILLIAMPS ? 3.325f : 0.0f;
        case AiFamily::None: break;
    }
    return 0.0f;
}

u32 qioQ5100AIGetMaxFilterTimeuS(const QioSystem*, u32 type) {
    return aiFamily(type) != AiFamily::None ? kMaxFilterUs : 0;
}

u8 qioQ5100AIIsBreakResponseSupported(const QioSystem*, u32 type, u8 p, u32 aiType, u32 response, f32 low, f32 high) {
    constexpr u32 kNone = 0, kUp = 1, kDown = 2;
    // Rejecting codes above 2 first means the later tests that accept any response can only let
    // through none, up or down.
    if (response > kDown) return 0;
    const bool noneOrDown = response == kNone || response == kDown;
    const bool upOnly = response == kUp;
    const bool narrowMv = -150.0f <= low && high <= 150.0f;
    const AiFamily family = aiFamily(type);
    // ZI is settled before the input type is looked at: point 0 takes all three responses and
    // other points only none, even when the input is off.
    if (family == AiFamily::ZI) return p == 0 || response == kNone ? 1 : 0;
    if (family == AiFamily::None) return 0;
    // With the input off there is nothing to drive, so the remaining families accept any of the
    // three codes.
    if (aiType == QIO_AI_OFF) return 1;
    switch (family) {
        case AiFamily::AI2:
            // A span within -150 to 150 allows all three responses. For 0 to 1000 only none and
            // down remain, so asking for up gives 0.
            if (aiType == QIO_AI_MILLIVOLTS) return narrowMv || noneOrDown ? 1 : 0;
            if (aiType == QIO_AI_MILLIAMPS) return noneOrDown ? 1 : 0;
            return isAnyOf(aiType, {3, 4, 5, 7}) && upOnly ? 1 : 0;
        case AiFamily::AI3: return aiType == QIO_AI_MILLIAMPS && noneOrDown ? 1 : 0;
        case AiFamily::AI4:
            // Even points accept every response; odd points accept only up.
            if (aiType == QIO_AI_MILLIVOLTS) return even(p) || upOnly ? 1 : 0;
            return aiType == QIO_AI_MILLIAMPS && noneOrDown ? 1 : 0;
        case AiFamily::AI8:
            if (aiType == QIO_AI_MILLIVOLTS) return narrowMv || noneOrDown ? 1 : 0;
            if (aiType == QIO_AI_MILLIAMPS) {
                // The FMA variant accepts no response but none here, while the other AI8 types
                // also allow down.
                return response == kNone || (response == kDown && type != QIO_MODULE_AI8_FMA) ? 1 : 0;
            }
            return isAnyOf(aiType, {3, 4}) && upOnly ? 1 : 0;
        default: return 0;
    }
}

u8 qioQ5100AIIsAdaptiveFilterSupported(const QioSystem*, u32) { return 0; }
u8 qioQ5100AIUserShuntResistorSupported(const QioSystem*, u32) { return 0; }
u8 qioQ5100AICalIsVREFCalRequired(const QioSystem*, u32) { return 0; }

// On AI4 only even points can be calibrated, which matches the range count of 0 that its odd
// points report.
u8 qioQ5100AICalIsCalibrationTypeSupported(const QioSystem*, u32 type, u8 p) {
    const AiFamily family = aiFamily(type);
    if (family == AiFamily::AI4) return even(p) ? 1 : 0;
    return family != AiFamily::None ? 1 : 0;
}

u8 qioQ5100AICalIsCustomCalibrationPointSupported(const QioSystem* system, u32 type, u8 p) {
    return qioQ5100AICalIsCalibrationTypeSupported(system, type, p);
}

// These counts are written out by hand and must match the lengths of kAi2Point0, kAi2Point1 and
// ai8CalRangeTable. A row added there is not announced until the number here changes too.
u8 qioQ5100AICalGetNumberOfCalibrationRanges(const QioSystem*, u32 type, u8 p) {
    switch (aiFamily(type)) {
        case AiFamily::AI2: return p == 0 ? 4 : p == 1 ? 5 : 0;
        case AiFamily::AI3:
        case AiFamily::ZI: return 1;
        case AiFamily::AI4: return even(p) ? 1 : 0;
        case AiFamily::AI8: return 6;
        case AiFamily::None: break;
    }
    return 0;
}

// A range number past the end gives 0 points. The unnamed argument before the range has no effect
// on this or the following range answers.
u8 qioQ5100AICalGetNumberOfCalibrationPoints(const QioSystem*, u32 type, u8 p, u32, u8 range) {
    return aiCalRange(type, p, range).points;
}
u32 qioQ5100AICalGetRangeType(const QioSystem*, u32 type, u8 p, u32, u8 range) {
    return aiCalRange(type, p, range).type;
}
f32 qioQ5100AICalGetRangeLowLimit(const QioSystem*, u32 type, u8 p, u32, u8 range) {
    return aiCalRange(type, p, range).low;
}
f32 qioQ5100AICalGetRangeHighLimit(const QioSystem*, u32 type, u8 p, u32, u8 range) {
    return aiCalRange(type, p, range).high;
}
// Ranges with one calibration point store the same nominal twice, so the choice makes no
// difference there: AI8 range 0 gives 80 either way.
f32 qioQ5100AICalGetNominalCalibrationPoint(const QioSystem*, u32 type, u8 p, u32, u8 range, u8 second) {
    const CalRange& r = aiCalRange(type, p, range);
    return second != 0 ? r.nominal2 : r.nominal1;
}

// ---- Analogue outputs ----

u8 qioQ5100AOIsTypeSupported(const QioSystem*, u32 type, u8, u32 aoType) {
    return type == QIO_MODULE_AO2 && aoType <= QIO_AO_CURRENT ? 1 : 0;
}
f32 qioQ5100AOGetMinimumOutput(const QioSystem*, u32 type, u8, u32 aoType) {
    if (type != QIO_MODULE_AO2) return 0.0f;
    return aoType == QIO_AO_VOLTAGE ? -500.0f : aoType == QIO_AO_CURRENT ? -0.1f : 0.0f;
}
f32 qioQ5100AOGetMaximumOutput(const QioSystem*, u32 type, u8, u32 aoType) {
    if (type != QIO_MODULE_AO2) return 0.0f;
    return aoType == QIO_AO_VOLTAGE ? 10500.0f : aoType == QIO_AO_CURRENT ? 20.5f : 0.0f;
}
// Calibration type 1 is the only one accepted, for any point and output type.
u8 qioQ5100AOCalIsCalibrationTypeSupported(const QioSystem*, u32 type, u8, u32, u32 calType) {
    return type == QIO_MODULE_AO2 && calType == 1 ? 1 : 0;
}
// Has to match the number of rows in kAo2, since callers use it to know which range numbers exist.
u8 qioQ5100AOCalGetNumberOfCalibrationRanges(const QioSystem*, u32 type) { return type == QIO_MODULE_AO2 ? 2 : 0; }
u8 qioQ5100AOCalGetNumberOfCalibrationPoints(const QioSystem*, u32 type) { return type == QIO_MODULE_AO2 ? 2 : 0; }
u8 qioQ5100AOCalIsCustomCalibrationPointSupported(const QioSystem*, u32 type) { return type == QIO_MODULE_AO2 ? 1 : 0; }
u32 qioQ5100AOCalGetRangeType(const QioSystem*, u32 type, u8, u32, u32, u8 range) {
    return aoCalRange(type, range).type;
}
f32 qioQ5100AOCalGetRangeLowLimit(const QioSystem*, u32 type, u8, u32, u32, u8 range) {
    return aoCalRange(type, range).low;
}
f32 qioQ5100AOCalGetRangeHighLimit(const QioSystem*, u32 type, u8, u32, u32, u8 range) {
    return aoCalRange(type, range).high;
}
f32 qioQ5100AOCalGetNominalCalibrationPoint(const QioSystem*, u32 type, u8, u32, u32, u8 range, u8 second) {
    const CalRange& r = aoCalRange(type, range);
    return second != 0 ? r.nominal2 : r.nominal1;
}

// ---- Digital inputs and outputs ----

u8 qioQ5100DIIsPulseCountingSupported(const QioSystem*, u32 type) { return isDiCounting(type) ? 1 : 0; }
u8 qioQ5100DIIsDebounceSupported(const QioSystem*, u32 type) { return isDiCounting(type) ? 1 : 0; }

// The version 2 types appear in both lists. The fast rule is tested first, so they reach the slow
// rule only in the slow cycle; pulseRule differs in that it needs the fast cycle for the fast
// rule.
u32 qioQ5100DIGetActualDebounceTimeuS(const QioSystem*, u32 type, u8, u32 us, u8 cycle) {
    const bool fast = type == QIO_MODULE_DI16 ||
                      (isAnyOf(type, {QIO_MODULE_DI8_LGV2, QIO_MODULE_DI8_COV2}) && cycle != QIO_CYCLE_SLOW);
    const bool slow = isAnyOf(type, {QIO_MODULE_DI4, QIO_MODULE_DI8_LG, QIO_MODULE_DI8_CO, QIO_MODULE_DI6_MV,
                                     QIO_MODULE_DI6_HV, QIO_MODULE_DI8_LGV2, QIO_MODULE_DI8_COV2});
    // Rounds up, so 16000 becomes 31250. The cap is exactly 60000 quanta, which keeps the product
    // within 32 bits.
    if (fast) return us < 937500000u ? ceilDiv(us, kFastQuantum) * kFastQuantum : 937500000u;
    // Rounds down, unlike the fast rule: 19999 becomes 10000, and a request below 10000 becomes 0,
    // meaning no debounce time. The cap is 255 quanta.
    if (slow) return us < 2550000u ? (us / kSlowQuantum) * kSlowQuantum : 2550000u;
    return 0;
}

u8 qioQ5100DOIsModeSupported(const QioSystem*, u32 type, u8 p, u32 mode) {
    // ZI is not in the isDoOrRelay list, so it must be answered before that test would turn it
    // away.
    if (type == QIO_MODULE_ZI) return mode == QIO_DO_ON_OFF ? 1 : 0;
    if (!isDoOrRelay(type)) return 0;
    if (mode == QIO_DO_ON_OFF || mode == QIO_DO_TPO) return 1;
    // Raise belongs to even points and lower to odd ones, the same pairing that
    // qioQ5100DOVPGetAssociatedPointOnModule gives.
    if (mode == QIO_DO_VP_RAISE) return even(p) ? 1 : 0;
    if (mode == QIO_DO_VP_LOWER) return even(p) ? 0 : 1;
    return 0;
}

// Only version 1 types have an adjustable period. It is rounded up to steps of 125000 with one
// step as the least: 0 gives 125000 and 130000 gives 250000.
u32 qioQ5100DOPTGetActualPerioduS(const QioSystem*, u32 type, u8, u32, u32 us) {
    if (!isVersion1Do(type)) return 0;
    const u32 n = ceilDiv(us, kPulseTrainQuantum);
    return n == 0 ? kPulseTrainQuantum : n * kPulseTrainQuantum;
}

// The RLY8 floor is applied before the rounding and returned as it is. From 200000 on the fast
// rule takes over, so a request of exactly 200000 gives 13 quanta, 203125, while 199999 gives
// 200000.
u32 qioQ5100DOTPOGetActualMinimumPulseTimeuS(const QioSystem*, u32 type, u8, u8 cycle, u32 us) {
    constexpr u32 kRelayFloorUs = 200000;
    if (type == QIO_MODULE_RLY8 && us < kRelayFloorUs) return kRelayFloorUs;
    switch (pulseRule(type, cycle)) {
        case PulseRule::Fast: return fastPulse(us);
        case PulseRule::Slow: return slowPulse(us);
        case PulseRule::None: break;
    }
    return 0;
}

// Differs from the time-proportioning answer in two ways: the slow rule has steps of 55000, and
// RLY8 has no floor, so 20000 on RLY8 gives 31250.
u32 qioQ5100DOVPGetActualMinimumPulseTimeuS(const QioSystem*, u32 type, u8, u8 cycle, u32 us) {
    switch (pulseRule(type, cycle)) {
        case PulseRule::Fast: return fastPulse(us);
        case PulseRule::Slow: return vpSlowPulse(us);
        case PulseRule::None: break;
    }
    return 0;
}

u32 qioQ5100DOTPOGetActualCycleTimeuS(const QioSystem*, u32, u8, u32) { return 0; }
u8 qioQ5100DOTPOIsCycleTimeConfigurable(const QioSystem*, u32) { return 0; }

u8 qioQ5100DOVPIsPropertySupported(const QioSystem*, u32 type, u8, u32 property) {
    return isDoOrRelay(type) && property <= 2 ? 1 : 0;
}

// Flipping the lowest bit pairs points 0 with 1, 2 with 3 and so on. The 0 returned for a point
// the module lacks is also the true partner of point 1, so callers should check the point number
// first.
u8 qioQ5100DOVPGetAssociatedPointOnModule(const QioSystem*, u32 type, u8 p) {
    return p < doOutputs(type) ? static_cast<u8>(p ^ 1u) : 0;
}

// ---- Frequency inputs ----

namespace {
constexpr u32 kFiCount = 1;  // fiType 1 counts pulses of an active sensor: no debounce or threshold
constexpr u32 kFiVolts = 2;
constexpr u32 kFiMilliamps = 3;
bool isFi(u32 type) { return type == QIO_MODULE_FI2; }
}  // namespace

u8 qioQ5100FIIsTypeSupported(const QioSystem*, u32 type, u8, u32 fiType) { return isFi(type) && fiType <= 3 ? 1 : 0; }
// The threshold and sensor break answers forward to this one, so a change here alters all three.
u8 qioQ5100FIIsDebounceSupported(const QioSystem*, u32 type, u8, u32 fiType) {
    return isFi(type) && fiType != kFiCount ? 1 : 0;
}
u8 qioQ5100FIIsThresholdSupported(const QioSystem* system, u32 type, u8 p, u32 fiType) {
    return qioQ5100FIIsDebounceSupported(system, type, p, fiType);
}
u8 qioQ5100FIIsSensorBreakDetectSupported(const QioSystem* system, u32 type, u8 p, u32 fiType) {
    return qioQ5100FIIsDebounceSupported(system, type, p, fiType);
}
u8 qioQ5100FIIsShortCircuitDetectSupported(const QioSystem*, u32 type, u8, u32 fiType) {
    return isFi(type) && fiType != kFiCount && fiType != kFiVolts ? 1 : 0;
}
u8 qioQ5100FIIsPowerSupplySupported(const QioSystem*, u32 type) { return isFi(type) ? 1 : 0; }
// Equals the driver's kUpperLimitHz, above which a reading is marked above range. The 10 Hz below
// likewise equals its kType1LowerHz. They are separate constants and must be kept in step.
f32 qioQ5100FIGetMaximumSupportedFrequency(const QioSystem*, u32 type) { return isFi(type) ? 40000.0f : 0.0f; }
f32 qioQ5100FIGetMinimumSupportedFrequency(const QioSystem*, u32 type, u8, u32 fiType) {
    if (!isFi(type)) return 0.0f;
    return fiType == kFiCount ? 10.0f : 0.01f;
}
// Types without a scale keep top at 0 and get the threshold back unchanged. For the others it is
// clamped but not rounded to the driver's 200 steps: 5030 on the voltage type stays 5030, although
// the driver sends code 50 for it.
f32 qioQ5100FIGetActualThreshold(const QioSystem*, u32 type, u8, u32 fiType, u32, f32 threshold) {
    if (!isFi(type)) return 0.0f;
    const f32 top = fiType == kFiVolts ? 20000.0f : fiType == kFiMilliamps ? 20.0f : 0.0f;
    if (top == 0.0f) return threshold;
    return threshold < 0.0f ? 0.0f : threshold > top ? top : threshold;
}
u32 qioQ5100FIGetMaxFilterTimeuS(const QioSystem*, u32 type) { return isFi(type) ? kMaxFilterUs : 0; }
u8 qioQ5100FIIsBurdenConfigurable(const QioSystem*, u32) { return 0; }
f32 qioQ5100FIGetBurdenResistance(const QioSystem*, u32 type) { return isFi(type) ? 1000.0f : 0.0f; }
u32 qioQ5100FIGetSlowestUpdateuS(const QioSystem*, u32 type) { return isFi(type) ? 30000000u : 0; }
// Uses the same lookup as the driver's configureUpdateMessages, so the answer is the supply really
// selected. The nearest table value wins, and a request exactly on the bound between two takes the
// higher.
f32 qioQ5100FIGetActualSupplyMillivolts(const QioSystem*, u32 type, f32 millivolts) {
    if (!isFi(type)) return 0.0f;
    return static_cast<f32>(qioQ5100FI2PSUValuesmV[qioQ5100FI2GetPSUEnum(millivolts)]);
}
// Rounds down to the largest table value not above the request, and a request below the first
// entry gives that entry. The driver picks its debounce code with the same lookup.
u32 qioQ5100FIGetActualDebounceTimeuS(const QioSystem*, u32 type, u8, u32 fiType, u32 microseconds) {
    if (!isFi(type) || (fiType != kFiVolts && fiType != kFiMilliamps)) return 0;
    return qioQ5100FI2DebounceValuesus[qioQ5100FI2GetDebounceEnum(microseconds)];
}
