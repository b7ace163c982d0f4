#pragma once
// Bounded string helpers: every function is told the size of the buffers it writes (in characters,
// terminator included) and never writes past them. 16-bit texts are arrays of big-endian units.
#include <cstddef>

#include "base/be.h"
#include "base/types.h"

// Copies at most n bytes of src (at most size - 1 when n >= size), stopping at its terminator, and
// always terminates dst. Does nothing for a NULL dst or src or a size of 0.
void SafeStrncpy(char* dst, std::size_t dstSize, const char* src, std::size_t n);

// Bytes before the terminator, at most max. A NULL s is a programming error: reported, answers 0.
std::size_t SafeStrlen(const char* s, std::size_t max);

// 0 when a and b agree over at most n bytes (up to a terminator common to both, or all n bytes);
// 1 at the first difference, and 1 when n exceeds either size or either string is NULL.
int SafeStrncmp(const char* a, std::size_t aSize, const char* b, std::size_t bSize, std::size_t n);

// SafeStrncmp for 16-bit texts.
int SafeUnicodeCmp(const char16be* a, std::size_t aSize, const char16be* b, std::size_t bSize, std::size_t n);

// Characters before the terminator, at most max. A NULL s is reported and answers 0.
std::size_t SafeStrUnicodelen(const char16be* s, std::size_t max);

// Copies at most n characters (at most size - 1), stopping at src's terminator, terminates dst and
// answers how many were copied; 0 and nothing done for a NULL dst or src or a size of 0.
std::size_t SafeUnicodeCopy(char16be* dst, std::size_t dstSize, const char16be* src, std::size_t n);

// Widens at most n bytes of src (at most size - 1), stopping at its terminator, and terminates dst;
// a NULL src leaves the empty text. A NULL dst is reported; nothing for it or a size of 0.
void SafeUnicodeFromAscii(char16be* dst, std::size_t dstSize, const char* src, std::size_t n);

// The narrowing twin of SafeUnicodeFromAscii: a character keeps its low byte when it is printable
// Latin-1 (32..126, 161..172, 174..255), any other becomes '-'.
void SafeUnicodeToAscii(char* dst, std::size_t dstSize, const char16be* src, std::size_t n);
