#include "instrument/instrument_records.h"

#include <cstring>
#include <iterator>

#include "model/instances.h"
#include "param/seams.h"
#include "strings/unicode.h"

namespace {

constexpr BlockKey kInstance0 = make_block_key(qv_instrument_CLASS_ID, 0);

}  // namespace

qv_instrument_ram_t* instrument_ram() { return reinterpret_cast<qv_instrument_ram_t*>(exe_get_RAM_data(kInstance0)); }

qv_instrument_nv_t* instrument_nv() { return reinterpret_cast<qv_instrument_nv_t*>(exe_get_nv_data(kInstance0)); }

u8 instrument_block::nv_write(void* dest, const void* bytes, u8 length, u8 source) {
    return nv_commit(static_cast<u8*>(dest), static_cast<const u8*>(bytes), length, source);
}

u8 instrument_block::nv_write_u8(u8* dest, u8 value, u8 source) {
    return instrument_block::nv_write(dest, &value, 1, source);
}

u8 instrument_block::nv_write_i32(bei32* dest, i32 value, u8 source) {
    const bei32 stored = value;
    return instrument_block::nv_write(dest, stored.bytes(), sizeof stored, source);
}

u8 instrument_block::nv_write_text(char16be* dest, std::size_t capacity, const char16be* text, u8 source) {
    if (capacity == 0) return 0;
    // The whole field is built first and written in one commit, so a cut power never leaves half
    // a text, and the zeros after the terminator wipe what a longer earlier text left behind.
    char16be staged[64]{};
    const std::size_t room = capacity < std::size(staged) ? capacity : std::size(staged);
    for (std::size_t n = 0; text != nullptr && n + 1 < room && text[n] != 0; ++n) staged[n] = text[n];
    return instrument_block::nv_write(dest, staged, static_cast<u8>(room * sizeof(char16be)), source);
}

void instrument_block::set_ram_text(char16be* dest, std::size_t capacity, const char* text) {
    if (capacity == 0) return;
    unicode_ncopyFromAscii(dest, text, static_cast<u16>(capacity - 1));
}
