// pa_write_value: alterability, conversion, validation, store.
#include <cmath>

#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"
#include "resolved_param.h"

namespace {
constexpr i32 kTimeLowLimitRule = 100;  // ms: a 0 written below this low limit becomes the limit
}

// The address is resolved once and the limits checked once: by the validation when it runs, else
// by the store.
u32 pa_write_value(const ParamValue& value, u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection) {
    param_detail::Param p;
    // A cisp that does not resolve gets the same answer as a parameter that may not be changed.
    if (!param_detail::resolve(cisp, &p) ||
        !param_detail::is_alterable(p, velk_ui_access_level(), source, connection)) {
        return WRITE_NOT_ALTERABLE;
    }
    const u8 type = p.at.desc->type();
    ParamValue converted;
    // Converting first means every later check compares in the parameter's own type.
    const u32 status = param::convert_value(value, source_type, type, &converted);
    if (status != WRITE_OK) return status;
    if (type == PT_TIME32 && converted.i32v == 0) {
        ParamValue low;
        low.i32v = kTimeLowLimitRule;
        param_detail::load_limit(p, false, &low);
        // With a low limit of 50 a written 0 becomes 50; with a low limit of 250 it stays 0 and is
        // left to the range check.
        if (low.i32v < kTimeLowLimitRule) converted.i32v = low.i32v;
    }
    // Needed even with no_check set, because the limit comparisons let NaN pass.
    if ((type == PT_F32 || type == PT_F32_STATUS) && std::isnan(converted.f32v)) return WRITE_INVALID;
    const bool validated = no_check == 0;
    if (validated && !param_detail::is_valid(p, converted)) return WRITE_INVALID;
    // The flag is turned round: after validation the store skips its check, while a caller's
    // no_check makes write_value test the limits and leaves out only the enumeration. Effects are
    // requested in both cases.
    return param_detail::write_value(p, converted, source, 1, validated ? 1 : 0, connection);
}

u32 pa_write_float(u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection, f32 value) {
    ParamValue v;
    v.f32v = value;
    return pa_write_value(v, source_type, cisp, source, no_check, connection);
}

u32 pa_write_long(i32 value, u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection) {
    ParamValue v;
    v.i32v = value;
    // The narrower members keep the low bits: 300 gives i16v 300 and byte 44.
    v.i16v = static_cast<i16>(value);
    v.byte = static_cast<u8>(value);
    return pa_write_value(v, source_type, cisp, source, no_check, connection);
}
