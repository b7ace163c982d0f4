// Texts (one character per register) and the unscaled views (registers 59904-60927).
#include <cstring>

#include "access/security_services.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "slave/modbus_tab.h"
#include "slave/register_map.h"
#include "text_views.h"

// Serves texts one character per register, and parameters in an unscaled view whose layout depends
// on the type. Text reads go through a copy kept in the request context, while text writes go to
// the parameter one character at a time. In the view, narrow types use a single register, and the
// types accepted here are split over an even and an odd one, joined by latches separate from those
// of the raw images. View writes end in write_param, directly or through write_raw_image.
bool mbslave::is_32bit_type(u8 type) {
    return type == PT_TIME32 || type == PT_F32 || type == PT_F32_STATUS || type == PT_I32 || type == PT_CISP;
}

u16 get_string_pa_value(RegisterContext& ctx, CISP cisp, u16 offset) {
    const u16 length = mbslave::text_length(cisp);
    if (length == 0 || offset >= length || mbslave::value_withheld(cisp)) return mbreg::kNotAvailable;
    if (ctx.text_cisp != cisp || offset == 0) {
        // One copy per text and request, so its characters come from one value.
        ctx.text.fill(char16be{});
        get_ParameterDBSem();
        const u8* p = PA_Get_Value_Pointer(cisp);
        // Each character takes two bytes. The copy is cut to the buffer's size, and a null pointer
        // leaves the zeros just filled in.
        if (p != nullptr) std::memcpy(ctx.text.data(), p, std::min<std::size_t>(length, ctx.text.size()) * 2);
        release_ParameterDBSem();
        ctx.text_cisp = cisp;
    }
    return offset < ctx.text.size() ? static_cast<u16>(ctx.text[offset]) : mbreg::kNotAvailable;
}

MbStatus set_string_pa_value(CISP cisp, u16 offset, u16 value, bool last, u8 connection) {
    if (PA_Get_Type(cisp) != PT_STRING) return MB_OK;
    get_ParameterDBSem();
    // The old text must be recorded before its first character is replaced, and the audit record
    // waits for the last one. For a one-character write, both happen in this call.
    if (offset == 0) setAuditTrailOldValue(cisp);
    const u32 status = pa_write_unicode_char(value, PT_STRING, cisp, WS_COMMS, static_cast<u8>(offset), connection);
    if (status == WRITE_OK && last) generateAuditTrail(cisp, connection);
    release_ParameterDBSem();
    return mbslave::status_of_write(status);
}

u16 get_pa_value(RegisterContext& ctx, CISP cisp, u16 reg) {
    MbLatch& latch = ctx.latch[LATCH_VIEW_READ];
    const u8 type = PA_Get_Type(cisp);
    if (!mbslave::is_32bit_type(type)) {
        u32 image = 0;
        if (mbslave::value_withheld(cisp) || !mbslave::raw_image(cisp, &image)) return mbreg::kNotAvailable;
        // raw_image puts narrow values in the high word, so an even and an odd register give the
        // same result.
        return static_cast<u16>(image >> 16);
    }
    if ((reg & 1) != 0) {
        if (!latch.take_pair(reg)) return mbreg::kNotAvailable;
        // Returns the half the even register did not send: an i32 of 0x00012345 gives 0x2345 there
        // and 0x0001 here.
        return type == PT_F32 ? static_cast<u16>(latch.value) : static_cast<u16>(latch.value >> 16);
    }
    u32 image = 0x80008000u;
    // The result can be ignored because a failed raw_image leaves the preset mark in both halves.
    if (!mbslave::value_withheld(cisp)) mbslave::raw_image(cisp, &image);
    latch.hold(reg, image);
    // Floats come high word first, the other 32-bit types low word first.
    return type == PT_F32 ? static_cast<u16>(image >> 16) : static_cast<u16>(image);
}

MbStatus set_pa_value(RegisterContext& ctx, CISP cisp, u16 reg, u16 value) {
    if (PA_InvalidParameter(cisp)) return MB_OK;
    const u8 type = PA_Get_Type(cisp);
    ParamValue rec;
    if (!mbslave::is_32bit_type(type)) {
        if (type == PT_BIT || type == PT_U8 || type == PT_EDGE) {
            rec.byte = static_cast<u8>(value);
            return mbslave::status_of_write(mbslave::write_param(cisp, rec, type, ctx.connection));
        }
        rec.i16v = static_cast<i16>(value);
        return mbslave::status_of_write(mbslave::write_param(cisp, rec, PT_I16, ctx.connection));
    }
    u32 image = 0;
    // The first half of a pair is only stored in the latch and answered MB_OK; the parameter
    // changes once the pair is complete.
    if (!ctx.latch[LATCH_VIEW_WRITE].write_word(reg, value, &image)) return MB_OK;
    return mbslave::write_raw_image(cisp, image, ctx.connection);
}
