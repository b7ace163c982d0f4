/*
 * Converts integers and floats to text and trims number texts to a wanted precision. Floats are
 * printed with spare decimals and then shortened by cutting characters, so digits are dropped
 * without rounding at the cut. The trimming functions edit the caller's buffer in place and find
 * their way by the decimal point.
 */
#include "format/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "strings/unicode.h"

namespace {

constexpr int kMinPrintedDecimals = 6;
constexpr std::size_t kIntegerDigitsMax = 40;  // FLT_MAX has 39

void put_unknown(char* out) {
    out[0] = '?';
    out[1] = 0;
}

bool is_digit(u16 c) { return c >= '0' && c <= '9'; }

}  // namespace

const char16be* int_to_unicode(i32 v) {
    thread_local char16be text[16];
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(v));
    return unicode_fromAscii(text, digits);
}

// Gives up decimals one at a time until the text fits; width counts the terminator, so out needs
// width bytes. With 3 decimals and width 8, 12345.678 prints as 12345.677734 and is cut to
// 12345.6, seven characters. Integer digits are not cut: if they alone do not fit, the result is
// "?", as it is for NaN and infinity.
void float_to_ascii(char* out, u8 decimals, u8 width, f32 value) {
    if (!std::isfinite(value)) return put_unknown(out);
    const int printed = decimals > kMinPrintedDecimals ? decimals : kMinPrintedDecimals;
    // room for every integer digit of any float: a cut text would show another number
    char text[1 + kIntegerDigitsMax + 1 + 255 + 1];
    const int len = std::snprintf(text, sizeof text, "%.*f", printed, static_cast<double>(value));
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof text) return put_unknown(out);
    for (int d = decimals; d >= 0; --d) {
        // Without decimals the point goes too, hence the extra character at d == 0.
        const int keep = len - (printed - d) - (d == 0 ? 1 : 0);
        if (keep <= width - 1) {
            std::memcpy(out, text, static_cast<std::size_t>(keep));
            out[keep] = 0;
            return;
        }
    }
    put_unknown(out);
}

void float_to_unicode(char16be* out, u8 decimals, u8 width, f32 value) {
    char text[256];
    float_to_ascii(text, decimals, width, value);
    unicode_fromAscii(out, text);
}

// Needs 9 bytes in out. A leading zero counts as a digit, and integer digits beyond the wanted
// number stay. With 4 digits, 123.456 first becomes 123.4560 and then 123.4, since three digits
// stand before the point.
void float_to_significant_ascii(char* out, u8 digits, f32 value) {
    float_to_ascii(out, 6, 9, value);
    char* point = std::strchr(out, '.');
    if (point == nullptr) return;
    int integer_digits = 0;
    for (const char* c = out; c < point; ++c) {
        if (is_digit(static_cast<u8>(*c))) ++integer_digits;
    }
    if (integer_digits >= digits) {
        *point = 0;
        return;
    }
    const std::size_t keep = static_cast<std::size_t>(digits - integer_digits);
    if (std::strlen(point + 1) > keep) point[1 + keep] = 0;
}

// Cuts to six decimals first, then strips zeroes down to min_decimals: 2.500000 with a minimum of
// 0 becomes 2.5, and 2.000000 becomes 2 without its point.
void remove_trailing_zeroes(char* text, u8 min_decimals) {
    char* point = std::strchr(text, '.');
    if (point == nullptr) return;
    std::size_t decimals = std::strlen(point + 1);
    if (decimals > static_cast<std::size_t>(kMinPrintedDecimals)) {
        decimals = kMinPrintedDecimals;
        point[1 + decimals] = 0;
    }
    while (decimals > min_decimals && point[decimals] == '0') point[decimals--] = 0;
    if (decimals == 0) *point = 0;
}

// True only when the integer part alone has more characters than digits allows; a text that does
// not start like a number also gives false and leaves decimals unwritten. With digits 4 and
// max_decimals 3, 12.3456 is cut to 12.345 and then to 12.34, with decimals set to 2.
bool get_signifcant_digits(char16be* text, u16 digits, u16 max_decimals, u8* decimals) {
    const u16 first = text[0];
    if (!is_digit(first) && first != '-' && first != '.' && first != '+') return false;
    if (decimals != nullptr) *decimals = 0;
    std::size_t point = 0;
    std::size_t integer_chars = 0;
    for (; text[point] != 0 && text[point] != '.'; ++point) {
        if (text[point] != '-') ++integer_chars;
    }
    const bool has_point = text[point] == '.';
    if (has_point) {
        // at most max_decimals after the point; with none the text ends where the point was
        std::size_t k = 0;
        while (k < max_decimals && text[point + 1 + k] != 0) ++k;
        text[max_decimals == 0 ? point : point + 1 + k] = 0;
    }
    if (integer_chars > digits) return true;
    if (has_point && max_decimals != 0 && digits > integer_chars) {
        const std::size_t keep = digits - integer_chars;
        // This is the room left for decimals, not the number present: 12.3 with 4 digits still
        // reports 2.
        if (decimals != nullptr) *decimals = static_cast<u8>(keep);
        std::size_t k = 0;
        while (k < keep && text[point + 1 + k] != 0) ++k;
        text[point + 1 + k] = 0;
        return false;
    }
    text[point] = 0;
    return false;
}
