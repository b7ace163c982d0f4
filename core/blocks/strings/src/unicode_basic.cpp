// Length, comparison and copies between 16-bit texts.
#include "strings/unicode.h"
#include "text_unit.h"

namespace {

// Serves both comparisons through the unitOf overloads. Both values lie in 0..65535, so the i32
// difference cannot overflow.
template <typename CharB>
i32 compare(const char16be* a, const CharB* b) {
    if (a == nullptr) return b == nullptr ? 0 : -1;
    if (b == nullptr) return 1;
    for (std::size_t i = 0;; ++i) {
        i32 ca = unitOf(a[i]);
        i32 cb = unitOf(b[i]);
        if (ca != cb) return ca - cb;
        // The units are equal here, so one zero means both texts end.
        if (ca == 0) return 0;
    }
}

}  // namespace

u16 unicode_len(const char16be* s) {
    if (s == nullptr) return 0;
    u16 n = 0;
    while (s[n].get() != 0) ++n;
    return n;
}

i32 unicode_cmp(const char16be* a, const char16be* b) { return compare(a, b); }

i32 unicode_cmpu2a(const char16be* a, const char* b) { return compare(a, b); }

void unicode_copy(char16be* dst, const char16be* src) {
    if (dst == nullptr) return;
    // Clearing first leaves an empty text for a null src, but it also means src must not be dst.
    dst[0] = 0;
    if (src == nullptr) return;
    std::size_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++].get() != 0);
}

void unicode_ncopy(char16be* dst, const char16be* src, u16 n) {
    if (dst == nullptr) return;
    dst[0] = 0;
    if (src != nullptr) {
        for (u16 i = 0; i < n; ++i) {
            dst[i] = src[i];
            if (src[i].get() == 0) break;
        }
    }
    // With "AB" and n = 5, units 0 to 2 and unit 5 are written; 3 and 4 keep their old content.
    dst[n] = 0;
}
