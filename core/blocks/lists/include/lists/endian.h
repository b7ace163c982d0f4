#pragma once
// Writers of big-endian fields into byte buffers, for records that go into queues and files. The
// results are the target's (big-endian) bytes on any host.
#include "base/be.h"
#include "base/types.h"

// The target's byte order, set by endianInitialise: 1, the target being big-endian. Records and
// texts built here keep the target's layout whatever the host is.
extern u8 g_bBigEndian;
void endianInitialise();

void endianCopyByte(u8* dst, u32 v);  // dst[0] = low byte of v
void endianCopyUint16(u8* dst, u16 v);
void endianCopySint16(u8* dst, i16 v);
void endianCopyUint32(u8* dst, u32 v);
void endianCopySint32(u8* dst, i32 v);
void endianCopyFloat(u8* dst, f32 v);   // IEEE single, most significant byte first
void endianCopyDouble(u8* dst, f64 v);  // IEEE double, most significant byte first
// n characters of a 16-bit text, each high byte first; nothing for a NULL src.
void endianCopyUnicode16(u8* dst, const char16be* src, u16 n);
// src[0] + src[1] * 256 + ...: the first byte is the least significant, on any host.
u32 endianGetUint32(const u8* src);

// A dotted IPv4 address text in the target's order: copied, at most 16 bytes, dst always terminated.
void endianSwapDotNotation(char* dst, const char* src);

u16 endianXchgBytes(u16 v);
// Exchanges the two bytes of each of n 16-bit units in place.
void endianUnicode16Swap(u16* s, u16 n);
// Exchanges the two bytes of each of the four 16-bit words at p in place.
void endianUint32Swap(u16* p);
// Reverses the 8 bytes of the double at p in place.
void endianDoubleSwap(f64* p);
// dst[i] = src[n - 1 - i].
void endianSwapByteArray(u8* dst, const u8* src, u8 n);
