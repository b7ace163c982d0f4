/*
 * Reads single fields out of a URL's query: as text, as a number, or as a list of numbers and
 * ranges that sets flags. Web_parse_url_as_str finds and copies the raw value, and the number and
 * filter readers work on that copy, so its length limits bind them too. It does not decode %XX;
 * Web_unescape_uri_string is a separate step for the caller. Nothing is kept between calls, and
 * results go into the caller's buffers.
 */
#include "qv_web/web_query.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "web/request_head.h"

namespace {

constexpr std::size_t kValueMax = 200;
constexpr std::size_t kIntegerText = 50;
constexpr std::size_t kFilterText = 100;

// A number read as "%d" would read it: blanks, a sign, digits. Absent when there are no digits;
// negative or beyond 32 bits makes it unusable as an entry number.
struct Number {
    bool present = false;
    bool fits = true;
    bool usable = false;
    i32 value = 0;
};

Number readNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    Number n;
    i64 value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        n.present = true;
        value = value * 10 + (text[i] - '0');
        // Holding the value at 2147483648 keeps the 64-bit sum from overflowing however many
        // digits follow. That very value passes here because "-2147483648" still fits; without the
        // sign it fails the range test below.
        if (value > 0x80000000LL) n.fits = false, value = 0x80000000LL;
    }
    if (negative) value = -value;
    n.fits = n.fits && value >= INT32_MIN && value <= INT32_MAX;
    n.value = n.fits ? static_cast<i32>(value) : 0;
    n.usable = n.present && n.fits && value >= 0;
    return n;
}

// One item of a filter list; false when it makes the list invalid.
bool applyItem(std::string_view item, bool last, u8* flags, int count) {
    const std::size_t dots = item.find("..");
    const std::size_t firstDot = item.find('.');
    // A single dot before or without a pair makes the item invalid: "3.5" is refused, while "3..5"
    // is a range.
    if (firstDot != std::string_view::npos && firstDot != dots) return false;
    if (dots == std::string_view::npos) {
        const Number n = readNumber(item);
        // An item without digits, such as the empty one after a trailing comma, is skipped and
        // does not spoil the list.
        if (!n.present) return true;
        if (!n.usable) return false;
        // A number past the end sets nothing, and is accepted only as the last item: with count 8,
        // "1,9" is valid and "9,1" is not.
        if (n.value >= count) return last;
        flags[n.value] = 1;
        return true;
    }
    const std::string_view endText = item.substr(dots + 2);
    if (endText.find('.') != std::string_view::npos) return false;
    const Number start = readNumber(item.substr(0, dots));
    const Number end = readNumber(endText);
    if ((start.present && !start.usable) || (end.present && !end.usable)) return false;
    // A range lacking an end, or not rising, such as "5..5", is valid but sets nothing.
    if (!start.present || !end.present || end.value <= start.value) return true;
    if (start.value > count) return false;
    // Both ends are included and the top is cut at count: "2..5" with count 4 sets 2 and 3.
    for (i32 e = start.value; e <= end.value && e < count; ++e) flags[e] = 1;
    return true;
}

}  // namespace

void Web_parse_url_as_str(const char* url, const char* name, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (url == nullptr || name == nullptr || name[0] == '\0') return;
    const std::size_t nameLength = std::strlen(name);
    for (const char* p = std::strstr(url, name); p != nullptr; p = std::strstr(p + 1, name)) {
        // A hit counts only as a whole field name: in "?grid=1&id=2" the "id" inside "grid" is
        // passed over because an 'r' stands before it. The test for the start of the URL comes
        // first so that p[-1] exists.
        if (p == url || (p[-1] != '?' && p[-1] != '&') || p[nameLength] != '=') continue;
        const char* value = p + nameLength + 1;
        std::size_t length = std::strcspn(value, "&");
        if (length > kValueMax) length = kValueMax;
        if (length > size - 1) length = size - 1;
        std::memcpy(out, value, length);
        out[length] = '\0';
        return;
    }
}

// Returns 1 on success and 0 on failure. Once the arguments are accepted, a failure leaves the
// characters decoded so far, terminated, in out.
int Web_unescape_uri_string(char* out, std::size_t size, const char* in) {
    if (out == nullptr || in == nullptr || size < 2) return 0;
    std::size_t o = 0;
    std::size_t i = 0;
    out[0] = '\0';
    while (i < size && in[i] != '\0') {
        if (o >= size - 1) {
            out[o] = '\0';
            return 0;
        }
        char c = in[i];
        if (c == '%') {
            // The second digit is looked at only after a valid first one, so a text ending in "%"
            // or "%4" is not read beyond its terminator.
            const int hi = in[i + 1] != '\0' ? web::hexValue(in[i + 1]) : -1;
            const int lo = hi >= 0 && in[i + 2] != '\0' ? web::hexValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                out[o] = '\0';
                return 0;
            }
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        out[o++] = c;
        ++i;
    }
    out[o] = '\0';
    // Two terminators must fit: an output of size - 1 characters fails even when the input ended.
    if (o >= size - 1) return 0;
    out[o + 1] = '\0';
    return 1;
}

// Stricter than readNumber alone: "+5", " 5", "5x" and "-" are Malformed, as is a number beyond 32
// bits. An empty value is Absent, like a missing field. out changes only for a Number.
WebQueryNumber Web_parse_url_as_number(const char* url, const char* name, i32* out) {
    char text[kIntegerText];
    Web_parse_url_as_str(url, name, text, sizeof text);
    const std::string_view value(text);
    if (value.empty()) return WebQueryNumber::Absent;
    const std::size_t digits = value.front() == '-' ? 1 : 0;
    if (value.size() == digits || value.find_first_not_of("0123456789", digits) != std::string_view::npos)
        return WebQueryNumber::Malformed;
    const Number n = readNumber(value);
    if (!n.fits) return WebQueryNumber::Malformed;
    if (out != nullptr) *out = n.value;
    return WebQueryNumber::Number;
}

void Web_parse_url_as_int(const char* url, const char* name, i32* out) {
    if (out == nullptr) return;
    // Absent and malformed both become -1, which a caller cannot tell from a -1 in the URL.
    if (Web_parse_url_as_number(url, name, out) != WebQueryNumber::Number) *out = -1;
}

// "1,3..5" with count 8 sets 1, 3, 4 and 5. Flags are only ever set here, so the caller clears
// them beforehand. When 0 is returned, earlier items may already have set theirs.
int Web_parse_url_as_boolean_filter(const char* url, const char* name, u8* flags, int count) {
    if (url == nullptr || name == nullptr || flags == nullptr || count <= 0) return 0;
    char text[kFilterText];
    Web_parse_url_as_str(url, name, text, sizeof text);
    std::string_view list(text);
    list = list.substr(0, list.find_first_of("& "));
    if (list.empty()) return 0;
    while (true) {
        const std::size_t comma = list.find(',');
        const bool last = comma == std::string_view::npos;
        if (!applyItem(list.substr(0, comma), last, flags, count)) return 0;
        if (last) return 1;
        list.remove_prefix(comma + 1);
    }
}
