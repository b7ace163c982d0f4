#pragma once
// The two FRAM copies of the non-volatile window (32,768 bytes each).
#include "base/types.h"
#include "kernel/kernel.h"
#include "nvmem/nv_map.h"

inline constexpr u32 kFramReadBufferSize = 256;

enum FramCopy : u8 { FRAM_PRIMARY = 0, FRAM_SECONDARY = 1 };

// Full while no FRAM access is in progress; the power-fail task takes it waiting forever so that
// it stops the processor only between accesses, and never gives it back: an access that starts
// after that waits for ever.
extern SEM_ID fram_power_fail_sem;

// Creates fram_power_fail_sem (full); called once per start-up before any FRAM access.
void fram_initialise();

// Copies length bytes (at most kFramReadBufferSize) of a copy (0 primary, any other value
// secondary) into the shared read buffer and returns it, valid until the next FRAM read. NULL when
// the range leaves the copy or the buffer.
const u8* fram_n_byte_read(u8 copy, u32 offset, u32 length);

// Writes and reads back byte by byte. 0 when all were written; 1 when the range leaves the copy or
// the buffer (nothing written) or at the first mismatch (earlier bytes stay written).
int fram_n_byte_write_to(u8 copy, u32 offset, const void* source, u32 length);

// Writes the primary copy and, only when that succeeded, the secondary; the last write's result.
int fram_n_byte_write(u32 offset, const void* source, u32 length);
// The same operation, for the stores made right after a watchdog power pat.
int fram_n_byte_write_nowait(u32 offset, const void* source, u32 length);
