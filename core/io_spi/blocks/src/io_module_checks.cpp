// The block layer's checks of trend spans and zones and of the sensor break response limits.
#include "channel_ai_internal.h"
#include "io_module_internal.h"

namespace {

constexpr u8 kScaleLog = 2;

enum BreakResponse : u8 { BRK_NONE = 0, BRK_LOW = 1, BRK_HIGH = 2 };

struct Limits {
    u8 low, high;
};

// The result is an inclusive range of allowed break responses. The point number matters only for
// kind 3, where odd points on thermocouple or millivolt are fixed at BRK_HIGH. Equal limits leave
// no choice.
Limits breakLimits(u8 kind, u8 type, u8 point) {
    using enum ioai::InputType;
    const bool ai2OrAi8 = kind == 1 || (kind >= 10 && kind <= 13);
    if (ai2OrAi8) {
        if (type == IN_MA) return {BRK_NONE, BRK_LOW};
        if (type == IN_HIZMV || type == IN_V) return {BRK_NONE, BRK_NONE};
        if (type >= IN_RTD2 && type <= IN_POT) return {BRK_HIGH, BRK_HIGH};
        return {BRK_NONE, BRK_HIGH};
    }
    if (kind == 2) return type == IN_MA ? Limits{BRK_NONE, BRK_LOW} : Limits{BRK_NONE, BRK_HIGH};
    if (kind == 3) {
        if (type == IN_MA) return {BRK_NONE, BRK_LOW};
        if ((type == IN_THERMOCOUPLE || type == IN_MV) && (point & 1u) != 0) return {BRK_HIGH, BRK_HIGH};
        return {BRK_NONE, BRK_HIGH};
    }
    return {BRK_NONE, BRK_NONE};
}

// Makes both ends positive, as a logarithmic scale needs. Low 0 with high 50 becomes 5 and 50; low
// 20 with high 0 becomes 20 and 21; neither positive gives 1 and 2.
void checkSpan(befloat& low, befloat& high, u8 source) {
    if (low <= 0.0f) {
        if (high <= 0.0f) {
            ioWriteF32(low, 1.0f, source);
            ioWriteF32(high, 2.0f, source);
        } else {
            ioWriteF32(low, high / 10.0f, source);
        }
    } else if (high <= 0.0f) {
        ioWriteF32(high, low + 1.0f, source);
    }
}

// Keeps low strictly below high by moving high up one unit: 30 and 30 become 30 and 31. Above 99
// the pair is laid downwards instead, so 100 and 40 become 99 and 100 and a low within 100 never
// pushes high past it.
void checkZone(befloat& low, befloat& high, u8 source) {
    if (low < high) return;
    if (low <= 99.0f) {
        ioWriteF32(high, low + 1.0f, source);
    } else {
        const f32 top = low;
        ioWriteF32(high, top, source);
        ioWriteF32(low, top - 1.0f, source);
    }
}

}  // namespace

void io_module_set_ai_sensor_brk_rsp_limits(IoRam* ram, IoNv* nv) {
    const Limits l = breakLimits(nv->module_expected, nv->type_in, ram->point);
    ram->brk_lo = l.low;
    ram->brk_hi = l.high;
    // A stored response outside the range falls to the lower limit, not the nearest one: 2 under
    // limits 0 to 1 becomes 0. A valid one causes no write.
    if (nv->sensor_brk < l.low || nv->sensor_brk > l.high) ioWriteU8(nv->sensor_brk, l.low);
}

void IO_Module_Check_Span(IoNv* nv, u8 source) {
    if (nv->scale_type != kScaleLog) return;
    checkSpan(nv->span_low_a, nv->span_high_a, source);
    checkSpan(nv->span_low_b, nv->span_high_b, source);
}

void IO_Module_Check_Zone(IoNv* nv, u8 source) {
    checkZone(nv->zone_low_a, nv->zone_high_a, source);
    checkZone(nv->zone_low_b, nv->zone_high_b, source);
}
