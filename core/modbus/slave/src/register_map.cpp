// Which view of which parameter a register number gives, for reads and writes.
#include "slave/register_map.h"

#include "param/param_access.h"
#include "slave/identity.h"
#include "slave/modbus_tab.h"
#include "slave/value_cache.h"
#include "text_views.h"

namespace {

bool in(u16 r, u16 first, u16 last) { return r >= first && r <= last; }

// The entry of the text region register, with the character offset; for the batch texts the
// entry is the one containing the request's first register.
int text_entry(u16 start, u16 r, u16* offset) {
    const int e = locate_param_in_modbus_tab(in(r, mbreg::kBatchTextFirst, mbreg::kBatchTextLast) ? start : r);
    if (e >= 0) *offset = static_cast<u16>(r - modbus_tab[e].reg);
    return e;
}

u16 raw_parameter_register(u16 r) { return static_cast<u16>((r - mbreg::kRawFirst) / 2); }

// A pair of registers is one value only when nothing comes between them: any other register
// empties a latch that waits for its second half.
void drop_stale_latches(RegisterContext& ctx, u16 r, MbLatchKind first, MbLatchKind last) {
    for (int k = first; k <= last; ++k) {
        MbLatch& l = ctx.latch[k];
        if (l.reg != 0 && r != l.reg + 1) l.reg = 0;
    }
}

// The view entry of r: its own, or for the second register of a 32-bit pair the one just below.
// An 8- or 16-bit value takes one register; the next one is free or another parameter's.
int view_entry(u16 r) {
    const int e = locate_param_in_modbus_tab(r);
    if (e >= 0 && modbus_tab[e].reg == r) return e;
    if ((r & 1) == 0) return -1;
    const int below = locate_param_in_modbus_tab(static_cast<u16>(r - 1));
    if (below < 0 || modbus_tab[below].reg != r - 1 || !mbslave::is_32bit_type(PA_Get_Type(modbus_tab[below].cisp))) {
        return -1;
    }
    return below;
}

// What a register names: its region, the entry of the map and the parameter.
struct Target {
    enum Region { Nothing, Numeric, Text, View, Raw } region = Nothing;
    bool cached = false;  // the parameter's register lies in the cached region
    int entry = -1;
    CISP cisp = CISP_NONE;
    u16 offset = 0;  // character of a text
};

// One classification for reads and writes. A register the map does not hold names Nothing (it
// reads 0x8000 and writes nothing); the second character of a text opening a request is refused.
MbStatus locate_register(u16 start, u16 index, Target* t) {
    const u16 r = static_cast<u16>(start + index);
    if (in(r, 1, mbreg::kNumericLast)) {
        t->entry = locate_param_in_modbus_tab(r);
        t->region = Target::Numeric;
        t->cached = in(r, mbreg::kCachedFirst, mbreg::kCachedLast);
    } else if (in(r, mbreg::kTextFirst, mbreg::kBatchTextLast)) {
        t->entry = text_entry(start, r, &t->offset);
        if (t->entry >= 0 && t->offset != 0 && index == 0) return MB_ILLEGAL_ADDRESS;
        t->region = Target::Text;
    } else if (in(r, mbreg::kViewFirst, mbreg::kViewLast)) {
        t->entry = view_entry(r);
        t->region = Target::View;
    } else if (in(r, mbreg::kRawFirst, mbreg::kRawLast)) {
        const u16 n = raw_parameter_register(r);
        t->entry = locate_param_in_modbus_tab(n);
        if (t->entry >= 0 && modbus_tab[t->entry].reg != n) t->entry = -1;
        t->region = Target::Raw;
        t->cached = in(n, mbreg::kCachedFirst, mbreg::kCachedLast);
    }
    if (t->entry < 0) {
        t->region = Target::Nothing;
        return MB_OK;
    }
    t->cisp = get_cisp_in_modbus_tab(t->entry);
    return MB_OK;
}

}  // namespace

MbStatus readRegister(RegisterContext& ctx, u16 start, u16 index, u16 count, u16* value) {
    (void)count;
    const u16 r = static_cast<u16>(start + index);
    *value = mbreg::kNotAvailable;
    drop_stale_latches(ctx, r, LATCH_RAW_READ, LATCH_VIEW_READ);
    if (mbslave::identity_value(r, value)) return MB_OK;
    Target t;
    if (const MbStatus status = locate_register(start, index, &t); status != MB_OK || t.region == Target::Nothing) {
        return status;
    }
    // A map entry without a parameter: an uncached number or a text refuses it, the others read 0x8000.
    if (t.cisp == CISP_NONE) {
        return (t.region == Target::Numeric && !t.cached) || t.region == Target::Text ? MB_ILLEGAL_VALUE : MB_OK;
    }
    switch (t.region) {
        case Target::Numeric:
            if (!t.cached) return get_scaled_integer_pa_value(t.cisp, ctx.connection, value);
            if (ctx.cache != nullptr) *value = ctx.cache->get_scaled_integer_cached_value(t.entry);
            return MB_OK;
        case Target::Text: *value = get_string_pa_value(ctx, t.cisp, t.offset); return MB_OK;
        case Target::View: *value = get_pa_value(ctx, t.cisp, r); return MB_OK;
        case Target::Raw:
            if (!t.cached) {
                *value = get_ieee_pa_value(ctx, t.cisp, r);
            } else if (ctx.cache != nullptr) {
                *value = ctx.cache->get_ieee_cached_value(ctx.latch[LATCH_CACHED_RAW_READ], t.entry, r);
            }
            return MB_OK;
        case Target::Nothing: break;
    }
    return MB_OK;
}

MbStatus writeRegister(RegisterContext& ctx, u16 start, u16 index, u16 count, u16 value) {
    const u16 r = static_cast<u16>(start + index);
    drop_stale_latches(ctx, r, LATCH_RAW_WRITE, LATCH_VIEW_WRITE);
    u16 ignored = 0;
    if (mbslave::identity_value(r, &ignored)) return MB_ILLEGAL_FUNCTION;
    Target t;
    if (const MbStatus status = locate_register(start, index, &t); status != MB_OK || t.region == Target::Nothing) {
        return status;
    }
    if (t.cisp == CISP_NONE) return MB_ILLEGAL_VALUE;
    switch (t.region) {
        case Target::Numeric: return set_scaled_integer_pa_value(t.cisp, value, ctx.connection);
        case Target::Text: {
            ctx.stringCISP = t.cisp;
            const u16 length = mbslave::text_length(t.cisp);
            if (t.offset >= length) return MB_OK;
            const bool last = t.offset + 1 == length || index + 1 == count;
            return set_string_pa_value(t.cisp, t.offset, value, last, ctx.connection);
        }
        case Target::View: return set_pa_value(ctx, t.cisp, r, value);
        case Target::Raw: return set_ieee_pa_value(ctx, t.cisp, r, value);
        case Target::Nothing: break;
    }
    return MB_OK;
}
