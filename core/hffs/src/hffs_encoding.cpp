/*
 * Packs integers into byte buffers and reads them back in three forms: plain big-endian, seven
 * bits per byte with the top bit clear, and escaped, where no output byte is 0xFF. The escaped
 * forms vary in length, so their install calls return the bytes written and their extract calls
 * advance a position. CRC, hex and name comparison helpers complete the set. Nothing here keeps
 * state or checks a buffer's size, so callers must provide the room.
 */
#include "hffs/hffs_encoding.h"

#include "base/be.h"
#include "base/crc.h"
#include "hffs/hffs_status.h"

namespace {

constexpr u8 kEscape = 0xFE;

// Bytes 0xFE and 0xFF become 0xFE followed by the byte less 2, so 00 FF 12 FE is stored as 00 FE
// FD 12 FE FC. The output can be twice as long as count.
u32 installEscaped(u8* buffer, const u8* bytes, u32 count) {
    u32 out = 0;
    for (u32 i = 0; i < count; ++i) {
        if (bytes[i] >= kEscape) {
            buffer[out++] = kEscape;
            buffer[out++] = static_cast<u8>(bytes[i] - 2);
        } else {
            buffer[out++] = bytes[i];
        }
    }
    return out;
}

// Reads count escaped bytes into out; the bytes consumed.
u32 extractEscaped(const u8* buffer, u8* out, u32 count) {
    u32 at = 0;
    for (u32 i = 0; i < count; ++i) {
        u8 b = buffer[at++];
        if (b == kEscape) b = static_cast<u8>(buffer[at++] + 2);
        out[i] = b;
    }
    return at;
}

u8 lower(char c) {
    const auto b = static_cast<u8>(c);
    return (b >= 'A' && b <= 'Z') ? static_cast<u8>(b + ('a' - 'A')) : b;
}

}  // namespace

void hffsInstallUint32(u8* buffer, u32 value) { store_be<u32>(buffer, value); }

void hffsInstallUint16(u8* buffer, u16 value) { store_be<u16>(buffer, value); }

// Bits above 27 are dropped. The value 300 is stored as 00 00 02 2C, since 2 * 128 + 44 = 300.
void hffsInstallUint28(u8* buffer, u32 value) {
    buffer[0] = static_cast<u8>((value >> 21) & 0x7F);
    buffer[1] = static_cast<u8>((value >> 14) & 0x7F);
    buffer[2] = static_cast<u8>((value >> 7) & 0x7F);
    buffer[3] = static_cast<u8>(value & 0x7F);
}

void hffsInstallUint14(u8* buffer, u16 value) {
    buffer[0] = static_cast<u8>((value >> 7) & 0x7F);
    buffer[1] = static_cast<u8>(value & 0x7F);
}

u32 hffsInstallUint32UhhEsc(u8* buffer, u32 value) {
    u8 bytes[4];
    hffsInstallUint32(bytes, value);
    return installEscaped(buffer, bytes, 4);
}

u32 hffsInstallUint16UhhEsc(u8* buffer, u16 value) {
    u8 bytes[2];
    hffsInstallUint16(bytes, value);
    return installEscaped(buffer, bytes, 2);
}

u32 hffsExtractUint32(const u8* buffer) { return load_be<u32>(buffer); }
i32 hffsExtractSint32(const u8* buffer) { return static_cast<i32>(hffsExtractUint32(buffer)); }
u16 hffsExtractUint16(const u8* buffer) { return load_be<u16>(buffer); }
i16 hffsExtractSint16(const u8* buffer) { return static_cast<i16>(hffsExtractUint16(buffer)); }

u32 hffsExtractUint28(const u8* buffer) {
    return (u32{buffer[0] & 0x7FU} << 21) | (u32{buffer[1] & 0x7FU} << 14) | (u32{buffer[2] & 0x7FU} << 7) |
           (buffer[3] & 0x7FU);
}

u16 hffsExtractUint14(const u8* buffer) { return static_cast<u16>(((buffer[0] & 0x7F) << 7) | (buffer[1] & 0x7F)); }

// buffer must already point at the value; *position is only advanced by the 4 to 8 bytes consumed.
u32 hffsExtractUint32UhhEsc(const u8* buffer, u32* position) {
    u8 bytes[4];
    *position += extractEscaped(buffer, bytes, 4);
    return load_be<u32>(bytes);
}
u16 hffsExtractUint16UhhEsc(const u8* buffer, u32* position) {
    u8 bytes[2];
    *position += extractEscaped(buffer, bytes, 2);
    return load_be<u16>(bytes);
}

u32 hffsCrc32(const u8* data, u32 length, u32 seed) { return crc::crc32_update(seed, data, length); }
// The mask clears the top bit of each byte but does not close the gaps, so the result suits a
// plain 32-bit store; hffsInstallUint28() would lose its upper bits.
u32 hffsCrc28(const u8* data, u32 length, u32 seed) { return hffsCrc32(data, length, seed) & 0x7F7F7F7FU; }
u32 hffsCrc14(const u8* data, u32 length, u32 seed) { return hffsCrc32(data, length, seed) & 0x7F7FU; }

// Reads exactly count digits, and a terminator among them is an error like any other non-digit.
// Beyond eight digits the leading ones are shifted out.
u32 hffsAsciiHexToUint32(const char* text, u32 count) {
    u32 value = 0;
    for (u32 i = 0; i < count; ++i) {
        const char c = text[i];
        u32 digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u32>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<u32>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<u32>(c - 'A' + 10);
        } else {
            return 0xFFFFFFFFU;
        }
        value = (value << 4) | digit;
    }
    return value;
}

// Equal strings end the comparison at their terminator, even before n characters. Only A to Z are
// folded.
HffsStatus hffs_strncmpIgnoreCase(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        if (lower(a[i]) != lower(b[i])) return hffsNoMatch;
        if (a[i] == '\0') return hffsOk;
    }
    return hffsOk;
}
