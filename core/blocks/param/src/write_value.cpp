// pa_write_value: alterability, conversion, validation, store.
#include <cmath>

#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"

namespace {
constexpr i32 kTimeLowLimitRule = 100;  // ms: a 0 written below this low limit becomes the limit
}

u32 pa_write_value(const ParamValue& value, u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection) {
    const u8 type = PA_Get_Type(cisp);
    if (!isAlterable(cisp, velk_ui_access_level(), source, connection)) return WRITE_NOT_ALTERABLE;
    ParamValue converted;
    const u32 status = pa_convert_value(value, source_type, type, &converted);
    if (status != WRITE_OK) return status;
    if (type == PT_TIME32 && converted.i32v == 0) {
        ParamValue low;
        low.i32v = kTimeLowLimitRule;
        get_parameter_ll(cisp, &low);
        if (low.i32v < kTimeLowLimitRule) converted.i32v = low.i32v;
    }
    if ((type == PT_F32 || type == PT_F32_STATUS) && std::isnan(converted.f32v)) return WRITE_INVALID;
    if (no_check == 0 && !isValid(cisp, converted, source)) return WRITE_INVALID;
    if (!write_param_value_conn(cisp, converted, source, 1, 0, connection)) return WRITE_INVALID;
    return WRITE_OK;
}

u32 pa_write_float(u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection, f32 value) {
    ParamValue v;
    v.f32v = value;
    return pa_write_value(v, source_type, cisp, source, no_check, connection);
}

u32 pa_write_long(i32 value, u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection) {
    ParamValue v;
    v.i32v = value;
    v.i16v = static_cast<i16>(value);
    v.byte = static_cast<u8>(value);
    return pa_write_value(v, source_type, cisp, source, no_check, connection);
}
