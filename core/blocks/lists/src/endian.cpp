/*
 * Converts values between host variables and byte buffers of fixed order, and reverses bytes in
 * place. The copy functions store most significant byte first whatever the host; the swap
 * functions exchange bytes unconditionally.
 */
#include "lists/endian.h"

#include <algorithm>
#include <cstring>

u8 g_bBigEndian = 1;

void endianInitialise() { g_bBigEndian = 1; }

void endianCopyByte(u8* dst, u32 v) { dst[0] = static_cast<u8>(v & 0xFF); }
void endianCopyUint16(u8* dst, u16 v) { store_be<u16>(dst, v); }
void endianCopySint16(u8* dst, i16 v) { store_be<i16>(dst, v); }
void endianCopyUint32(u8* dst, u32 v) { store_be<u32>(dst, v); }
void endianCopySint32(u8* dst, i32 v) { store_be<i32>(dst, v); }
void endianCopyFloat(u8* dst, f32 v) { store_be<f32>(dst, v); }
void endianCopyDouble(u8* dst, f64 v) { store_be<f64>(dst, v); }

void endianCopyUnicode16(u8* dst, const char16be* src, u16 n) {
    if (src == nullptr) return;
    for (u16 i = 0; i < n; ++i) endianCopyUint16(dst + 2 * i, src[i].get());
}

// Bytes 01 02 00 00 give 0x0201 = 513.
u32 endianGetUint32(const u8* src) { return load_le<u32>(src); }

void endianSwapDotNotation(char* dst, const char* src) {
    constexpr std::size_t kMax = 16;  // "255.255.255.255" and its terminator
    std::size_t i = 0;
    // Stops at 15 characters to leave room for the terminator; longer text is cut.
    for (; i < kMax - 1 && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

// 0x1234 becomes 0x3412.
u16 endianXchgBytes(u16 v) { return static_cast<u16>((v << 8) | (v >> 8)); }

void endianUnicode16Swap(u16* s, u16 n) {
    for (u16 i = 0; i < n; ++i) s[i] = endianXchgBytes(s[i]);
}

// Covers 8 bytes, and the words themselves keep their order.
void endianUint32Swap(u16* p) { endianUnicode16Swap(p, 4); }

void endianDoubleSwap(f64* p) {
    u8 bytes[sizeof(f64)];
    std::memcpy(bytes, p, sizeof bytes);
    std::reverse(bytes, bytes + sizeof bytes);
    std::memcpy(p, bytes, sizeof bytes);
}

// The buffers must not overlap, since early writes would overwrite bytes still to be read.
void endianSwapByteArray(u8* dst, const u8* src, u8 n) {
    for (u8 i = 0; i < n; ++i) dst[i] = src[n - 1 - i];
}
