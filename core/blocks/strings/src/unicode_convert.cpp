// Conversions between 16-bit texts and 8-bit (Latin-1) texts.
#include <cstdio>

#include "strings/unicode.h"

namespace {

// Going through u8 stops sign extension where char is signed: byte 0xE9 becomes 0x00E9, not
// 0xFFE9.
u16 widen(char c) { return static_cast<u8>(c); }

// Widens at most max bytes of src (stopping before its terminator) and terminates dst.
void widenInto(char16be* dst, const char* src, std::size_t max) {
    std::size_t i = 0;
    if (src != nullptr) {
        for (; i < max && src[i] != '\0'; ++i) dst[i] = widen(src[i]);
    }
    // A null src leaves i at 0, so dst becomes an empty text. After a full copy the terminator
    // lands at dst[max], so dst needs max + 1 units.
    dst[i] = 0;
}

// Narrows at most max units of src (stopping before its terminator) and terminates dst.
void narrowInto(char* dst, const char16be* src, std::size_t max) {
    std::size_t i = 0;
    if (src != nullptr) {
        for (; i < max && src[i].get() != 0; ++i) {
            u16 c = src[i].get();
            dst[i] = unicode_isDisplayableAscii(c) ? static_cast<char>(c & 0xFF) : '-';
        }
    }
    dst[i] = '\0';
}

// The largest size_t, so in practice the terminator of src ends the loop and dst must have room
// for the whole text.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

}  // namespace

void unicode_ncopyFromAscii(char16be* dst, const char* src, u16 n) {
    if (dst != nullptr) widenInto(dst, src, n);
}

char16be* unicode_fromAscii(char16be* dst, const char* src) {
    if (dst != nullptr) widenInto(dst, src, kUnbounded);
    return dst;
}

bool unicode_isDisplayableAscii(u16 c) { return c < 255; }

char* unicode_toAscii(char* dst, const char16be* src) {
    if (dst != nullptr) narrowInto(dst, src, kUnbounded);
    return dst;
}

char* unicode_ncopytoAscii(char* dst, const char16be* src, u16 n) {
    if (dst != nullptr) narrowInto(dst, src, n);
    return dst;
}

char16be* unicode_fromInteger(char16be* dst, i32 v) {
    // Fits the longest value exactly: "-2147483648" is 11 characters plus the terminator.
    char text[12];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(v));
    return unicode_fromAscii(dst, text);
}

// Each byte above 127 grows to two, so dst needs up to twice the length of src plus one.
void unicode8_to_utf8(char* dst, const char* src) {
    if (dst == nullptr) return;
    std::size_t out = 0;
    if (src != nullptr) {
        for (std::size_t i = 0; src[i] != '\0'; ++i) {
            u8 b = static_cast<u8>(src[i]);
            if (b > 127) {
                // The top two bits go in the lead byte and the low six in the continuation: 0xE9
                // gives 0xC3 0xA9.
                dst[out++] = static_cast<char>(0xC0 | (b >> 6));
                dst[out++] = static_cast<char>(0x80 | (b & 0x3F));
            } else {
                dst[out++] = static_cast<char>(b);
            }
        }
    }
    dst[out] = '\0';
}
