/*
 * Serves the stores by area and byte offset, and parameters by their address instead of a register
 * number. Reads append registers to the Pdu; writes take big-endian words from the request. The
 * area functions check permissions themselves, while the parameter functions check accessibility
 * per parameter and pass the connection on to the setters. An error ends the request at once, and
 * parameters written before it stay written.
 */
#include "private_functions.h"

#include <algorithm>

#include "access/connection.h"
#include "access/rights.h"
#include "access/security_services.h"
#include "base/be.h"
#include "instrument/instrument.h"
#include "nvmem/graphical_wiring.h"
#include "nvmem/nv_map.h"
#include "nvmem/security_area.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "slave/modbus_tab.h"
#include "text_views.h"

namespace {

constexpr u16 kAreaWiring1 = 0xC1;
constexpr u16 kAreaWiring2 = 0xC4;
constexpr u16 kAreaSecurity = 0xD0;
constexpr u16 kAreaWiringErase1 = 61710;
constexpr u16 kAreaWiringErase2 = 62475;
constexpr u16 kSecurityApplyOffset = 0xFFFF;
constexpr u8 kStatusSecurityReloaded = 6;
constexpr u8 kPermissionEditOwnPassword = 2;
constexpr u8 kPermissionEditAccess = 9;

bool is_wiring(u16 area) { return area == kAreaWiring1 || area == kAreaWiring2; }

bool is_short_type(u8 type) { return type == PT_BIT || type == PT_U8 || type == PT_I16 || type == PT_EDGE; }

// The register that function 104 gives for an 8- or 16-bit parameter: the per-connection values
// first, then the high word of its raw image.
u16 short_value(SlaveContext& ctx, CISP cisp) {
    u16 v = mbreg::kNotAvailable;
    get_scaled_integer_pa_value(cisp, ctx.regs.connection, &v);  // per-connection values
    const u16 low = static_cast<u16>(cisp & 0xFFFF);
    // Only these four parameters answer with the connection's scaled value; the others give the
    // high word of their image, which is 0x8000 when the value is withheld.
    if (cisp_class(cisp) == 0xE8 && (low == 0x0305 || low == 0x030D || low == 0x030E || low == 0x0314)) return v;
    u32 image = 0x80008000u;
    if (!mbslave::value_withheld(cisp)) mbslave::raw_image(cisp, &image);
    return static_cast<u16>(image >> 16);
}

}  // namespace

MbStatus mbslave::read_area(SlaveContext& ctx, Pdu& pdu, u16 area, u16 start, u16 count) {
    const u16 n = std::min(count, MB_MAX_REGISTERS);
    if (area == kAreaSecurity && !require_permission(ctx.regs.connection, kPermissionEditAccess)) {
        return MB_ILLEGAL_FUNCTION;
    }
    if (!is_wiring(area) && area != kAreaSecurity) return MB_ILLEGAL_ADDRESS;
    // The offset counts bytes and is 32 bits wide, so a read passing 0xFFFE goes on to 0x10000
    // instead of wrapping to the start of the store.
    for (u32 i = 0, offset = start; i < n; ++i, offset += 2) {
        const u8* p = nullptr;
        if (is_wiring(area)) {
            p = sysReadGraphicalWiring(offset);
        } else if (offset + 2 <= kSecuritySize) {
            p = sysReadSecurity(offset);
        }
        // A security offset beyond the store leaves p null as well. Registers already appended do
        // not matter, because the exception reply is built over them.
        if (p == nullptr) return MB_ILLEGAL_ADDRESS;
        pdu.put_register(load_be<u16>(p));
    }
    return MB_OK;
}

MbStatus readRegisterViaCisp(SlaveContext& ctx, Pdu& pdu, u16 high, u16 low, u16 count) {
    const u16 n = std::min(count, MB_MAX_REGISTERS);
    u16 done = 0;
    while (done < n) {
        const CISP cisp = (static_cast<u32>(high) << 16) | low;
        if (!is_cisp_accessible(cisp)) return MB_ILLEGAL_VALUE;
        // An invalid address keeps the image 0x80008000 and reads as two registers of 0x8000, so a
        // gap in the numbering does not end the read.
        const u8 type = PA_InvalidParameter(cisp) ? PARAM_TYPE_NONE : PA_Get_Type(cisp);
        if (type == PT_STRING) {
            const u16 length = mbslave::text_length(cisp);
            for (u16 k = 0; k < length && done < n; ++k, ++done)
                pdu.put_register(get_string_pa_value(ctx.regs, cisp, k));
        } else {
            u32 image = 0x80008000u;
            if (is_short_type(type)) {
                // A short value still fills two registers: 0x1234 is sent as 0x1234, 0x0000.
                image = (static_cast<u32>(short_value(ctx, cisp)) << 16);
            } else if (type != PARAM_TYPE_NONE && !mbslave::value_withheld(cisp)) {
                mbslave::raw_image(cisp, &image);
            }
            pdu.put_register(static_cast<u16>(image >> 16));
            // The count may cut a value in two: three registers over two 32-bit parameters give
            // high, low, high.
            if (++done < n) {
                pdu.put_register(static_cast<u16>(image));
                ++done;
            }
        }
        low = static_cast<u16>(low + 1);  // next parameter; a carry runs into the subclass byte
    }
    return MB_OK;
}

MbStatus mbslave::write_area(SlaveContext& ctx, u16 area, u16 offset, u16 count, const u8* data) {
    const u8 c = ctx.regs.connection;
    const u32 length = 2u * count;
    // Each wiring write or erase needs both the full configuration permission and configuration
    // mode, checked before clone mode is set. The two erase areas ignore offset, count and data.
    if (is_wiring(area) || area == kAreaWiringErase1 || area == kAreaWiringErase2) {
        if (!require_permission(c, PERMISSION_FULL_CONFIGURATION) || !inConfigMode()) return MB_ILLEGAL_FUNCTION;
        instrument_set_clone_mode();
        if (!is_wiring(area)) return sysWriteGraphicalWiring(nullptr, 0, 0, 1) == 0 ? MB_OK : MB_DEVICE_FAILURE;
        // Added in 32 bits: offset 0xFFFE plus 4 bytes gives 0x10002 and is refused, where a
        // 16-bit sum would wrap to 2.
        if (static_cast<u32>(offset) + length > kWiringRegionSize) return MB_ILLEGAL_ADDRESS;
        return sysWriteGraphicalWiring(data, offset, length, 0) == 0 ? MB_OK : MB_DEVICE_FAILURE;
    }
    if (area != kAreaSecurity) return MB_OK;
    const bool any_text = require_permission(c, kPermissionEditAccess);
    // Words written earlier are only staged; this command puts them into force and is not stored
    // itself. The test for count comes before the data bytes are looked at.
    if (offset == kSecurityApplyOffset && count >= 1 && data[0] == 0xC0 && data[1] == 0x01) {
        if (!any_text) return MB_ILLEGAL_FUNCTION;
        // The staged table replaces every user's rights: only a complete, consistent one.
        if (!staged_security_valid()) return MB_ILLEGAL_VALUE;
        apply_new_security_from_nvram(0);
        // Sessions opened under the old table must end, as their rights may no longer match the
        // new one.
        connectionLogOutEverybody(kStatusSecurityReloaded);
        return MB_OK;
    }
    // The next start loads the staged data: without Edit Access Permissions only one's own
    // password change may be left there.
    if (!any_text && !(require_permission(c, kPermissionEditOwnPassword) &&
                       may_stage_own_password(connectionGetLoggedInUser(c, USER_SESSION), offset, data, length))) {
        return MB_ILLEGAL_FUNCTION;
    }
    return sysWriteSecurity(data, offset, length, 0) == 0 ? MB_OK : MB_ILLEGAL_ADDRESS;
}

MbStatus writeRegisterViaCisp(SlaveContext& ctx, u16 high, u16 low, u16 count, const u8* data) {
    // Values are consumed in the layout that readRegisterViaCisp produces: two registers for a
    // number, one per character for a text.
    const u16 n = std::min(count, MB_MAX_REGISTERS);
    const u8 c = ctx.regs.connection;
    u16 done = 0;
    const auto value_at = [data](u16 i) { return load_be<u16>(data + 2 * i); };
    // The request's values are stored under one hold of the parameter database: a text is written
    // a character at a time, and the engine, which takes the database between any two blocks,
    // must never find one half-written (its start and configuration cycles clear the login entries).
    ParamDbLock database;
    while (done < n) {
        const CISP cisp = (static_cast<u32>(high) << 16) | low;
        if (!is_cisp_accessible(cisp)) return MB_ILLEGAL_VALUE;
        if (PA_InvalidParameter(cisp)) return MB_ILLEGAL_ADDRESS;
        const u8 type = PA_Get_Type(cisp);
        MbStatus st = MB_OK;
        if (is_short_type(type)) {
            // The value is in the first register of the pair; the second is skipped unread.
            st = set_ieee_pa_value(ctx.regs, cisp, 0, value_at(done));
            done = static_cast<u16>(std::min<u32>(done + 2u, n));
        } else if (type == PT_STRING) {
            const u16 length = mbslave::text_length(cisp);
            for (u16 k = 0; k < length && done < n && st == MB_OK; ++k, ++done) {
                // Marks the final character of the text or of the request, whichever comes first:
                // five values for a 16-character text set it at k = 4.
                const bool last = k + 1 == length || done + 1 == n;
                st = set_string_pa_value(cisp, k, value_at(done), last, c);
            }
        } else if (mbslave::is_32bit_type(type)) {
            // Both halves come in this request: no latch is needed between them.
            if (done + 1 < n)
                st = mbslave::write_raw_image(cisp, (static_cast<u32>(value_at(done)) << 16) | value_at(done + 1), c);
            // Capped at n, so a pair cut off by the count ends the loop. A lone first half is not
            // stored.
            done = static_cast<u16>(std::min<u32>(done + 2u, n));
        } else {
            return MB_ILLEGAL_FUNCTION;
        }
        if (st != MB_OK) return st;
        low = static_cast<u16>(low + 1);
    }
    return MB_OK;
}
