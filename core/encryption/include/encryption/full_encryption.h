#pragma once
// The scrambler of the security file's password fields. A password becomes a printable text that
// only the same user number turns back: two zero bytes and the text, masked with the user number,
// mixed triple by triple through a 24-bit shift register, followed by a 16-bit checksum and
// written six bits per character. The alphabet, taps and step count are settings
// (secret_settings.h). It hides passwords from a casual reader only: anyone holding the settings
// recovers them, so the stored copies are guarded by permissions, not by this.
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "encryption/cstring.h"

class FullEncryption {
public:
    // Empty clear text gives an empty output.
    static void encryptToString(const char* clear, u16 key, CString* output);
    // 0 with the clear text, or -1 with an empty output when a character is outside the alphabet,
    // the text has a length no block gives, its unused bits are not zero, the checksum disagrees
    // or the text was made for another user number. An empty text gives an empty output and 0.
    static int decryptFromString(const char* text, u16 key, CString* output);

    // The byte forms: n + 4 bytes for n clear bytes; nullopt when the block is damaged or foreign.
    static std::vector<u8> encrypt(const std::string& clear, u16 key);
    static std::optional<std::string> decrypt(const u8* block, std::size_t length, u16 key);

    // The mixing of one triple (a 24-bit value) and its inverse.
    static u32 encrypt3Bytes(u32 value);
    static u32 decrypt3Bytes(u32 value);
    static u32 encrypt3Bytes(u8 a, u8 b, u8 c) { return encrypt3Bytes((u32{a} << 16) | (u32{b} << 8) | c); }
    static u32 decrypt3Bytes(u8 a, u8 b, u8 c) { return decrypt3Bytes((u32{a} << 16) | (u32{b} << 8) | c); }

    // Adler-32 (RFC 1950) continuing from start (1 for a fresh sum).
    static u32 adler32(u32 start, const u8* bytes, std::size_t length);
};
