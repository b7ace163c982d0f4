#pragma once
// The security area (524,288 bytes) of the non-volatile window, holding the security file's copy.
#include "base/types.h"
#include "nvmem/nv_map.h"

// clear non-zero: fills the whole area with 0 (offset and length ignored). Otherwise copies length
// bytes to offset. 0 when done; 1 when length exceeds the area or the range leaves it (nothing
// changed).
int sysWriteSecurity(const void* source, u32 offset, u32 length, u8 clear);

// Address of the area's byte at offset (kSecuritySize - offset bytes follow), NULL beyond the area.
const u8* sysReadSecurity(u32 offset);
