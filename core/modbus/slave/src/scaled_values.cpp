// Scaled 16-bit views of parameters (registers 1-24575 outside the cache) and the raw 32-bit
// images (registers 61440-65519 and the functions that address parameters directly).
#include <bit>

#include "access/connection.h"
#include "access/security_services.h"
#include "format/display_format.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "slave/modbus_tab.h"
#include "slave/net_settings.h"
#include "slave/register_map.h"
#include "text_views.h"

namespace {

// Converts between parameter values and Modbus registers in two forms: a single 16-bit number,
// scaled by display decimals or time format, and a 32-bit image spread over two registers. Reads
// copy the value under the database lock and convert it afterwards. Writes fill a ParamValue, name
// the type it was filled as and go through write_param, whose status is then translated for the
// master. The image functions keep the other half in the request context's latches, so a read has
// to ask for the even register before its odd partner.
constexpr u8 kClassInstrument = 0xE8;
constexpr u16 kParamSecurityStatus = 0x0305;
constexpr u16 kParamSigningStatus = 0x030D;
constexpr u16 kParamFailedLogins = 0x030E;
constexpr u16 kParamPasswordExpires = 0x0314;
constexpr u8 kMaxDecimals = 6;
constexpr i32 kMsPerSecond = 1000;
constexpr i32 kMsPerMinute = 60 * 1000;
constexpr i32 kMsPerHour = 3600 * 1000;
constexpr u32 kMinutesLimit = 35792;  // minutes whose milliseconds fit in 31 bits
constexpr u32 kHoursLimit = 597;

f32 pow10(u8 decimals) {
    static constexpr f32 kFactors[] = {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f, 100000.0f, 1000000.0f};
    // Decimals above 6 use the factor for 6, which keeps the index inside the table.
    return kFactors[decimals > kMaxDecimals ? kMaxDecimals : decimals];
}

u8 decimals_of(CISP cisp) {
    u8 d = 0;
    PA_Get_Display_Format(cisp, &d, nullptr, nullptr);
    return d;
}

// Values that belong to the asking connection rather than to the parameter database.
bool per_connection_value(CISP cisp, u8 connection, u16* value) {
    // The switch compares the low 16 bits alone, so the class has to be checked first. False
    // leaves *value untouched and sends the caller on to the database.
    if (cisp_class(cisp) != kClassInstrument) return false;
    const u16 user = connectionGetUser(connection, USER_SESSION);
    switch (static_cast<u16>(cisp & 0xFFFF)) {
        case kParamSecurityStatus: *value = connectionGetSecurityStatus(connection, 0); return true;
        case kParamSigningStatus: *value = connectionGetSecurityStatus(connection, 1); return true;
        case kParamFailedLogins: *value = getUserFailedLogins(user); return true;
        case kParamPasswordExpires: *value = static_cast<u16>(getPasswordExpires(user)); return true;
        default: return false;
    }
}

// The returned type tells the caller which member of rec was filled. The lock covers just the
// copy, not the conversion that follows.
u8 read_value(CISP cisp, ParamValue* rec) {
    get_ParameterDBSem();
    const u8 type = get_parameter_value(cisp, rec);
    release_ParameterDBSem();
    return type;
}

}  // namespace

WriteStatus mbslave::write_param(CISP cisp, const ParamValue& rec, u8 source_type, u8 connection) {
    get_ParameterDBSem();
    // The old value must be recorded before the write replaces it. Holding the lock to the end
    // keeps old value, write and audit record together; a write that fails generates no record.
    setAuditTrailOldValue(cisp);
    const auto status = static_cast<WriteStatus>(pa_write_value(rec, source_type, cisp, WS_COMMS, 0, connection));
    if (status == WRITE_OK) generateAuditTrail(cisp, connection);
    release_ParameterDBSem();
    return status;
}

bool mbslave::value_withheld(CISP cisp) { return PA_Get_Conf_Type(cisp) == 3; }

// Each path answers MB_OK; a value that cannot be shown is reported through *value, which is
// preset to kNotAvailable for that reason.
MbStatus get_scaled_integer_pa_value(CISP cisp, u8 connection, u16* value) {
    *value = mbreg::kNotAvailable;
    if (PA_InvalidParameter(cisp)) return MB_OK;
    if (per_connection_value(cisp, connection, value)) return MB_OK;
    if (mbslave::value_withheld(cisp)) return MB_OK;
    ParamValue rec;
    i64 v = 0;
    switch (read_value(cisp, &rec)) {
        case PT_BIT:
        case PT_U8: v = rec.byte; break;
        case PT_EDGE: v = rec.byte & 1; break;
        case PT_I16: v = rec.i16v; break;
        case PT_I32:
        case PT_CISP: v = rec.i32v; break;
        case PT_F32:
        // 12.34 with 2 decimals reads as 1234. 400.0 with 2 decimals becomes 40000, which the
        // range check at the end leaves as not available.
        case PT_F32_STATUS: v = ui_round_to_nearest_int(rec.f32v * pow10(decimals_of(cisp))); break;
        case PT_TIME32:
            // The division drops the remainder: 90000 ms reads as 90 in format 1, 1 in format 2
            // and 0 in format 3.
            switch (network_get_modbus_time_format()) {
                case 1: v = rec.i32v / kMsPerSecond; break;
                case 2: v = rec.i32v / kMsPerMinute; break;
                case 3: v = rec.i32v / kMsPerHour; break;
                default: v = rec.i32v; break;
            }
            break;
        default: return MB_OK;
    }
    // -32768 is excluded because its 16-bit form, 0x8000, is the not-available mark. The
    // comparison is made in 64 bits, before anything is cut off.
    if (v >= -32767 && v <= 32767) *value = static_cast<u16>(static_cast<i16>(v));
    return MB_OK;
}

MbStatus set_scaled_integer_pa_value(CISP cisp, u16 value, u8 connection) {
    if (PA_InvalidParameter(cisp)) return MB_OK;
    const u8 type = PA_Get_Type(cisp);
    // Floats and the default case use this signed form, where 0xFFFF is -1; times use the unsigned
    // register, where it is 65535.
    const i16 sv = static_cast<i16>(value);
    ParamValue rec;
    u8 source = type;
    switch (type) {
        case PT_BIT:
        case PT_U8:
        case PT_EDGE: rec.byte = static_cast<u8>(value); break;
        case PT_F32:
        // Reverses the scaling of the read: 1234 with 2 decimals is written as 12.34.
        case PT_F32_STATUS: rec.f32v = static_cast<f32>(sv) / pow10(decimals_of(cisp)); break;
        case PT_TIME32: {
            const u32 count = value;
            switch (network_get_modbus_time_format()) {
                case 1: rec.i32v = static_cast<i32>(count) * kMsPerSecond; break;
                case 2:
                    // 35791 minutes are 2147460000 ms and still fit an i32; 35792 would be
                    // 2147520000 and overflow. Seconds need no check, as 65535 of them are only
                    // 65535000 ms.
                    if (count >= kMinutesLimit) return MB_OUT_OF_RANGE;
                    rec.i32v = static_cast<i32>(count) * kMsPerMinute;
                    break;
                case 3:
                    // 596 hours are 2145600000 ms; 597 would pass the i32 maximum of 2147483647.
                    if (count >= kHoursLimit) return MB_OUT_OF_RANGE;
                    rec.i32v = static_cast<i32>(count) * kMsPerHour;
                    break;
                default: rec.i32v = static_cast<i32>(count); break;
            }
            break;
        }
        default:
            rec.i16v = sv;
            // The value sits in the 16-bit member even when the parameter itself is wider, so the
            // source type must say so.
            source = PT_I16;
            break;
    }
    return mbslave::status_of_write(mbslave::write_param(cisp, rec, source, connection));
}

// Values of 16 bits or less go in the high word with the not-available mark below: an i16 of -2
// gives 0xFFFE8000. False leaves *image unchanged. Withheld values are not filtered here; the
// callers check that.
bool mbslave::raw_image(CISP cisp, u32* image) {
    if (PA_InvalidParameter(cisp)) return false;
    ParamValue rec;
    const u32 na = mbreg::kNotAvailable;
    switch (read_value(cisp, &rec)) {
        case PT_BIT:
        case PT_U8: *image = (static_cast<u32>(rec.byte) << 16) | na; return true;
        case PT_EDGE: *image = (static_cast<u32>(rec.byte & 1) << 16) | na; return true;
        case PT_I16: *image = (static_cast<u32>(static_cast<u16>(rec.i16v)) << 16) | na; return true;
        case PT_TIME32:
        case PT_I32:
        case PT_CISP: *image = static_cast<u32>(rec.i32v); return true;
        case PT_F32:
        case PT_F32_STATUS: *image = std::bit_cast<u32>(rec.f32v); return true;
        default: return false;
    }
}

u16 get_ieee_pa_value(RegisterContext& ctx, CISP cisp, u16 reg) {
    MbLatch& latch = ctx.latch[LATCH_RAW_READ];
    // The low word comes from the latch, not from a new read, so both halves belong to one value:
    // 1.5 is 0x3FC00000, giving 0x3FC0 and then 0x0000.
    if ((reg & 1) != 0) return latch.take_pair(reg) ? static_cast<u16>(latch.value) : mbreg::kNotAvailable;
    u32 image = 0;
    // Both halves carry the mark, so the odd register also reads as not available.
    if (mbslave::value_withheld(cisp) || !mbslave::raw_image(cisp, &image)) image = 0x80008000u;
    latch.hold(reg, image);
    return static_cast<u16>(image >> 16);
}

// Does not check the parameter itself; set_ieee_pa_value and set_pa_value do so, and call it only
// for 32-bit types.
MbStatus mbslave::write_raw_image(CISP cisp, u32 image, u8 connection) {
    const u8 type = PA_Get_Type(cisp);
    ParamValue rec;
    if (type == PT_F32 || type == PT_F32_STATUS) {
        rec.f32v = std::bit_cast<f32>(image);
        return mbslave::status_of_write(mbslave::write_param(cisp, rec, PT_F32, connection));
    }
    rec.i32v = static_cast<i32>(image);
    return mbslave::status_of_write(mbslave::write_param(cisp, rec, type, connection));
}

MbStatus set_ieee_pa_value(RegisterContext& ctx, CISP cisp, u16 reg, u16 value) {
    if (PA_InvalidParameter(cisp)) return MB_OK;
    const u8 type = PA_Get_Type(cisp);
    MbLatch& latch = ctx.latch[LATCH_RAW_WRITE];
    const bool odd = (reg & 1) != 0;
    ParamValue rec;
    switch (type) {
        case PT_BIT:
        case PT_U8:
        case PT_EDGE:
            // A narrow value is written by its even register alone; the odd one is acknowledged
            // and ignored.
            if (odd) return MB_OK;
            rec.byte = static_cast<u8>(value);
            return mbslave::status_of_write(mbslave::write_param(cisp, rec, type, ctx.connection));
        case PT_I16:
            if (odd) return MB_OK;
            rec.i16v = static_cast<i16>(value);
            return mbslave::status_of_write(mbslave::write_param(cisp, rec, type, ctx.connection));
        case PT_TIME32:
        case PT_I32:
        case PT_CISP:
        case PT_F32:
        case PT_F32_STATUS: {
            u32 image = 0;
            // Until the latch reports a complete pair, the master gets MB_OK and nothing is
            // stored; the write's real status comes with the register that completes it.
            if (!latch.write_word(reg, value, &image)) return MB_OK;
            return mbslave::write_raw_image(cisp, image, ctx.connection);
        }
        default: return MB_OK;
    }
}
