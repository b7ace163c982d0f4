// The analogue input channel's scaling set-up and configuration push: from the point's input type,
// ranges, linearisation and cold junction to the module's input range and the slopes and offsets
// that the value path uses every cycle.
#include <cmath>

#include "channel_ai_internal.h"
#include "io_spi/io_data.h"

namespace ioai {
namespace {

// Turns an analogue input point's configuration into the numbers its channel needs. scalingSetup
// checks the record with validFor, works out the electrical range for the module, then derives two
// straight lines: norm, which takes the input to the linearisation's side, and out, which takes
// the result to the displayed scale. configurationPush sends the type, filter, break response and
// range to the module. It reads module_range_low and module_range_high, so scalingSetup has to run
// first. Temperatures are worked in C throughout, whatever range_units says.
constexpr u8 kUnitsF = 1;
constexpr u8 kUnitsK = 2;
constexpr f64 kHiZLow = 0.0;
constexpr f64 kHiZHigh = 1800.0;
constexpr f64 kInternalCjWidening = 80.0;  // C: the hottest terminal the module range allows for
constexpr f64 kOffHigh = 10000.0;
constexpr f64 kPotHigh = 100.0;

struct Line {
    f64 slope, offset;
};
// The line through two points; flat through the first when they share x.
Line line(f64 x1, f64 y1, f64 x2, f64 y2) {
    if (x2 == x1) return {0.0, y1};
    // The offset is the value of y at x = 0. Points (4, 0) and (20, 100) give slope 6.25 and
    // offset (0 * 20 - 100 * 4) / 16 = -25.
    return {(y2 - y1) / (x2 - x1), (y1 * x2 - y2 * x1) / (x2 - x1)};
}

bool linearUnits(u8 type) {
    return type == IN_MA || type == IN_MV || type == IN_HIZMV || type == IN_V || type == IN_OHMS;
}

bool validFor(IoRam* ram, const IoNv* nv) {
    const u8 type = nv->type_in;
    const f32 inLow = nv->input_low, inHigh = nv->input_high;
    const bool rangeOk = nv->range_high > nv->range_low;
    if (type > IN_TEST) return false;
    // scalingSetup dereferences pointTable once this function has returned true, so this test must
    // stay.
    if (pointTable(nv) == nullptr) return false;
    // Limits outside 0..1800 only raise the flag; the point can still be valid. Limits of 0 and
    // 2000 set range_error and then pass the width test below.
    if (type == IN_HIZMV && (inLow < kHiZLow || inLow >= kHiZHigh || inHigh <= kHiZLow || inHigh > kHiZHigh))
        ram->range_error = 1;
    // With kLinLinear only the input limits need a width; with another curve the range needs one
    // too. The strict comparison also turns down reversed limits and NaN.
    if (linearUnits(type)) return nv->lin_type == kLinLinear ? inHigh > inLow : rangeOk && inHigh > inLow;
    if (type == IN_THERMOCOUPLE || isRtd(type)) return rangeOk;
    // A potentiometer through a table maps its range onto it: the range must have a width.
    if (type == IN_POT && !normalised(nv->lin_type)) return rangeOk;
    return true;
}

u32 aiType(u8 type) {
    switch (type) {
        case IN_MA: return QIO_AI_MILLIAMPS;
        case IN_THERMOCOUPLE:
        case IN_MV:
        case IN_HIZMV:
        // Volts share the millivolt type, which is why scalingSetup multiplies their limits by
        // 1000.
        case IN_V: return QIO_AI_MILLIVOLTS;
        case IN_RTD2: return QIO_AI_OHMS_2WIRE;
        case IN_RTD3:
        case IN_OHMS: return QIO_AI_OHMS_3WIRE;
        case IN_RTD4: return QIO_AI_OHMS_4WIRE;
        case IN_POT: return QIO_AI_POTENTIOMETER;
        // IN_OFF and IN_TEST end here as well, so the module does not measure for them.
        default: return QIO_AI_OFF;
    }
}

u32 breakResponse(u8 response) {
    switch (response) {
        case 1: return QIO_AI_BREAK_LOW;
        case 2: return QIO_AI_BREAK_HIGH;
        default: return QIO_AI_BREAK_NONE;
    }
}

}  // namespace

const LinTable* pointTable(const IoNv* nv) {
    const LinTable* t = ioLinTable(nv->lin_type);
    // A table whose point count is out of bounds is treated like a missing one, which makes
    // scalingSetup return false.
    return t != nullptr && t->count >= kLinMinPoints && t->count <= kLinPoints ? t : nullptr;
}

f64 toC(u8 units, f64 v) {
    // 212 F gives (212 - 32) / 1.8 = 100 C. Units other than F and K are taken as C already.
    if (units == kUnitsF) return (v - 32.0) / 1.8;
    if (units == kUnitsK) return v - 273.15;
    return v;
}

bool scalingSetup(IoRam* ram, const IoNv* nv) {
    // validFor only ever sets this flag, so it is cleared before the check.
    ram->range_error = 0;
    const bool valid = validFor(ram, nv);
    // An invalid record leaves the ranges, slopes and offsets of the last valid set-up in place;
    // only the adjustment below is renewed. The caller learns of it from the return value.
    if (valid) {
        const u8 type = nv->type_in;
        const u8 units = nv->range_units;
        const LinTable& table = *pointTable(nv);
        const f64 rangeLow = nv->range_low, rangeHigh = nv->range_high;
        const f64 lowC = toC(units, rangeLow), highC = toC(units, rangeHigh);
        ram->range_low_c = lowC;
        ram->range_high_c = highC;
        ram->ext_cj_c = static_cast<f32>(toC(units, nv->ext_cj));
        const auto toRaw = [&](f64 c) { return ioLinCurve(table, false, c); };

        f64 low = nv->input_low, high = nv->input_high;
        if (type == IN_OFF || type == IN_TEST) {
            low = 0.0;
            high = kOffHigh;
        } else if (type == IN_V) {
            low *= 1000.0;  // volts are measured in mV
            high *= 1000.0;
        } else if (type == IN_THERMOCOUPLE || isRtd(type)) {
            low = toRaw(lowC);
            high = toRaw(highC);
            if (type == IN_THERMOCOUPLE) {
                // Warm terminals reduce the voltage a thermocouple delivers, so the low end moves
                // down by the table's value for the cold junction. If the table gives 0 mV at the
                // range's low end and 3.3 mV at 80 C, the module range starts at -3.3 mV.
                if (nv->cj_type == CJ_INTERNAL || nv->cj_type == CJ_REMOTE) low -= toRaw(kInternalCjWidening);
                if (nv->cj_type == CJ_EXTERNAL) low -= toRaw(toC(units, nv->ext_cj));
            }
        } else if (type == IN_POT) {
            low = 0.0;
            high = kPotHigh;
        }
        ram->module_range_low = low;
        ram->module_range_high = high;

        const f64 unitSlope = units == kUnitsF ? 1.8 : 1.0;
        const f64 unitOffset = units == kUnitsF ? 32.0 : units == kUnitsK ? 273.15 : 0.0;
        const f64 scaleLow = nv->scale_low, scaleHigh = nv->scale_high;
        Line out;
        Line norm;
        if (!normalised(nv->lin_type)) {
            const Line m = line(rangeLow, scaleLow, rangeHigh, scaleHigh);
            // Joins two steps, C to range units and range units to scale. A range of 32..212 F on
            // a scale of 0..100 gives m a slope of 0.5556 and an offset of -17.78, so out has
            // slope 1 and offset 0, and 100 C shows as 100.
            out = {unitSlope * m.slope, unitOffset * m.slope + m.offset};
            norm = line(low, toRaw(lowC), high, toRaw(highC));
        } else {
            const f64 span = high - low;
            const Line m = line(low, scaleLow, high, scaleHigh);
            // norm maps the input span onto 0..1 and out maps 0..1 onto the scale. With 4..20 mA
            // on 0..100, norm is 0.0625 and -0.25 and out is 100 and 0, so 12 mA becomes 0.5 and
            // then 50.
            norm = {1.0 / span, -low / span};
            out = {span * m.slope, low * m.slope + m.offset};
        }
        ram->norm_slope = norm.slope;
        ram->norm_offset = norm.offset;
        ram->out_slope = out.slope;
        // The user's offset is added last, so it counts in displayed units.
        ram->out_offset = out.offset + nv->offset;
    }
    // Also ends an input adjustment still in progress.
    ram->adjust_command = 0;
    ram->adjust[0] = 0.0f;
    // Without bit 0 the stored pair is ignored and the neutral pair 1 and 0 is used.
    const bool adjusted = (nv->ip_adjust_state & 1u) != 0;
    ram->adjust[5] = adjusted ? static_cast<f32>(nv->ip_adjust_slope) : 1.0f;
    ram->adjust[6] = adjusted ? static_cast<f32>(nv->ip_adjust_offset) : 0.0f;
    return valid;
}

void configurationPush(IoRam* ram, const IoNv* nv) {
    const u8 type = nv->type_in;
    const f64 filter = nv->filter;
    // The filter is limited to 0..60 s; anything else in the record must not reach the conversion.
    const u32 filterUs = filter > 0.0 && filter <= 60.0 ? static_cast<u32>(filter * 1000000.0) : 0;
    // IN_HIZMV is pushed with its fixed 0..1800 range; the configured limits still shape the
    // slopes.
    const bool hiZ = type == IN_HIZMV;
    const u32 cjFlag = type == IN_THERMOCOUPLE && nv->cj_type == CJ_INTERNAL ? 1 : 0;
    qioQ5100AISetConfiguration(ioSystem(), ram->module, ram->point, aiType(type), breakResponse(nv->sensor_brk),
                               filterUs, 1, cjFlag, hiZ ? kHiZLow : static_cast<f64>(ram->module_range_low),
                               hiZ ? kHiZHigh : static_cast<f64>(ram->module_range_high), 0.0);
    ram->push_request = 0;
}

}  // namespace ioai
