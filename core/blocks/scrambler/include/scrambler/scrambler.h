#pragma once
// Reversible scrambling of password parameters kept in non-volatile storage.
//
// The scrambled form of an n-character clear text is 8 random salt characters followed by two
// alphabet characters per clear character (the high and low hex digit of clear[i] XOR
// salt[i mod 8], low 8 bits), then a 0 terminator. Texts are 16-bit, big-endian as in block data.
// Every text is read only up to its terminator or the end of its span, whichever comes first.
#include <cstddef>
#include <span>

#include "base/be.h"
#include "base/types.h"

inline constexpr std::size_t kScramblerSaltLength = 8;
// The clear character counter is 8 bits wide.
inline constexpr std::size_t kScramblerMaxClearLength = 255;

// Characters (terminator included) needed for the scrambled form of a clear text of n characters.
constexpr std::size_t scrambled_capacity(std::size_t clearLength) { return kScramblerSaltLength + 2 * clearLength + 1; }

// Writes the scrambled form of clear into output with a fresh salt. Returns output's data, or
// nullptr (output then holds the empty text when it has room for it) when clear is longer than
// kScramblerMaxClearLength, output is too small, or no random salt could be drawn.
char16be* SimpleEncryptionEncrypt(std::span<const char16be> clear, std::span<char16be> output);

// Turns a scrambled form back into clear text in place and terminates it. A text shorter than the
// salt holds no clear text and becomes empty. Characters outside the alphabet give wrong clear
// characters, as the form cannot tell. Returns text's data (nullptr for an empty span).
char16be* SimpleEncryptionDecrypt(std::span<char16be> text);

// The character's position in the alphabet, -1 when it is not in it.
i16 SimpleEncryptionIndex(u16 character);

// Writes count random alphabet characters and a terminator (output must hold count + 1).
// False, with output left empty where it has room, when that does not fit or the random source fails.
bool SimpleEncryptionRandomChars(std::span<char16be> output, std::size_t count);
