#pragma once
// Byte access to the board's non-volatile window, by offset from its start.
#include "base/types.h"

namespace nv_window {

// Bytes of the mapped window (0 when the board has none).
u32 size();

// True when [offset, offset + length) lies inside the mapped window.
bool covers(u32 offset, u32 length);

// Address of a window offset (NULL when the window does not reach it).
u8* at(u32 offset);

// Writes the bytes one by one, reading each back; answers how many were written before the first
// mismatch (length when all agree). The caller has checked the range.
u32 writeVerified(u32 offset, const u8* source, u32 length);

// Stores the bytes without reading them back. The caller has checked the range.
void store(u32 offset, const u8* source, u32 length);

// Sets the bytes to zero. The caller has checked the range.
void clear(u32 offset, u32 length);

void read(u32 offset, u8* destination, u32 length);

}  // namespace nv_window
