// Conversion and store of one wire, dispatched on the normalised type pair.
#include "wiring/wire_transfer.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "base/be.h"
#include "model/data_types.h"
#include "model/registry.h"
#include "param/enums.h"
#include "param/rules.h"
#include "param/seams.h"
#include "param/write.h"
#include "wiring/wire_table.h"

namespace {

// Copies wire values from source to destination, converting between their types.
// wiring::copy_wires_into walks a block's run of records and hands each to copy_wire, which reads
// the source into this struct, picks the conversion by the destination nibble of the type pair and
// stores the result. A conversion either brings a value within the destination's limits or skips
// the store. The destination is compared before and after, and a change may run its effects rule.
struct Source {
    u8 type;
    u8 bit;     // bit and edge sources: the input bit
    i32 v;      // integer sources
    f32 f;      // every numeric source as a float
    u8 status;  // float-with-status sources
};

Source read_source(const WireRecord& r) {
    Source s{static_cast<u8>(r.type_pair & 0x0F), 0, 0, 0.0f, 0};
    switch (s.type) {
        case PT_BIT:
        case PT_EDGE:
            s.bit = static_cast<u8>((r.src[0] >> (r.bits >> 4)) & 1u);
            s.v = s.bit;
            break;
        case PT_U8: s.v = r.src[0]; break;
        case PT_I16: s.v = load_be<i16>(r.src); break;
        case PT_TIME32:
        case PT_I32: s.v = load_be<i32>(r.src); break;
        // Float sources return early and leave v at 0, so integer destinations must take their
        // value through float_to_int.
        case PT_F32: s.f = load_be<f32>(r.src); return s;
        case PT_F32_STATUS:
            s.f = load_be<f32>(r.src);
            s.status = r.src[4];
            return s;
        default: break;
    }
    s.f = static_cast<f32>(s.v);
    return s;
}

// The input of bit and edge destinations.
u8 input_bit(const Source& s) {
    // A byte counts as set when it is not zero, a signed integer only when positive, so -1 gives
    // 0. Floats count from 0.5, and a NaN gives 0 because the comparison fails.
    switch (s.type) {
        case PT_BIT:
        case PT_EDGE: return s.bit;
        case PT_U8: return s.v != 0 ? 1 : 0;
        case PT_I16:
        case PT_I32: return s.v > 0 ? 1 : 0;
        default: return s.f >= 0.5f ? 1 : 0;
    }
}

bool is_float(const Source& s) { return s.type == PT_F32 || s.type == PT_F32_STATUS; }

void store(const WireRecord& r, const u8* bytes, u8 length) {
    if (r.dst_nv) {
        nv_commit(r.dst, bytes, length, WS_WIRE);
    } else {
        std::memcpy(r.dst, bytes, length);
    }
}
void store_u8(const WireRecord& r, u8 v) { store(r, &v, 1); }
void store_i16(const WireRecord& r, i16 v) {
    u8 b[2];
    store_be<i16>(b, v);
    store(r, b, 2);
}
void store_i32(const WireRecord& r, i32 v) {
    u8 b[4];
    store_be<i32>(b, v);
    store(r, b, 4);
}

bool enum_member(const WireRecord& r, i32 v) { return find_enum_pair(r.enumeration, v, false) >= 0; }
// A width of 3 gives 7; widths from 31 up give 0x7FFFFFFF, which also keeps the shift count in
// range.
u32 field_mask(i32 n) { return n <= 0 ? 0u : (n >= 31 ? 0x7FFFFFFFu : (1u << n) - 1u); }

// A float brought into [lo_bound, hi_bound]; false (skip) when it lies outside and the destination
// is enumerated or a bit field, or when it is not a number.
bool float_to_int(f32 f, f32 lo_bound, f32 hi_bound, i32 low, i32 high, bool strict, i32* v) {
    // NaN must be caught first: it fails both comparisons below and would reach the rounding.
    if (std::isnan(f)) return false;
    // Outside the bounds the destination's own limit is taken, not the bound: 300.0 into a byte
    // with high limit 100 gives 100.
    if (f > hi_bound) {
        if (strict) return false;
        *v = high;
    } else if (f < lo_bound) {
        if (strict) return false;
        *v = low;
    } else {
        *v = ui_round_to_nearest_int(f);
    }
    return true;
}

void to_bit(const WireRecord& r, const Source& s) {
    if (s.type == PT_TIME32) return;
    // Only the wired bit changes: for bit 5 the mask is 0x20, and an old byte 0x01 becomes 0x21.
    const u8 mask = static_cast<u8>(1u << (r.bits & 0x07));
    const u8 old = r.dst[0];
    store_u8(r, input_bit(s) != 0 ? static_cast<u8>(old | mask) : static_cast<u8>(old & ~mask));
}

void to_u8(const WireRecord& r, const Source& s) {
    const i32 low = r.low[0];
    const i32 high = r.high[0];
    const bool enumerated = r.enumeration != nullptr;
    i32 v = s.v;
    if (s.type == PT_TIME32) return;
    // Wider integers also take the float path, so that a value outside 0 to 255 is limited or
    // skipped there and is not cut to its low byte.
    if (s.type == PT_I16 || s.type == PT_I32 || is_float(s)) {
        if (!float_to_int(s.f, 0.0f, 255.0f, low, high, enumerated || !r.not_bit_field, &v)) return;
    }
    if (enumerated) {
        // With equal limits the test is for a shared bit: when both are 4, the value 6 is stored
        // and 3 is skipped.
        if (low == high) {
            if ((v & high) == 0) return;
        } else if (v < low || v > high || (r.sparse && !enum_member(r, v))) {
            return;
        }
        store_u8(r, static_cast<u8>(v));
    } else if (!r.not_bit_field) {
        // For a bit field the high limit is its width in bits. Width 3 gives mask 7, so old byte
        // 0xAA and value 5 make 0xAD, and a value of 9 is skipped.
        const u32 mask = field_mask(high);
        if (static_cast<u32>(v) > mask) return;
        store_u8(r, static_cast<u8>((r.dst[0] & ~mask) | static_cast<u32>(v)));
    } else {
        store_u8(r, static_cast<u8>(v < low ? low : (v > high ? high : v)));
    }
}

void to_i16(const WireRecord& r, const Source& s) {
    const i32 low = load_be<i16>(r.low);
    const i32 high = load_be<i16>(r.high);
    const bool enumerated = r.enumeration != nullptr;
    i32 v = s.v;
    if (s.type == PT_TIME32) return;
    if (is_float(s)) {
        if (!float_to_int(s.f, -32768.0f, 32767.0f, low, high, enumerated || !r.not_bit_field, &v)) return;
    } else {
        // Integers are brought into 16 bits before the other tests, so 40000 goes on as 32767.
        v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
    }
    if (enumerated) {
        if (v < low || v > high || (r.sparse && !enum_member(r, v))) return;
        store_i16(r, static_cast<i16>(v));
    } else if (!r.not_bit_field) {
        // A field of all 16 bits takes the value whole, negative ones included; narrower fields
        // skip negatives.
        if (high == 16) {
            store_i16(r, static_cast<i16>(v));
            return;
        }
        const u32 mask = field_mask(high);
        if (v < 0 || static_cast<u32>(v) > mask) return;
        const u32 old = static_cast<u16>(load_be<i16>(r.dst));
        store_i16(r, static_cast<i16>(static_cast<u16>((old & ~mask) | static_cast<u32>(v))));
    } else {
        store_i16(r, static_cast<i16>(v < low ? low : (v > high ? high : v)));
    }
}

void to_time(const WireRecord& r, const Source& s) {
    if (!is_float(s) || std::isnan(s.f)) return;
    const i32 low = load_be<i32>(r.low);
    const i32 high = load_be<i32>(r.high);
    i32 ms;
    if (s.f > 4294967.5f) {
        ms = high;
    } else if (s.f < 0.0f) {
        ms = low;
    } else {
        // Seconds become whole milliseconds, with the fraction cut off: 1.2345 gives 1234.
        const f64 scaled = std::trunc(static_cast<f64>(s.f) * 1000.0);
        // Converting a double beyond the i32 range is undefined, so 3000000 s (3000000000 ms) is
        // first held at the i32 maximum and then limited to high.
        ms = scaled >= 2147483647.0 ? std::numeric_limits<i32>::max() : static_cast<i32>(scaled);
        ms = ms < low ? low : (ms > high ? high : ms);
    }
    store_i32(r, ms);
}

// Time values are held in milliseconds and leave as seconds: 1500 gives 1.5.
f32 as_float(const Source& s) { return s.type == PT_TIME32 ? static_cast<f32>(s.v / 1000.0) : s.f; }

void to_f32(const WireRecord& r, const Source& s) {
    const f32 low = load_be<f32>(r.low);
    const f32 high = load_be<f32>(r.high);
    f32 f = as_float(s);
    if (f < low) f = low;
    if (f > high) f = high;
    u8 b[4];
    store_be<f32>(b, f);
    store(r, b, 4);
}

void to_f32_status(const WireRecord& r, const Source& s) {
    const f32 low = load_be<f32>(r.low);
    const f32 high = load_be<f32>(r.high);
    f32 f = as_float(s);
    constexpr u8 kStatusError = 7;
    // Only a source that has a status itself passes it on; other sources start as good. Limiting
    // the value below replaces either with the error status.
    u8 status = r.type_pair == 0x55 ? s.status : 0;
    if (std::isnan(f)) {
        // not a value: never reported as good
        if (status == 0) status = kStatusError;
    } else if (f < low) {
        f = low;
        status = kStatusError;
    } else if (f > high) {
        f = high;
        status = kStatusError;
    }
    // Value and status go out in one store, so an NV destination gets both in a single commit.
    u8 b[5];
    store_be<f32>(b, f);
    b[4] = status;
    store(r, b, 5);
}

void to_i32(const WireRecord& r, const Source& s) {
    const i32 low = load_be<i32>(r.low);
    const i32 high = load_be<i32>(r.high);
    const bool enumerated = r.enumeration != nullptr;
    i32 v = s.v;
    if (s.type == PT_TIME32) return;
    // The bounds are the largest f32 values that still fit an i32. Integer sources skip this path,
    // as an f32 cannot hold each i32 exactly.
    if (is_float(s) && !float_to_int(s.f, -2147483520.0f, 2147483520.0f, low, high, enumerated, &v)) return;
    if (enumerated) {
        if (v < low || v > high || (r.sparse && !enum_member(r, v))) return;
        store_i32(r, v);
    } else {
        store_i32(r, v < low ? low : (v > high ? high : v));
    }
}

void to_edge(const WireRecord& r, const Source& s) {
    const u8 b = input_bit(s);
    const u8 o = r.dst[0];
    // Bit 0 of the destination is the held output and bit 1 the last input, so 3 means both are
    // set.
    const u8 held = o & 1u;
    const bool last_input = (o & 2u) != 0;
    u8 next;
    // All types but 4 set the output on a rising input. Once the output is cleared elsewhere while
    // the input stays high (byte 2), type 0 sets it again at the next copy, but 1, 2 and 3 wait
    // for a new rise. Type 3 keeps the output when the input falls (3 becomes 1), whereas 0, 1, 2
    // and 4 clear it. Type 4 never sets it, only keeps it while the input is high.
    switch (r.bits & 0x0F) {
        case 0: next = b != 0 ? 3 : (last_input ? 0 : held); break;
        case 1: next = (b != 0 && last_input) ? static_cast<u8>(2 | held) : static_cast<u8>(3 * b); break;
        case 2: next = (b != (last_input ? 1 : 0)) ? static_cast<u8>(3 * b) : static_cast<u8>((b << 1) | held); break;
        case 3: next = (b != 0 && !last_input) ? 3 : static_cast<u8>((b << 1) | held); break;
        case 4: next = b == 0 ? 0 : static_cast<u8>(2 | held); break;
        default: return;
    }
    store_u8(r, next);
}

void convert_and_store(const WireRecord& r) {
    const Source s = read_source(r);
    if (s.type == PT_STRING || s.type == PT_CISP || s.type >= PARAM_TYPE_COUNT) return;
    switch (r.type_pair >> 4) {
        case PT_BIT: to_bit(r, s); break;
        case PT_U8: to_u8(r, s); break;
        case PT_I16: to_i16(r, s); break;
        case PT_TIME32: to_time(r, s); break;
        case PT_F32: to_f32(r, s); break;
        case PT_F32_STATUS: to_f32_status(r, s); break;
        case PT_I32: to_i32(r, s); break;
        case PT_EDGE:
            if (s.type != PT_TIME32) to_edge(r, s);
            break;
        default: break;
    }
}

// The part of the destination that the Effects comparison looks at, by its type.
u32 compared_value(const WireRecord& r) {
    // The real destination type counts here, not the normalised pair. A change of the status byte
    // alone, of an edge's last input or of a neighbouring bit is not seen as a change.
    switch (r.dst_type) {
        case PT_BIT: return (r.dst[0] >> (r.bits & 0x07)) & 1u;
        case PT_U8: return r.dst[0];
        case PT_I16: return load_be<u16>(r.dst);
        case PT_TIME32:
        case PT_F32:
        case PT_F32_STATUS:
        case PT_I32: return load_be<u32>(r.dst);
        case PT_EDGE: return r.dst[0] & 1u;
        default: return 0;
    }
}

}  // namespace

void wiring::copy_wire(const WireRecord& r, bool cfg) {
    if (r.dst == nullptr) return;
    if (!cfg && !r.writable_in_oper) return;
    // This must be read before the conversion, which overwrites the destination.
    const u32 before = compared_value(r);
    convert_and_store(r);
    // In configuration mode a changed value runs the effects rule whether or not the record asks
    // for it; otherwise effects_when_wired decides.
    if ((cfg || r.effects_when_wired) && r.dst_type != PT_STRING && r.dst_type != PT_CISP &&
        compared_value(r) != before) {
        run_effects_rule(r.dst_cisp, WS_WIRE, CONN_INTERNAL);
    }
}

void wiring::copy_wires_into(u16 node) {
    const u16 first = first_wire_of(node);
    if (first == NO_WIRE) return;
    const bool cfg = inConfigMode();
    // first_wire_of gives NO_WIRE for a node out of range, so the index is valid here.
    const BlockKey key = inst_tab[node];
    for (u16 k = first; k < WIRE_SLOTS; ++k) {
        const WireRecord& r = wire_record(k);
        // The run ends at the first unresolved record or at the first wire into another block.
        if (r.dst == nullptr || cisp_block_key(r.dst_cisp) != key) break;
        wiring::copy_wire(r, cfg);
    }
}
