// UTF-8 text from outside (the web's query values) into 16-bit text.
#include "strings/unicode.h"

namespace {

constexpr u16 kReplacement = 0xFFFD;

bool isContinuation(u8 b) { return (b & 0xC0) == 0x80; }

// Decodes one sequence at s: the character, or kReplacement for a malformed sequence (overlong,
// surrogate, cut, stray continuation) and for one beyond the 16-bit plane. Returns the bytes taken:
// a sequence cut short takes its lead and the continuation bytes before the cut, so that each
// broken sequence gives one replacement and the byte after it is read afresh.
std::size_t decodeOne(const u8* s, u16* out) {
    const u8 lead = s[0];
    if (lead < 0x80) {
        *out = lead;
        return 1;
    }
    std::size_t length = 0;
    u32 cp = 0;
    u32 lowest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, lowest = 0x10000;
    } else {
        *out = kReplacement;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(s[i])) {
            *out = kReplacement;
            return i;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    *out = cp >= lowest && cp <= 0xFFFF && !surrogate ? static_cast<u16>(cp) : kReplacement;
    return length;
}

}  // namespace

u16 utf8ToUtf16String(char16be* dst, const char* src, u16 capacity) {
    if (dst == nullptr || capacity == 0) return 0;
    u16 n = 0;
    const auto* s = reinterpret_cast<const u8*>(src != nullptr ? src : "");
    while (*s != 0 && n + 1u < capacity) {
        u16 c = 0;
        s += decodeOne(s, &c);
        dst[n++] = c;
    }
    dst[n] = 0;
    return n;
}
