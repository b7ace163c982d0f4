// Validation against limits and enumerations, the store step and the typed writers.
#include <cmath>

#include "base/be.h"
#include "param/enums.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"
#include "resolved_param.h"

using param_detail::Param;

namespace {

// Stores bytes (already big-endian) at the value's address: NV values through the commit seam.
u8 store_bytes(const Param& p, const u8* bytes, u8 length, u8 source, u8 run_effects, u8 connection) {
    // Without an address nothing is stored, no effects run and the answer is 0.
    u8* dest = param_detail::value_pointer(p);
    if (dest == nullptr) return 0;
    u8 result = 0;
    if (p.at.desc->is_nv()) {
        result = nv_commit(dest, bytes, length, source);
    } else {
        for (u8 k = 0; k < length; ++k) dest[k] = bytes[k];
    }
    // The effects run after the bytes are in place, so they see the new value; when they run,
    // their answer replaces that of the commit.
    return run_effects != 0 ? param_detail::run_effects(p, source, connection) : result;
}

u8 store_u8(const Param& p, u8 value, u8 source, u8 run_effects, u8 connection) {
    return store_bytes(p, &value, 1, source, run_effects, connection);
}

// The value is converted in a local buffer first, so store_bytes gets it whole and an NV value
// goes out in one commit.
template <typename T>
u8 store_be_value(const Param& p, T value, u8 source, u8 run_effects, u8 connection) {
    u8 b[sizeof(T)];
    store_be<T>(b, value);
    return store_bytes(p, b, sizeof(T), source, run_effects, connection);
}

// Bytes 0 to 3 hold the big-endian float and byte 4 the status; both travel in one store_bytes
// call, so an NV commit covers them together.
u8 store_f32_s(const Param& p, f32 value, u8 status, u8 source, u8 run_effects, u8 connection) {
    u8 b[5];
    store_be<f32>(b, value);
    b[4] = status;
    return store_bytes(p, b, 5, source, run_effects, connection);
}

// Range rule of byte and int16 parameters: bit field, bit mask (low == high) or plain range.
bool small_integer_ok(const Param& p, i32 value, i32 low, i32 high, u32 unsigned_value) {
    if (param_detail::is_bit_field(p)) {
        // For a bit field the high limit is a width in bits: 3 allows 0 to 7. The bound of 31
        // keeps the shift within 32 bits.
        if (high <= 0 || high > 31) return false;
        return unsigned_value <= (1u << high) - 1u;
    }
    // One bit shared with the mask is enough: with both limits 6, the values 4 and 5 pass while 1
    // and 0 fail.
    if (low == high) return (unsigned_value & static_cast<u32>(high)) != 0;
    return low <= value && value <= high;
}

bool in_limits(const Param& p, const ParamValue& v, u8 type) {
    ParamValue low, high;
    param_detail::load_limit(p, false, &low);
    param_detail::load_limit(p, true, &high);
    switch (type) {
        case PT_BIT: return v.byte == 0 || v.byte == 1;
        case PT_U8: return small_integer_ok(p, v.byte, low.byte, high.byte, v.byte);
        // The u16 cast stops sign extension: -1 reaches the bit rules as 65535, not as 32 set
        // bits.
        case PT_I16: return small_integer_ok(p, v.i16v, low.i16v, high.i16v, static_cast<u16>(v.i16v));
        case PT_TIME32:
        case PT_I32: return low.i32v <= v.i32v && v.i32v <= high.i32v;
        case PT_F32:
        // Written as negated comparisons, this lets a NaN value through, so callers test for NaN
        // themselves.
        case PT_F32_STATUS: return !(v.f32v > high.f32v) && !(v.f32v < low.f32v);
        default: return true;
    }
}

}  // namespace

namespace param_detail {

// Checks the type, then the limits, then membership in the enumeration where the type uses one.
// Types that in_limits has no rule for, such as PT_CISP and PT_EDGE, depend on the enumeration
// alone.
bool is_valid(const Param& p, const ParamValue& value) {
    const u8 type = p.at.desc->type();
    if (type >= PARAM_TYPE_COUNT) return false;
    if (!in_limits(p, value, type)) return false;
    if (type == PT_TIME32 || type == PT_F32 || type == PT_F32_STATUS) return true;
    const EnumDescriptor* e = enum_of(p);
    // An enumeration of fewer than two members does not restrict an int16 or int32, which the
    // limits have already judged; for the byte types a single member still counts.
    if ((type == PT_I16 || type == PT_I32) && (e == nullptr || e->count < 2)) return true;
    if (e == nullptr) return true;
    i32 member = value.byte;
    if (type == PT_I16) member = value.i16v;
    if (type == PT_I32 || type == PT_CISP) member = value.i32v;
    // Only bit 0 carries an edge value, so a byte of 3 is looked up as member 1.
    if (type == PT_EDGE) member = value.byte & 1;
    return is_value_enumerated(p, member);
}

// Stores a value already in the parameter's own type. With no_check 0 it tests limits but not
// enumerations; pa_write_value passes 1 once is_valid has done both.
u32 write_value(const Param& p, const ParamValue& value, u8 source, u8 run_effects, u8 no_check, u8 connection) {
    const u8* stored = value_pointer(p);
    if (stored == nullptr) return WRITE_INVALID;
    const u8 type = p.at.desc->type();
    const bool checked = no_check == 0;
    u8 answer = 0;
    switch (type) {
        case PT_BIT: {
            // The number format serves as the bit's position, and the stored byte is read first so
            // its other bits survive. With format 3 the mask is 8: setting turns 0x41 into 0x49,
            // clearing turns it back.
            const u8 mask = static_cast<u8>(1u << p.at.desc->number_format());
            const u8 b = value.byte != 0 ? static_cast<u8>(*stored | mask) : static_cast<u8>(*stored & ~mask);
            answer = store_u8(p, b, source, run_effects, connection);
            break;
        }
        case PT_EDGE: {
            // Bit 0 takes the value; the upper seven bits stay as stored.
            const u8 b = value.byte != 0 ? static_cast<u8>(*stored | 1u) : static_cast<u8>(*stored & ~1u);
            answer = store_u8(p, b, source, run_effects, connection);
            break;
        }
        case PT_U8:
        case PT_I16:
        case PT_TIME32:
        case PT_I32:
            if (checked && !in_limits(p, value, type)) return WRITE_INVALID;
            if (type == PT_U8) answer = store_u8(p, value.byte, source, run_effects, connection);
            if (type == PT_I16) answer = store_be_value<i16>(p, value.i16v, source, run_effects, connection);
            if (type == PT_TIME32 || type == PT_I32)
                answer = store_be_value<i32>(p, value.i32v, source, run_effects, connection);
            break;
        case PT_F32:
        case PT_F32_STATUS:
            // NaN fails both comparisons, so it is never stored
            if (checked && !(in_limits(p, value, type) && !std::isnan(value.f32v))) return WRITE_INVALID;
            if (type == PT_F32) {
                answer = store_be_value<f32>(p, value.f32v, source, run_effects, connection);
            } else {
                // A write by value resets the status byte to 0; pa_write_f32_s_conn stores a
                // status of the caller's choice.
                answer = store_f32_s(p, value.f32v, 0, source, run_effects, connection);
            }
            break;
        // A CISP is stored as a 32-bit integer without a limit check, even when checks are on.
        case PT_CISP: answer = store_be_value<i32>(p, value.i32v, source, run_effects, connection); break;
        default: return WRITE_INVALID;
    }
    return run_effects != 0 ? write_status_of_effect(answer) : WRITE_OK;
}

}  // namespace param_detail

bool isValid(CISP cisp, const ParamValue& value, u8 /*source*/) {
    Param p;
    // resolve fills p, so it must come first; a cisp that does not resolve counts as invalid.
    return param_detail::resolve(cisp, &p) && param_detail::is_valid(p, value);
}

bool write_param_value_conn(CISP cisp, const ParamValue& value, u8 source, u8 run_effects, u8 no_check, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) &&
           param_detail::write_value(p, value, source, run_effects, no_check, connection) == WRITE_OK;
}

// Like the typed writers below, this tests neither alterability, type nor limits: the caller must
// pick the writer that matches the parameter's size. A cisp that does not resolve answers 0 and
// stores nothing.
u8 pa_write_uint8_conn(CISP cisp, u8 value, u8 source, u8 run_effects, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) ? store_u8(p, value, source, run_effects, connection) : 0;
}

u8 pa_write_int16_conn(CISP cisp, i16 value, u8 source, u8 run_effects, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) ? store_be_value<i16>(p, value, source, run_effects, connection) : 0;
}

u8 pa_write_int32_conn(CISP cisp, i32 value, u8 source, u8 run_effects, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) ? store_be_value<i32>(p, value, source, run_effects, connection) : 0;
}

// Writes four bytes only, so on a PT_F32_STATUS parameter the status byte behind the float keeps
// its value.
u8 pa_write_float32_conn(CISP cisp, u8 source, u8 run_effects, u8 connection, f32 value) {
    Param p;
    return param_detail::resolve(cisp, &p) ? store_be_value<f32>(p, value, source, run_effects, connection) : 0;
}

u8 pa_write_f32_s_conn(CISP cisp, f32 value, u8 status, u8 source, u8 run_effects, u8 connection) {
    Param p;
    return param_detail::resolve(cisp, &p) ? store_f32_s(p, value, status, source, run_effects, connection) : 0;
}
