#pragma once
// The instrument block's single instance: typed views of its RAM and non-volatile records, and the
// one path by which instrument code changes a non-volatile field.
#include <cstddef>

#include "blockgen/qv_instrument.h"

// The records of instance 0 inside the block data areas.
qv_instrument_ram_t* instrument_ram();
qv_instrument_nv_t* instrument_nv();

namespace instrument_block {
// Writes length bytes (stored, big-endian form) over the NV field at dest through the storage
// layer's commit, which keeps the page checksums and makes the change durable for the write
// source. Returns the commit's answer (0 = done).
u8 nv_write(void* dest, const void* bytes, u8 length, u8 source);
u8 nv_write_u8(u8* dest, u8 value, u8 source);
u8 nv_write_i32(bei32* dest, i32 value, u8 source);
// Writes the text and its terminator into a field of capacity characters (the record's text fields
// hold at most 49), zeros after it, in one commit; a longer text is cut so that the last position
// always holds the terminator.
u8 nv_write_text(char16be* dest, std::size_t capacity, const char16be* text, u8 source);

// Sets the RAM record's diagnostics flag and publishes it to the tasks that ask for it outside the
// parameter database's lock (instInDiagnosticsMode).
void set_diagnostics_enabled(qv_instrument_ram_t* r, bool on);

// Copies 8-bit text into a 16-bit RAM field of capacity characters, always terminated.
void set_ram_text(char16be* dest, std::size_t capacity, const char* text);

template <std::size_t N>
void set_ram_text(char16be (&dest)[N], const char* text) {
    set_ram_text(dest, N, text);
}
}  // namespace instrument_block
