// Conversion of a written value to the parameter's data type.
#include <cmath>
#include <limits>

#include "param/write.h"

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The sum is formed in double because
// in float 0.49999997 + 0.5 would round up to 1.0 and give 1 instead of 0. NaN gives 0.
i32 ui_round_to_nearest_int(f32 value) {
    if (std::isnan(value)) return 0;
    const f64 r = value < 0.0f ? std::ceil(static_cast<f64>(value) - 0.5) : std::floor(static_cast<f64>(value) + 0.5);
    // Casting an out-of-range double to an integer is undefined, so both ends saturate before the
    // cast.
    if (r >= 2147483648.0) return std::numeric_limits<i32>::max();
    if (r < -2147483648.0) return std::numeric_limits<i32>::min();
    return static_cast<i32>(r);
}

namespace {

// Longest time the signed field can hold, 2147483647 ms or about 24.8 days.
constexpr i32 kMaxTimeMs = std::numeric_limits<i32>::max();

// The source value as one signed integer (byte, bit, int16, int32 sources).
i32 integer_of(const ParamValue& in, u8 source_type) {
    switch (source_type) {
        case PT_I16: return in.i16v;
        case PT_I32:
        case PT_CISP:
        case PT_TIME32: return in.i32v;
        // Only bit 0 of an edge byte carries its state.
        case PT_EDGE: return in.byte & 1;
        default: return in.byte;
    }
}

// Range-checks the integer against the destination and writes to out only when it returns
// WRITE_OK.
u32 from_integer(i32 v, u8 source_type, u8 dest, ParamValue* out) {
    const bool byte_source =
        source_type == PT_U8 || source_type == PT_BIT || source_type == PT_EDGE || source_type >= PARAM_TYPE_COUNT;
    switch (dest) {
        case PT_BIT:
        case PT_EDGE:
            // A bit read from a parameter keeps its position in the byte, so bit 3 arrives as 8.
            // The 0-or-1 test below would refuse it, hence bits and edges pass through unchanged.
            if (source_type == PT_BIT || source_type == PT_EDGE) {
                out->byte = static_cast<u8>(v);
                return WRITE_OK;
            }
            if (v != 0 && v != 1) return WRITE_OUT_OF_RANGE;
            out->byte = static_cast<u8>(v);
            return WRITE_OK;
        case PT_U8:
            if (v < 0 || v > 255) return WRITE_OUT_OF_RANGE;
            out->byte = static_cast<u8>(v);
            return WRITE_OK;
        case PT_I16:
            if (v < -32768 || v > 32767) return WRITE_OUT_OF_RANGE;
            out->i16v = static_cast<i16>(v);
            return WRITE_OK;
        case PT_TIME32:
            if (byte_source) return WRITE_TYPE_MISMATCH;
            // An int16 source counts whole seconds, so 90 becomes 90000 ms. The largest, 32767,
            // gives 32767000, which fits. Wider sources are taken as milliseconds already.
            if (source_type == PT_I16) {
                out->i32v = v * 1000;
                return WRITE_OK;
            }
            if (v < 0) return WRITE_OUT_OF_RANGE;
            out->i32v = v;
            return WRITE_OK;
        case PT_F32:
        case PT_F32_STATUS:
            out->f32v = static_cast<f32>(v);
            // An integer carries no status, so the record gets 0 rather than a leftover byte.
            out->status = 0;
            return WRITE_OK;
        case PT_I32:
        case PT_CISP: out->i32v = v; return WRITE_OK;
        default: return WRITE_TYPE_MISMATCH;
    }
}

// Whole seconds of a millisecond count, (ms + 500) / 1000 truncated toward zero.
i32 ms_to_seconds(i32 ms) { return static_cast<i32>((static_cast<i64>(ms) + 500) / 1000); }

u32 from_time(i32 ms, u8 dest, ParamValue* out) {
    switch (dest) {
        case PT_U8: {
            // (ms + 500) / 1000 truncates toward zero, so -999 ms..0 give 0; below that the byte
            // cannot hold the result.
            const i32 seconds = ms_to_seconds(ms);
            // The upper test is on milliseconds: 255499 still rounds to 255, while 255500 would
            // round to 256 and not fit.
            if (ms >= 255500 || seconds < 0) return WRITE_OUT_OF_RANGE;
            out->byte = static_cast<u8>(seconds);
            return WRITE_OK;
        }
        case PT_I16: {
            const i32 seconds = ms_to_seconds(ms);
            if (ms >= 32767500 || seconds < -32768) return WRITE_OUT_OF_RANGE;
            out->i16v = static_cast<i16>(seconds);
            return WRITE_OK;
        }
        case PT_TIME32:
        // These destinations receive the raw milliseconds; the byte, int16 and float destinations
        // receive seconds.
        case PT_I32:
        case PT_CISP: out->i32v = ms; return WRITE_OK;
        case PT_F32:
        case PT_F32_STATUS:
            out->f32v = static_cast<f32>(ms / 1000.0);
            out->status = 0;
            return WRITE_OK;
        default: return WRITE_TYPE_MISMATCH;
    }
}

// The range tests are written as negated conditions so that NaN, which fails every comparison, is
// refused. The plain float destinations accept it unchanged.
u32 from_float(f32 f, u8 status, u8 dest, ParamValue* out) {
    switch (dest) {
        case PT_BIT:
        case PT_EDGE:
            if (!(f > -0.5f && f < 1.5f)) return WRITE_OUT_OF_RANGE;
            out->byte = f >= 0.5f ? 1 : 0;
            return WRITE_OK;
        case PT_U8:
            // The lower bound is 0 itself, so -0.2 is refused although it would round to 0. At the
            // top, 255.4 is accepted and stored as 255.
            if (!(f >= 0.0f && f < 255.5f)) return WRITE_OUT_OF_RANGE;
            out->byte = static_cast<u8>(ui_round_to_nearest_int(f));
            return WRITE_OK;
        case PT_I16:
            // The bounds are exclusive because halves round away from zero: 32767.5 would become
            // 32768.
            if (!(f > -32768.5f && f < 32767.5f)) return WRITE_OUT_OF_RANGE;
            out->i16v = static_cast<i16>(ui_round_to_nearest_int(f));
            return WRITE_OK;
        case PT_TIME32: {
            // The float is in seconds. Up to 4294967.295 s is accepted, but 3000000 s exceeds the
            // signed field and is stored as kMaxTimeMs. In range, the added half millisecond makes
            // the truncating cast round: 1.5 s gives 1500.5, then 1500.
            if (!(f >= 0.0f && static_cast<f64>(f) <= 4294967.295)) return WRITE_OUT_OF_RANGE;
            // the field is signed: counts beyond its range saturate rather than wrap negative
            const f64 ms = (static_cast<f64>(f) + 0.0005) * 1000.0;
            out->i32v = ms >= static_cast<f64>(kMaxTimeMs) ? kMaxTimeMs : static_cast<i32>(ms);
            return WRITE_OK;
        }
        case PT_F32: out->f32v = f; return WRITE_OK;
        case PT_F32_STATUS:
            out->f32v = f;
            out->status = status;
            return WRITE_OK;
        case PT_I32:
        case PT_CISP:
            // Compared in double: as a float, 2147483647 rounds up to 2^31, which does not fit.
            if (!(static_cast<f64>(f) >= -2147483648.0 && static_cast<f64>(f) <= 2147483647.0)) {
                return WRITE_OUT_OF_RANGE;
            }
            out->i32v = ui_round_to_nearest_int(f);
            return WRITE_OK;
        default: return WRITE_TYPE_MISMATCH;
    }
}

}  // namespace

// Dispatches on the source type. The source fields are passed on by value, so out may be the same
// record as in, and out stays untouched unless the result is WRITE_OK. A source type outside the
// known ones is read as a byte.
u32 param::convert_value(const ParamValue& in, u8 source_type, u8 dest_type, ParamValue* out) {
    if (source_type == PT_STRING || dest_type == PT_STRING || dest_type >= PARAM_TYPE_COUNT) {
        return WRITE_TYPE_MISMATCH;
    }
    switch (source_type) {
        case PT_TIME32:
            if (dest_type == PT_BIT || dest_type == PT_EDGE) return WRITE_TYPE_MISMATCH;
            return from_time(in.i32v, dest_type, out);
        case PT_F32: return from_float(in.f32v, 0, dest_type, out);
        case PT_F32_STATUS: return from_float(in.f32v, in.status, dest_type, out);
        default: return from_integer(integer_of(in, source_type), source_type, dest_type, out);
    }
}
