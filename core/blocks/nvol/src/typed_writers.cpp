// The typed writers: each builds the stored (big-endian) bytes of its value.
#include "nvol_context.h"

namespace {

// The width of T sets the stored length, so callers name the type explicitly to fix how many bytes
// are written at dest.
template <typename T>
u8 write_be(T value, u8* dest, u8 source) {
    u8 bytes[sizeof(T)];
    store_be<T>(bytes, value);
    return nvol_write_m(sizeof(T), bytes, dest, source);
}

}  // namespace

u8 nvol_write_uint8_m(u8 value, u8* dest, u8 source) { return nvol_write_m(1, &value, dest, source); }

u8 nvol_write_boolean_m(u8 value, u8* dest, u8 source) { return nvol_write_m(1, &value, dest, source); }

// Changes only the bits in mask: with 05 stored, setting mask 02 writes 07 and clearing mask 04
// writes 01. A null dest answers 0, the same as success.
u8 nvol_write_bit_m(u8 set, u8 mask, u8* dest, u8 source) {
    if (dest == nullptr) return 0;
    ParamDbLock lock;  // the read and the write of the byte are one step
    const u8 value = set != 0 ? static_cast<u8>(*dest | mask) : static_cast<u8>(*dest & ~mask);
    return nvol_write_m(1, &value, dest, source);
}

// Bit 0 takes the new state and bit 1 the previous one, with the other bits cleared. From 01, a
// new state of 0 stores 02, and another 0 stores 00.
u8 nvol_write_edge_m(u8 new_state, u8* dest, u8 source) {
    if (dest == nullptr) return 0;
    ParamDbLock lock;
    const u8 value = static_cast<u8>((new_state & 1u) | ((*dest & 1u) << 1));
    return nvol_write_m(1, &value, dest, source);
}

u8 nvol_write_uint16_m(u16 value, u8* dest, u8 source) { return write_be<u16>(value, dest, source); }
u8 nvol_write_int16_m(i16 value, u8* dest, u8 source) { return write_be<i16>(value, dest, source); }
u8 nvol_write_unicode_char_m(u16 value, u8* dest, u8 source) { return write_be<u16>(value, dest, source); }
u8 nvol_write_uint32_m(u32 value, u8* dest, u8 source) { return write_be<u32>(value, dest, source); }
u8 nvol_write_int32_m(i32 value, u8* dest, u8 source) { return write_be<i32>(value, dest, source); }
u8 nvol_write_time32_m(i32 value, u8* dest, u8 source) { return write_be<i32>(value, dest, source); }

u8 nvol_write_float32_m(u8* dest, u8 source, f64 value) { return write_be<f32>(static_cast<f32>(value), dest, source); }

// The float and its status go out as one five-byte write, status last, rather than as two separate
// commits.
u8 nvol_write_f32_status_m(const f32* value, u8 status, u8* dest, u8 source) {
    if (value == nullptr) return 0;
    u8 bytes[5];
    store_be<f32>(bytes, *value);
    bytes[4] = status;
    return nvol_write_m(5, bytes, dest, source);
}

u8 nvol_write_string_m(const char16be* text, char16be* dest, std::size_t capacity, u8 source) {
    if (dest == nullptr || capacity == 0) return 0;
    // The characters are committed as the block's own writes.
    const u8 commit_source = source == 1 ? 0 : source;
    // Held across the loop, so other tasks that take the semaphore never see half of the new text.
    ParamDbLock lock;
    u8 failed = 0;
    for (std::size_t k = 0; k < capacity; ++k) {
        // The last position is forced to zero: with capacity 4, ABCD is stored as ABC and a
        // terminator. A null text stores just the terminator.
        const u16 ch = (text == nullptr || k + 1 == capacity) ? u16{0} : static_cast<u16>(text[k]);
        // A failure is remembered but does not stop the loop, so the remaining characters are
        // still written.
        failed |= nvol_write_unicode_char_m(ch, dest[k].bytes(), commit_source);
        // Characters behind the terminator keep their old contents.
        if (ch == 0) break;
    }
    return failed;
}
