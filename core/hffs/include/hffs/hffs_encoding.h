#pragma once
// The integer encodings and checksums of the history flash format. Every numeric field of a record
// is written so that the record marker pair FE FB cannot occur in it: 7-bit packing, the FE escape,
// checksums masked to 7 bits a byte.
#include "base/types.h"
#include "hffs/hffs_status.h"

void hffsInstallUint32(u8* buffer, u32 value);
void hffsInstallUint16(u8* buffer, u16 value);
// Seven bits a byte, most significant first; the value's bits above 28 (14) are dropped.
void hffsInstallUint28(u8* buffer, u32 value);
void hffsInstallUint14(u8* buffer, u16 value);
// Big-endian bytes with 0xFE and 0xFF written as FE FC and FE FD; return the bytes written (4..8,
// 2..4).
u32 hffsInstallUint32UhhEsc(u8* buffer, u32 value);
u32 hffsInstallUint16UhhEsc(u8* buffer, u16 value);

u32 hffsExtractUint32(const u8* buffer);
i32 hffsExtractSint32(const u8* buffer);
u16 hffsExtractUint16(const u8* buffer);
i16 hffsExtractSint16(const u8* buffer);
u32 hffsExtractUint28(const u8* buffer);
u16 hffsExtractUint14(const u8* buffer);
// Read an escaped value and add the bytes consumed to *position.
u32 hffsExtractUint32UhhEsc(const u8* buffer, u32* position);
u16 hffsExtractUint16UhhEsc(const u8* buffer, u32* position);

inline constexpr u32 kHffsCrcSeed = 0x1234;
// Reflected CRC-32 (polynomial 0xEDB88320), register started at seed, no final inversion.
u32 hffsCrc32(const u8* data, u32 length, u32 seed);
u32 hffsCrc28(const u8* data, u32 length, u32 seed);  // hffsCrc32 & 0x7F7F7F7F
u32 hffsCrc14(const u8* data, u32 length, u32 seed);  // hffsCrc32 & 0x7F7F

// The value of exactly count hex digits; 0 for count 0, 0xFFFFFFFF when one is not a hex digit.
u32 hffsAsciiHexToUint32(const char* text, u32 count);
// At most n characters compared with A-Z folded to lower case: 0 when equal up to n or up to a NUL
// in the same place in both, else hffsNoMatch (-58).
HffsStatus hffs_strncmpIgnoreCase(const char* a, const char* b, u32 n);
