/*
 * Copies, compares, measures and converts 8-bit and 16-bit texts within stated limits. Comparison
 * and length are templates shared by both widths, which the unit overloads reduce to plain
 * unsigned values; the copying functions take their limit from copyLimit and then write the
 * terminator at the index where the loop stopped.
 */
#include "safe/safestring.h"

#include <cstdio>

namespace {

// A broken caller contract: reported on the console, the call then answers as for empty input.
void reportAssertion(const char* expression, const char* function) {
    std::fprintf(stderr, "Assertion \"%s\" failed in %s\n", expression, function);
}

// How many characters a bounded copy may take: at most n, and room for the terminator.
std::size_t copyLimit(std::size_t dstSize, std::size_t n) { return n < dstSize ? n : dstSize - 1; }

// Gives the value in host order, so the templates can compare and test for zero without knowing
// the stored byte order.
u16 unit(char16be c) { return c.get(); }
u8 unit(char c) { return static_cast<u8>(c); }

template <typename Char>
int boundedCompare(const Char* a, std::size_t aSize, const Char* b, std::size_t bSize, std::size_t n) {
    // The sizes are checked before any character is read, so equal texts still differ when n is
    // too large: "ab" and "ab" with sizes 3 and n = 4 answer 1.
    if (a == nullptr || b == nullptr || n > aSize || n > bSize) return 1;
    for (std::size_t i = 0; i < n; ++i) {
        auto ca = unit(a[i]);
        if (ca != unit(b[i])) return 1;
        if (ca == 0) return 0;
    }
    return 0;
}

// The limit is tested before the character, so s[max] is not read and a text without a terminator
// answers max.
template <typename Char>
std::size_t boundedLength(const Char* s, std::size_t max, const char* function) {
    if (s == nullptr) {
        reportAssertion("string != NULL", function);
        return 0;
    }
    std::size_t len = 0;
    while (len < max && unit(s[len]) != 0) ++len;
    return len;
}

bool displayableLatin1(u16 c) { return (c >= 32 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255); }

}  // namespace

void SafeStrncpy(char* dst, std::size_t dstSize, const char* src, std::size_t n) {
    // A size of 0 has to leave here, because copyLimit would compute 0 - 1 and wrap to a huge
    // limit. With size 8, an n of 7 or 20 gives 7.
    if (dst == nullptr || src == nullptr || dstSize == 0) return;
    std::size_t limit = copyLimit(dstSize, n);
    std::size_t i = 0;
    for (; i < limit && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

std::size_t SafeStrlen(const char* s, std::size_t max) { return boundedLength(s, max, "SafeStrlen"); }

int SafeStrncmp(const char* a, std::size_t aSize, const char* b, std::size_t bSize, std::size_t n) {
    return boundedCompare(a, aSize, b, bSize, n);
}

int SafeUnicodeCmp(const char16be* a, std::size_t aSize, const char16be* b, std::size_t bSize, std::size_t n) {
    return boundedCompare(a, aSize, b, bSize, n);
}

std::size_t SafeStrUnicodelen(const char16be* s, std::size_t max) { return boundedLength(s, max, "SafeStrUnicodelen"); }

std::size_t SafeUnicodeCopy(char16be* dst, std::size_t dstSize, const char16be* src, std::size_t n) {
    if (dst == nullptr || src == nullptr || dstSize == 0) return 0;
    std::size_t limit = copyLimit(dstSize, n);
    std::size_t i = 0;
    for (; i < limit && src[i].get() != 0; ++i) dst[i] = src[i];
    dst[i] = 0;
    return i;
}

void SafeUnicodeFromAscii(char16be* dst, std::size_t dstSize, const char* src, std::size_t n) {
    if (dst == nullptr) {
        reportAssertion("strDest != NULL", "SafeUnicodeFromAscii");
        return;
    }
    if (dstSize == 0) return;
    std::size_t i = 0;
    if (src != nullptr) {
        std::size_t limit = copyLimit(dstSize, n);
        // The step through u8 prevents sign extension where char is signed: byte 0xE9 becomes
        // 0x00E9, not 0xFFE9.
        for (; i < limit && src[i] != '\0'; ++i) dst[i] = static_cast<u16>(static_cast<u8>(src[i]));
    }
    dst[i] = 0;
}

void SafeUnicodeToAscii(char* dst, std::size_t dstSize, const char16be* src, std::size_t n) {
    if (dst == nullptr) {
        reportAssertion("strDest != NULL", "SafeUnicodeToAscii");
        return;
    }
    if (dstSize == 0) return;
    std::size_t i = 0;
    if (src != nullptr) {
        std::size_t limit = copyLimit(dstSize, n);
        for (; i < limit && src[i].get() != 0; ++i) {
            // The whole 16-bit value is tested before narrowing: 0x00E9 keeps its byte, while
            // 0x0141 becomes '-' rather than its low byte 'A'.
            u16 c = src[i].get();
            dst[i] = displayableLatin1(c) ? static_cast<char>(c & 0xFF) : '-';
        }
    }
    dst[i] = '\0';
}
