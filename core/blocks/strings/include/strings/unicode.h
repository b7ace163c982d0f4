#pragma once
// 16-bit text of the instrument: arrays of big-endian 16-bit units ending with a 0 unit. A NULL
// source counts as the empty text. Functions that fill a fresh buffer rely on the caller's buffer
// being large enough; the joining functions append outside text and are therefore told the
// destination's capacity (in units, terminator included) and never write past it.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"

// Units before the terminator; 0 for NULL.
u16 unicode_len(const char16be* s);

// Difference a[i] - b[i] at the first unequal unit (0 when equal to the end). Both NULL: 0; only a
// NULL: -1; only b NULL: 1. The difference is exact, so its sign is right for any two units.
i32 unicode_cmp(const char16be* a, const char16be* b);
// As unicode_cmp, each byte of b taken as a character 0..255.
i32 unicode_cmpu2a(const char16be* a, const char* b);

// dst = src including its terminator (dst left empty for a NULL src).
void unicode_copy(char16be* dst, const char16be* src);
// Copies at most n units of src, stopping after a copied terminator, then sets dst[n] = 0: dst
// must hold n + 1 units.
void unicode_ncopy(char16be* dst, const char16be* src, u16 n);
// Widens at most n bytes of src, stopping before its terminator, then terminates dst.
void unicode_ncopyFromAscii(char16be* dst, const char* src, u16 n);
// Widens src up to its terminator and terminates dst; returns dst.
char16be* unicode_fromAscii(char16be* dst, const char* src);

// True for the units that narrow to themselves (below 255).
bool unicode_isDisplayableAscii(u16 c);
// Narrows src: displayable units keep their low byte, others become '-'; terminates; returns dst.
char* unicode_toAscii(char* dst, const char16be* src);
// unicode_toAscii for at most n units; returns dst.
char* unicode_ncopytoAscii(char* dst, const char16be* src, u16 n);

// Appends to the text in dst (capacity dstCap units): one ' ' first when space is non-zero, then
// src. What does not fit is cut; dst stays terminated. Returns dst; NULL dst does nothing.
char16be* unicode_concatFromAscii(char16be* dst, std::size_t dstCap, const char* src, u8 space);
char16be* unicode_concatFromUnicode(char16be* dst, std::size_t dstCap, const char16be* src, u8 space);
// As above, with the separator character *sep (when it is not 0) in place of the space.
char16be* unicode_concatFromUnicodeWithSep(char16be* dst, std::size_t dstCap, const char16be* src, const char16be* sep);
char16be* unicode_concatFromAsciiWithSep(char16be* dst, std::size_t dstCap, const char* src, const char* sep);

// The decimal text of v, widened (dst must hold 12 units); returns dst.
char16be* unicode_fromInteger(char16be* dst, i32 v);

// UTF-8 to 16-bit text: at most capacity - 1 units, then a terminator (nothing for capacity 0).
// Each malformed sequence (overlong, surrogate, cut short, stray byte) and each character beyond
// U+FFFF becomes U+FFFD. Returns the units written before the terminator.
u16 utf8ToUtf16String(char16be* dst, const char* src, u16 capacity);

// Latin-1 to UTF-8: a byte above 127 becomes two bytes; dst must hold twice src's length plus one.
void unicode8_to_utf8(char* dst, const char* src);
