#pragma once
// The runtime table: parameters that change often, each instance with its own checksummed slot
// in FRAM (value bytes as stored, then the sum of their complements), written to both copies.
#include "base/types.h"
#include "model/cisp.h"

struct RuntimeSlot {
    u8 size = 0;            // value bytes (1, 2 or 4)
    u8* storage = nullptr;  // the value in block data (null when the address does not resolve)
    i16 fram_offset = 0;
};

struct RuntimeEntry {
    CISP cisp;           // instance field 0
    RuntimeSlot* slots;  // one per instance of the class; null until populated
    u8 instances;        // slot count
};

constexpr u8 NVOL_RUNTIME_ENTRIES = 33;
constexpr u32 NVOL_RUNTIME_FIRST_OFFSET = 256;

// The table; entries are populated by nvol_populate_runtime_nvol_table.
RuntimeEntry* runtime_nvol();
u8 nvol_size_of_runtime_nvol_table();
// Builds every slot (storage pointer, size, FRAM offset) and sets fram_used. A parameter that does
// not resolve keeps its place in FRAM with a null storage pointer.
void nvol_populate_runtime_nvol_table();
namespace nvol {
// First FRAM offset after the last slot (0 before population).
u32 fram_used();

// FRAM offset of a slot of slot_bytes that would start at offset: a slot never crosses a 256-byte
// boundary, it starts at the boundary instead.
constexpr u32 place_slot(u32 offset, u32 slot_bytes) {
    const u32 end = (offset + slot_bytes) % 256;
    return (end == 0 || end >= slot_bytes) ? offset : (offset / 256 + 1) * 256;
}
}  // namespace nvol
static_assert(nvol::place_slot(252, 5) == 256 && nvol::place_slot(251, 5) == 251 && nvol::place_slot(255, 1) == 255);

namespace nvol {
// Sum of the complements of the bytes, modulo 256 (no seed).
u8 slot_checksum(const u8* bytes, u8 size);
}  // namespace nvol

// The slot whose storage is dest, or null.
const RuntimeSlot* nvol_find_runtime_entry(const u8* dest);
// 0 when the address (instance field cleared) is an entry of the table, else 1.
u8 is_not_in_runtime_nvol_table(CISP cisp);

namespace nvol {
// Writes the slot from its storage (both copies) under the parameter-database semaphore; a
// failure sets nvol_invalid_pa. 0 or 1.
u8 write_runtime_slot(const RuntimeSlot& slot);
}  // namespace nvol
