// Clipping values to their limits and enumerations (the engine's correction after a configuration
// cycle) and the enumeration search it uses.
#include <bit>
#include <cmath>

#include "model/instances.h"
#include "param/enums.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"

namespace {

// Single-bit bounds of bit-mask limits: highest set bit of the high limit, lowest of the low.
u32 highest_bit(u32 v) { return v == 0 ? 0 : (1u << (31 - std::countl_zero(v))); }
// ANDing v with its two's complement keeps the lowest set bit alone: 12 gives 4, and 0 stays 0.
u32 lowest_bit(u32 v) { return v & (~v + 1u); }

struct Bounds {
    i32 low;
    i32 high;
};

// Reads both limits into the record field that matches the type, widened to i32. With a non-zero
// limit kind the limits are bit sets, so each is reduced to one bit that can serve as a numeric
// bound: a low of 6 becomes 2 and a high of 12 becomes 8.
Bounds bounds_of(CISP cisp, u8 type) {
    ParamValue lo, hi;
    get_parameter_ll(cisp, &lo);
    get_parameter_ul(cisp, &hi);
    Bounds b{};
    if (type == PT_I16) {
        b = {lo.i16v, hi.i16v};
    } else if (type == PT_I32 || type == PT_TIME32) {
        b = {lo.i32v, hi.i32v};
    } else {
        b = {lo.byte, hi.byte};
    }
    if (PA_Get_Temp_Type(cisp) != 0) {
        // A negative i16 limit is sign-extended when widened. Cutting it back to the parameter's
        // width keeps bit 15 as the top bit: -32768 gives 0x8000, where the uncut value would give
        // bit 31.
        const u32 width_mask = (type == PT_I16) ? 0xFFFFu : (type == PT_I32 || type == PT_TIME32) ? 0xFFFFFFFFu : 0xFFu;
        b.high = static_cast<i32>(highest_bit(static_cast<u32>(b.high) & width_mask));
        b.low = static_cast<i32>(lowest_bit(static_cast<u32>(b.low) & width_mask));
    }
    return b;
}

// Returns true so that clip_integer can hand the result straight on as "changed". The callers pass
// only the byte, int16 and time types.
bool store_integer(CISP cisp, u8 type, i32 v, u8 run_effects, u8 source, u8 connection) {
    if (type == PT_U8) pa_write_uint8_conn(cisp, static_cast<u8>(v), source, run_effects, connection);
    if (type == PT_I16) pa_write_int16_conn(cisp, static_cast<i16>(v), source, run_effects, connection);
    if (type == PT_TIME32) pa_write_int32_conn(cisp, v, source, run_effects, connection);
    return true;
}

// A clipped value is written with its effects forced on, because the stored value changes whatever
// the caller asked for. A value already in range is not rewritten, and its effects run only on
// request. With limits 0 to 100, 120 is stored as 100 and the answer is true.
bool clip_integer(CISP cisp, u8 type, i32 value, u8 run_effects, u8 source, u8 connection) {
    const Bounds b = bounds_of(cisp, type);
    if (value > b.high) return store_integer(cisp, type, b.high, 1, source, connection);
    if (value < b.low) return store_integer(cisp, type, b.low, 1, source, connection);
    if (run_effects != 0) run_effects_rule(cisp, source, connection);
    return false;
}

}  // namespace

// Looks for the closest acceptable enumeration value below the given one, assuming pairs in
// ascending order. With pairs 1, 3, 5 and limits 0 to 10, 4 gives 3, while 0 has no pair below it
// and gives 5. An enumerated value also moves on: 3 gives 1.
i32 ui_change_enum_val(CISP cisp, i32 value, u8 /*direction*/, u8 /*source*/) {
    const u8 type = PA_Get_Type(cisp);
    const bool mask = PA_Get_Temp_Type(cisp) != 0;
    ParamValue lo, hi;
    get_parameter_ll(cisp, &lo);
    get_parameter_ul(cisp, &hi);
    const i32 high = type == PT_I16 ? hi.i16v : type == PT_I32 ? hi.i32v : hi.byte;
    const i32 low = mask ? 1 : (type == PT_I16 ? lo.i16v : type == PT_I32 ? lo.i32v : lo.byte);
    // Bit-mask limits do not describe a numeric range, so mask values pass through unclamped.
    const auto clamp = [&](i32 v) { return mask ? v : (v < low ? low : (v > high ? high : v)); };
    const EnumDescriptor* e = param_enum(cisp);
    if (e == nullptr) return clamp(value);
    const ClassInfo* info = class_info(cisp_class(cisp));
    const i32 first_try = clamp(value);
    // every rejection moves the value below a pair, so count + 1 rounds visit every candidate
    for (int round = 0; round <= e->count; ++round) {
        value = clamp(value);
        const i32 last = e->pairs[e->count - 1].value;
        i32 candidate = last < high ? last : high;
        int k = 0;
        while (k < e->count && e->pairs[k].value < value) ++k;
        // The pair below is taken only while the pair at k lies above the low limit. If that pair
        // equals the limit, stepping down would leave the range, so the candidate stays at the
        // upper end.
        if (k < e->count && k > 0 && e->pairs[k].value > low) {
            candidate = e->pairs[k - 1].value;
        } else if (mask && k == 0) {
            candidate = last;
        }
        // In mask mode the high limit is the set of permitted bits, and a candidate sharing none
        // of them is refused.
        bool rejected = mask && (static_cast<u32>(candidate) & static_cast<u32>(high)) == 0;
        if (!rejected && info != nullptr && info->limits != nullptr) {
            // The class can veto a candidate by answering with two zero bytes. A null answer is no
            // veto.
            const u8* allowed = static_cast<const u8*>(info->limits(cisp, static_cast<u8>(candidate)));
            rejected = allowed != nullptr && allowed[0] == 0 && allowed[1] == 0;
        }
        if (!rejected) return candidate;
        if (candidate >= value) break;  // no progress: nothing acceptable below
        value = candidate;
    }
    return first_try;
}

// Returns true when a corrected value was written. A failed read yields type 0, so the pointer
// test decides whether there is anything to clip.
bool pa_clip_to_limits(CISP cisp, u8 run_effects, u8 source, u8 connection) {
    ParamValue v;
    const u8 type = get_parameter_value(cisp, &v);
    if (PA_Get_Value_Pointer(cisp) == nullptr) return false;
    switch (type) {
        case PT_BIT:
        case PT_EDGE:
            if (run_effects != 0) run_effects_rule(cisp, source, connection);
            return false;
        case PT_U8: {
            // A bit field packs several fields into one number, so comparing it with limits means
            // nothing; it is left alone and its effects are not run.
            if (isBitField(cisp)) return false;
            // Remembers the enumeration write, since clip_integer reports only its own: a 4
            // replaced by 3 within limits 0 to 10 still has to return true.
            bool changed = false;
            if (param_enum(cisp) != nullptr && !is_value_enumerated(cisp, v.byte)) {
                const i32 nearest = ui_change_enum_val(cisp, v.byte, 0, source);
                if (nearest != v.byte) {
                    pa_write_uint8_conn(cisp, static_cast<u8>(nearest), source, 1, connection);
                    changed = true;
                }
            }
            // judged on the value read at the start
            return clip_integer(cisp, type, v.byte, run_effects, source, connection) || changed;
        }
        case PT_I16:
            if (isBitField(cisp)) return false;
            return clip_integer(cisp, type, v.i16v, run_effects, source, connection);
        case PT_TIME32: return clip_integer(cisp, type, v.i32v, run_effects, source, connection);
        case PT_F32:
        case PT_F32_STATUS: {
            ParamValue lo, hi;
            get_parameter_ll(cisp, &lo);
            get_parameter_ul(cisp, &hi);
            const f32 target = v.f32v > hi.f32v ? hi.f32v : (v.f32v < lo.f32v ? lo.f32v : v.f32v);
            // A NaN compares with nothing, so it is never clipped: no change, not a rewrite.
            if (target == v.f32v || (std::isnan(target) && std::isnan(v.f32v))) {
                if (run_effects != 0) run_effects_rule(cisp, source, connection);
                return false;
            }
            if (type == PT_F32) {
                pa_write_float32_conn(cisp, source, 1, connection, target);
            } else {
                // The status byte read with the value is written back, so clipping alters only the
                // number.
                pa_write_f32_s_conn(cisp, target, v.status, source, 1, connection);
            }
            return true;
        }
        default: return false;  // 6, 7 and 8 are never clipped
    }
}
