// Validation against limits and enumerations, the store step and the typed writers.
#include <cmath>

#include "base/be.h"
#include "param/enums.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"

namespace {

// Stores bytes (already big-endian) at the value's address: NV values through the commit seam.
u8 store_bytes(CISP cisp, const u8* bytes, u8 length, u8 source, u8 run_effects, u8 connection) {
    u8* dest = PA_Get_Value_Pointer(cisp);
    if (dest == nullptr) return 0;
    u8 result = 0;
    if (isNVol(cisp)) {
        result = nv_commit(dest, bytes, length, source);
    } else {
        for (u8 k = 0; k < length; ++k) dest[k] = bytes[k];
    }
    return run_effects != 0 ? run_effects_rule(cisp, source, connection) : result;
}

struct Limits {
    ParamValue low;
    ParamValue high;
};

Limits limits_of(CISP cisp) {
    Limits l;
    get_parameter_ll(cisp, &l.low);
    get_parameter_ul(cisp, &l.high);
    return l;
}

// Range rule of byte and int16 parameters: bit field, bit mask (low == high) or plain range.
bool small_integer_ok(CISP cisp, i32 value, i32 low, i32 high, u32 unsigned_value) {
    if (isBitField(cisp)) {
        if (high <= 0 || high > 31) return false;
        return unsigned_value <= (1u << high) - 1u;
    }
    if (low == high) return (unsigned_value & static_cast<u32>(high)) != 0;
    return low <= value && value <= high;
}

bool in_limits(CISP cisp, const ParamValue& v, u8 type) {
    const Limits l = limits_of(cisp);
    switch (type) {
        case PT_BIT: return v.byte == 0 || v.byte == 1;
        case PT_U8: return small_integer_ok(cisp, v.byte, l.low.byte, l.high.byte, v.byte);
        case PT_I16: return small_integer_ok(cisp, v.i16v, l.low.i16v, l.high.i16v, static_cast<u16>(v.i16v));
        case PT_TIME32:
        case PT_I32: return l.low.i32v <= v.i32v && v.i32v <= l.high.i32v;
        case PT_F32:
        case PT_F32_STATUS: return !(v.f32v > l.high.f32v) && !(v.f32v < l.low.f32v);
        default: return true;
    }
}

}  // namespace

bool isValid(CISP cisp, const ParamValue& value, u8 /*source*/) {
    const u8 type = PA_Get_Type(cisp);
    if (type >= PARAM_TYPE_COUNT) return false;
    if (!in_limits(cisp, value, type)) return false;
    if (type == PT_TIME32 || type == PT_F32 || type == PT_F32_STATUS) return true;
    if ((type == PT_I16 || type == PT_I32) && ui_get_num_enums(cisp) < 2) return true;
    if (param_enum(cisp) == nullptr) return true;
    i32 member = value.byte;
    if (type == PT_I16) member = value.i16v;
    if (type == PT_I32 || type == PT_CISP) member = value.i32v;
    if (type == PT_EDGE) member = value.byte & 1;
    return is_value_enumerated(cisp, member);
}

bool write_param_value_conn(CISP cisp, const ParamValue& value, u8 source, u8 run_effects, u8 no_check, u8 connection) {
    const u8* stored = PA_Get_Value_Pointer(cisp);
    if (stored == nullptr) return false;
    const u8 type = PA_Get_Type(cisp);
    const bool checked = no_check == 0;
    switch (type) {
        case PT_BIT: {
            const u8 mask = static_cast<u8>(1u << Get_Number_Format(cisp));
            const u8 b = value.byte != 0 ? static_cast<u8>(*stored | mask) : static_cast<u8>(*stored & ~mask);
            pa_write_uint8_conn(cisp, b, source, run_effects, connection);
            return true;
        }
        case PT_EDGE: {
            const u8 b = value.byte != 0 ? static_cast<u8>(*stored | 1u) : static_cast<u8>(*stored & ~1u);
            pa_write_uint8_conn(cisp, b, source, run_effects, connection);
            return true;
        }
        case PT_U8:
        case PT_I16:
        case PT_TIME32:
        case PT_I32:
            if (checked && !in_limits(cisp, value, type)) return false;
            if (type == PT_U8) pa_write_uint8_conn(cisp, value.byte, source, run_effects, connection);
            if (type == PT_I16) pa_write_int16_conn(cisp, value.i16v, source, run_effects, connection);
            if (type == PT_TIME32 || type == PT_I32)
                pa_write_int32_conn(cisp, value.i32v, source, run_effects, connection);
            return true;
        case PT_F32:
        case PT_F32_STATUS:
            // NaN fails both comparisons, so it is never stored
            if (checked && !(in_limits(cisp, value, type) && !std::isnan(value.f32v))) return false;
            if (type == PT_F32) {
                pa_write_float32_conn(cisp, source, run_effects, connection, value.f32v);
            } else {
                pa_write_f32_s_conn(cisp, value.f32v, 0, source, run_effects, connection);
            }
            return true;
        case PT_CISP: pa_write_int32_conn(cisp, value.i32v, source, run_effects, connection); return true;
        default: return false;
    }
}

u8 pa_write_uint8_conn(CISP cisp, u8 value, u8 source, u8 run_effects, u8 connection) {
    return store_bytes(cisp, &value, 1, source, run_effects, connection);
}

u8 pa_write_int16_conn(CISP cisp, i16 value, u8 source, u8 run_effects, u8 connection) {
    u8 b[2];
    store_be<i16>(b, value);
    return store_bytes(cisp, b, 2, source, run_effects, connection);
}

u8 pa_write_int32_conn(CISP cisp, i32 value, u8 source, u8 run_effects, u8 connection) {
    u8 b[4];
    store_be<i32>(b, value);
    return store_bytes(cisp, b, 4, source, run_effects, connection);
}

u8 pa_write_float32_conn(CISP cisp, u8 source, u8 run_effects, u8 connection, f32 value) {
    u8 b[4];
    store_be<f32>(b, value);
    return store_bytes(cisp, b, 4, source, run_effects, connection);
}

u8 pa_write_f32_s_conn(CISP cisp, f32 value, u8 status, u8 source, u8 run_effects, u8 connection) {
    u8 b[5];
    store_be<f32>(b, value);
    b[4] = status;
    return store_bytes(cisp, b, 5, source, run_effects, connection);
}
