// Which view of which parameter a register number gives, for reads and writes.
#include "slave/register_map.h"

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

// The view entry of r: its own, or for the second register of a pair the one just below.
int view_entry(u16 r) {
    int e = locate_param_in_modbus_tab(r);
    if ((e < 0 || modbus_tab[e].reg != r) && (r & 1) != 0) e = locate_param_in_modbus_tab(static_cast<u16>(r - 1));
    if (e < 0 || (modbus_tab[e].reg != r && modbus_tab[e].reg != r - 1)) return -1;
    return e;
}

}  // namespace

MbStatus readRegister(RegisterContext& ctx, u16 start, u16 index, u16 count, u16* value) {
    (void)count;
    const u16 r = static_cast<u16>(start + index);
    *value = mbreg::kNotAvailable;
    drop_stale_latches(ctx, r, LATCH_RAW_READ, LATCH_VIEW_READ);
    if (mb_identity_value(r, value)) return MB_OK;
    if (in(r, 1, mbreg::kNumericLast)) {
        const int e = locate_param_in_modbus_tab(r);
        if (e < 0) return MB_OK;
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (in(r, mbreg::kCachedFirst, mbreg::kCachedLast)) {
            if (cisp != CISP_NONE && ctx.cache != nullptr) *value = ctx.cache->get_scaled_integer_cached_value(e);
            return MB_OK;
        }
        if (cisp == CISP_NONE) return MB_ILLEGAL_VALUE;
        return get_scaled_integer_pa_value(cisp, ctx.connection, value);
    }
    if (in(r, mbreg::kTextFirst, mbreg::kBatchTextLast)) {
        u16 offset = 0;
        const int e = text_entry(start, r, &offset);
        if (e < 0) return MB_OK;
        if (offset != 0 && index == 0) return MB_ILLEGAL_ADDRESS;
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (cisp == CISP_NONE) return MB_ILLEGAL_VALUE;
        *value = mb_read_text_char(ctx, cisp, offset);
        return MB_OK;
    }
    if (in(r, mbreg::kViewFirst, mbreg::kViewLast)) {
        const int e = view_entry(r);
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (cisp != CISP_NONE) *value = mb_read_view(ctx, cisp, r);
        return MB_OK;
    }
    if (in(r, mbreg::kRawFirst, mbreg::kRawLast)) {
        const u16 n = raw_parameter_register(r);
        const int e = locate_param_in_modbus_tab(n);
        if (e < 0 || modbus_tab[e].reg != n) return MB_OK;
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (cisp == CISP_NONE) return MB_OK;
        if (in(n, mbreg::kCachedFirst, mbreg::kCachedLast)) {
            if (ctx.cache != nullptr) *value = ctx.cache->get_ieee_cached_value(ctx.latch[LATCH_CACHED_RAW_READ], e, r);
            return MB_OK;
        }
        *value = get_ieee_pa_value(ctx, cisp, r);
    }
    return MB_OK;
}

MbStatus writeRegister(RegisterContext& ctx, u16 start, u16 index, u16 count, u16 value) {
    const u16 r = static_cast<u16>(start + index);
    drop_stale_latches(ctx, r, LATCH_RAW_WRITE, LATCH_VIEW_WRITE);
    u16 ignored = 0;
    if (mb_identity_value(r, &ignored)) return MB_ILLEGAL_FUNCTION;
    if (in(r, 1, mbreg::kNumericLast)) {
        const int e = locate_param_in_modbus_tab(r);
        if (e < 0) return MB_OK;
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (cisp == CISP_NONE) return MB_ILLEGAL_VALUE;
        return set_scaled_integer_pa_value(cisp, value, ctx.connection);
    }
    if (in(r, mbreg::kTextFirst, mbreg::kBatchTextLast)) {
        u16 offset = 0;
        const int e = text_entry(start, r, &offset);
        if (e < 0) return MB_OK;
        if (offset != 0 && index == 0) return MB_ILLEGAL_ADDRESS;
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (cisp == CISP_NONE) return MB_ILLEGAL_VALUE;
        ctx.string_cisp = cisp;
        const u16 length = mb_text_length(cisp);
        if (offset >= length) return MB_OK;
        const bool last = offset + 1 == length || index + 1 == count;
        return mb_write_text_char(cisp, offset, value, last, ctx.connection);
    }
    if (in(r, mbreg::kViewFirst, mbreg::kViewLast)) {
        const int e = view_entry(r);
        if (e < 0) return MB_OK;
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (cisp == CISP_NONE) return MB_ILLEGAL_VALUE;
        return mb_write_view(ctx, cisp, r, value);
    }
    if (in(r, mbreg::kRawFirst, mbreg::kRawLast)) {
        const u16 n = raw_parameter_register(r);
        const int e = locate_param_in_modbus_tab(n);
        if (e < 0 || modbus_tab[e].reg != n) return MB_OK;
        const CISP cisp = get_cisp_in_modbus_tab(e);
        if (cisp == CISP_NONE) return MB_ILLEGAL_VALUE;
        return set_ieee_pa_value(ctx, cisp, r, value);
    }
    return MB_OK;
}
