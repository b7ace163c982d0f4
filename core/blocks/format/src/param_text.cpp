/*
 * Chooses the display text of a parameter by its type: an enumeration text, a duration, a number,
 * a stored string or the name of another parameter. Numeric types format the value handed in,
 * while strings and addresses are read from the parameter itself. Float and time values sitting at
 * their low limit are first looked up as enumerations. Most results live in static or per-thread
 * buffers, so a text should be used or copied before the thread formats the next one.
 */
#include "format/param_text.h"

#include <cmath>

#include "blockgen/globals.h"
#include "blockgen/velk_strings.h"
#include "format/date_text.h"
#include "format/dictionary.h"
#include "format/display_format.h"
#include "format/duration_text.h"
#include "format/enum_text.h"
#include "format/number_text.h"
#include "literal_text.h"
#include "model/data_types.h"
#include "param/param_access.h"
#include "param/passwords.h"
#include "strings/unicode.h"

namespace {

constexpr u8 kPasswordText = 3;
// Counts the terminator, so a number shows at most 19 characters.
constexpr u8 kNumberWidth = 20;
constexpr u8 kSignificantDigits = 6;
constexpr f32 kAtLowLimit = 0.1f;
constexpr LiteralText kPasswordStars("**********");
constexpr LiteralText kEmpty("");

const char16be* with_flag(const char16be* text, u8* is_enum, u8 flag) {
    if (is_enum != nullptr) *is_enum = flag;
    return text;
}

// The enumeration text of a value sitting at the parameter's low limit (an "Off" or "None" that
// the limit stands for), else null.
const char16be* low_limit_text(CISP cisp, f64 value, f64 low) {
    // Written as a negated less-than so that a NaN value is turned away too; the cast to i32 below
    // is defined only for values in its range.
    if (std::fabs(value - low) >= kAtLowLimit || !(std::fabs(value) < 2147483647.0)) return nullptr;
    return get_enum_string(cisp, static_cast<i32>(value));
}

const char16be* number_text(CISP cisp, f32 value, bool use_resolution) {
    thread_local char16be text[kNumberWidth + 1];
    u8 decimals = 0;
    const bool resolved = PA_Get_Display_Format(cisp, &decimals, nullptr, nullptr);
    char digits[kNumberWidth + 1];
    if (resolved || use_resolution) {
        float_to_ascii(digits, decimals, kNumberWidth, value);
    } else {
        float_to_significant_ascii(digits, kSignificantDigits, value);
    }
    // This matters for the significant-digits path, where decimals is normally still 0: 2.5
    // arrives as 2.50000 and leaves as 2.5. A text already cut to its resolution keeps its zeroes,
    // up to six decimals.
    remove_trailing_zeroes(digits, decimals);
    return unicode_fromAscii(text, digits);
}

// A copy of the stored text that ends inside its buffer even if the stored one does not.
const char16be* stored_text(CISP cisp) {
    thread_local char16be text[256];
    const u8* value = PA_Get_Value_Pointer(cisp);
    const u8* high = PA_Get_High_Limit(cisp);
    if (value == nullptr) return kEmpty.get();
    // The high limit is the length in characters including the terminator. It is a single byte, so
    // at most 254 characters are copied and the buffer of 256 suffices. A missing or zero limit
    // gives an empty text.
    const std::size_t length = high != nullptr && *high > 0 ? *high : 1;
    std::size_t n = 0;
    for (; n + 1 < length && load_be<u16>(value + 2 * n) != 0; ++n) text[n] = load_be<u16>(value + 2 * n);
    text[n] = 0;
    return text;
}

const char16be* password_text(CISP cisp) {
    // a stored password is scrambled even when empty: its clear copy tells whether one is set
    const char16be* clear = get_RAM_password_address(cisp);
    const char16be* text = clear != nullptr ? clear : stored_text(cisp);
    // The number of stars is fixed, so the display does not give away the password's length.
    return text[0] != 0 ? kPasswordStars.get() : kEmpty.get();
}

const char16be* address_text(CISP cisp) {
    const u8* value = PA_Get_Value_Pointer(cisp);
    const CISP target = value != nullptr ? load_be<u32>(value) : CISP_NONE;
    if (target == CISP_NONE) return PA_Get_Dictionary_String(velk_strings_text::unconfigured);
    return PA_Get_Param_Name(target);
}

}  // namespace

// Null means an invalid parameter or an unhandled type, and is_enum is then left unwritten. Where
// a text is returned, is_enum tells an enumeration text (1) from anything else (0).
const char16be* ui_format_param(CISP cisp, const ParamValue& value, u8* is_enum, bool use_resolution) {
    if (PA_InvalidParameter(cisp)) return nullptr;
    switch (PA_Get_Type(cisp)) {
        case PT_BIT: return ui_bool_to_str(cisp, value.byte, is_enum);
        case PT_U8: return ui_int_to_enum(cisp, value.byte, is_enum);
        case PT_I16: return ui_int_to_enum(cisp, value.i16v, is_enum);
        case PT_I32: return ui_int_to_enum(cisp, value.i32v, is_enum);
        case PT_EDGE: return ui_edge_to_str(cisp, value.byte, is_enum);
        case PT_TIME32: {
            ParamValue low;
            get_parameter_ll(cisp, &low);
            // The limit is compared only if the parameter has one; without a matching enumeration
            // text the value is shown as a duration.
            if (PA_Get_Low_Limit(cisp) != nullptr && value.i32v == low.i32v) {
                if (const char16be* text = get_enum_string(cisp, value.i32v)) return with_flag(text, is_enum, 1);
            }
            u8 time_format = 0;
            PA_Get_Display_Format(cisp, &time_format, nullptr, nullptr);
            return with_flag(ui_duration_to_str(value.i32v, time_format), is_enum, 0);
        }
        case PT_F32_STATUS:
            // A status other than 0 hides the value: its text is shown, or its number if it has
            // none. Status 0 continues as a plain float.
            if (value.status != 0) {
                const char16be* text = PA_Get_Globals_Enum_String(globals_enum::status, value.status);
                return text != nullptr ? with_flag(text, is_enum, 1)
                                       : with_flag(int_to_unicode(value.status), is_enum, 0);
            }
            [[fallthrough]];
        case PT_F32: {
            ParamValue low;
            low.f32v = NAN;
            get_parameter_ll(cisp, &low);
            if (const char16be* text = low_limit_text(cisp, value.f32v, low.f32v)) return with_flag(text, is_enum, 1);
            return with_flag(number_text(cisp, value.f32v, use_resolution), is_enum, 0);
        }
        case PT_STRING:
            if (is_enum != nullptr) *is_enum = 0;
            return PA_Get_Conf_Type(cisp) == kPasswordText ? password_text(cisp) : stored_text(cisp);
        case PT_CISP: return with_flag(address_text(cisp), is_enum, 0);
        default: return nullptr;
    }
}

void utc_to_unicode(char16be* buf, f64 utc_milliseconds) {
    BrokenDownTime bd{};
    // Rounds down rather than toward zero, so times before the epoch fall in the right second:
    // -500 ms becomes second -1, not 0.
    calendar::seconds_to_time(bd, calendar::epoch_seconds_from_utc(std::floor(utc_milliseconds / 1000.0)));
    char text[18];
    date_time_text(text, configured_date_format(), bd);
    unicode_fromAscii(buf, text);
}
