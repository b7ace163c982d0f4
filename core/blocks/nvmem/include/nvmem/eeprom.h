#pragma once
// The EEPROM area (524,288 bytes) of the non-volatile window: the parameter database's home.
#include "base/types.h"
#include "nvmem/nv_map.h"

inline constexpr u32 kEepromReadBufferSize = 1024;

// Writes length bytes at offset, reading each byte back. 0 when all were written; 1 when the range
// leaves the area (nothing written) or at the first byte that reads back differently (the bytes
// before it stay written).
int eeprom_page_write(u32 offset, const void* source, u32 length);
int eeprom_byte_write(u32 offset, u8 value);

// Copies length bytes (at most kEepromReadBufferSize) into the shared read buffer and returns it;
// the bytes stay valid until the next EEPROM read. NULL when the range leaves the area or the
// buffer (nothing read).
const u8* eeprom_n_byte_read(u32 offset, u32 length);
