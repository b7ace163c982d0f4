// The runtime table and its FRAM slots.
#include "nvol/runtime_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include "model/data_types.h"
#include "model/instances.h"
#include "nvol/nvol_devices.h"
#include "nvol_context.h"
#include "param/param_access.h"

namespace {

struct RuntimeAddress {
    CISP cisp;
    u8 size;  // value bytes by the parameter's type; fixed here because it shapes the FRAM layout
};

// The address is built with instance 0. Populating puts the real instance in, and
// is_not_in_runtime_nvol_table compares against this form.
constexpr RuntimeAddress rt(u8 class_id, u8 subclass, u8 parameter, u8 size) {
    return RuntimeAddress{make_cisp(class_id, 0, subclass, parameter), size};
}

// Table order is slot order in FRAM: a stored layout, never reordered.
constexpr std::array<RuntimeAddress, NVOL_RUNTIME_ENTRIES> kRuntimeAddresses = {
    rt(0xE6, 3, 13, 1), rt(0xE6, 4, 13, 1), rt(0xE6, 1, 3, 4),  rt(0xE6, 1, 11, 4), rt(0xE6, 1, 12, 4),
    rt(0xE6, 1, 21, 1), rt(0xE6, 3, 19, 1), rt(0xE6, 4, 19, 1), rt(0xDA, 0, 27, 4), rt(0xDA, 2, 7, 4),
    rt(0xDA, 2, 14, 1), rt(0xDA, 2, 15, 1), rt(0xDA, 2, 16, 1), rt(0xDA, 0, 33, 4), rt(0xDA, 2, 13, 4),
    rt(0xDA, 2, 12, 4), rt(0xE6, 3, 6, 4),  rt(0xE6, 4, 6, 4),  rt(0x00, 0, 0, 4),  rt(0x00, 0, 2, 4),
    rt(0x00, 0, 1, 1),  rt(0x00, 0, 3, 1),  rt(0x04, 0, 8, 4),  rt(0x04, 0, 11, 1), rt(0xD5, 0, 2, 4),
    rt(0xD5, 0, 5, 1),  rt(0xF0, 0, 5, 4),  rt(0xF1, 0, 29, 4), rt(0xF1, 0, 31, 4), rt(0xF1, 0, 48, 1),
    rt(0xF1, 0, 46, 4), rt(0xF1, 0, 47, 4), rt(0xE8, 3, 19, 4),
};

struct Table {
    // The entries and by_storage hold plain pointers into the slots vectors, so those vectors must
    // not be resized without rebuilding both.
    std::array<RuntimeEntry, NVOL_RUNTIME_ENTRIES> entries{};
    std::array<std::vector<RuntimeSlot>, NVOL_RUNTIME_ENTRIES> slots{};
    // Slots by storage address (table order kept among equal addresses) for the writers' lookup.
    std::vector<const RuntimeSlot*> by_storage;
    u32 fram_used = 0;

    Table() { forget(); }
    // Entries keep their addresses but lose their slots, which leaves an empty table that lookups
    // can still search.
    void forget() {
        for (u8 k = 0; k < NVOL_RUNTIME_ENTRIES; ++k) {
            entries[k] = RuntimeEntry{kRuntimeAddresses[k].cisp, nullptr, 0};
            slots[k].clear();
        }
        by_storage.clear();
        fram_used = 0;
    }
};

Table g_table;

}  // namespace

RuntimeEntry* runtime_nvol() { return g_table.entries.data(); }
u8 nvol_size_of_runtime_nvol_table() { return NVOL_RUNTIME_ENTRIES; }
u32 nvol::fram_used() { return g_table.fram_used; }
void nvol::forget_runtime_table() { g_table.forget(); }

// Sums the complemented bytes modulo 256: 01 02 gives FE + FD = 1FB, kept as FB. Four zero bytes
// give FC, so an all-zero slot of that size does not match its own checksum byte.
u8 nvol::slot_checksum(const u8* bytes, u8 size) {
    u8 sum = 0;
    for (u8 k = 0; k < size; ++k) sum = static_cast<u8>(sum + static_cast<u8>(~bytes[k]));
    return sum;
}

// Lays the slots out one after another, entry by entry and instance by instance. Each offset
// depends on the sizes and instance counts before it, so changing either can move later slots away
// from their stored values.
void nvol_populate_runtime_nvol_table() {
    g_table.forget();
    u32 offset = NVOL_RUNTIME_FIRST_OFFSET;
    for (u8 e = 0; e < NVOL_RUNTIME_ENTRIES; ++e) {
        RuntimeEntry& entry = g_table.entries[e];
        const u8 instances = GetMaxInstances(cisp_class(entry.cisp));
        std::vector<RuntimeSlot>& slots = g_table.slots[e];
        slots.resize(instances);
        for (u8 i = 0; i < instances; ++i) {
            const CISP cisp = cisp_with_instance(entry.cisp, i);
            RuntimeSlot& slot = slots[i];
            slot.size = kRuntimeAddresses[e].size;
            slot.storage = PA_Get_Value_Pointer(cisp);
            // The extra byte holds the checksum behind the value: a 4-byte value placed at offset
            // n fills n to n+3, its checksum n+4, and the search for the next slot starts at n+5.
            offset = nvol::place_slot(offset, slot.size + 1u);
            // The field is a signed 16-bit number, so the layout has to stay below offset 32768.
            slot.fram_offset = static_cast<i16>(offset);
            offset += slot.size + 1u;
        }
        entry.slots = slots.data();
        entry.instances = instances;
    }
    g_table.fram_used = offset;
    // Indexed only after every vector has its final size, because the index keeps the addresses of
    // the slots. Slots without storage still occupy FRAM but cannot be found by address.
    for (const std::vector<RuntimeSlot>& slots : g_table.slots) {
        for (const RuntimeSlot& slot : slots) {
            if (slot.storage != nullptr && slot.size != 0) g_table.by_storage.push_back(&slot);
        }
    }
    std::stable_sort(g_table.by_storage.begin(), g_table.by_storage.end(),
                     [](const RuntimeSlot* a, const RuntimeSlot* b) { return a->storage < b->storage; });
}

// Binary search for an exact match on the start of a value; an address inside a multi-byte value
// finds nothing. Among slots sharing an address, the first in table order is returned.
const RuntimeSlot* nvol_find_runtime_entry(const u8* dest) {
    const auto& v = g_table.by_storage;
    const auto it =
        std::lower_bound(v.begin(), v.end(), dest, [](const RuntimeSlot* s, const u8* p) { return s->storage < p; });
    return it != v.end() && (*it)->storage == dest ? *it : nullptr;
}

// The answer is inverted: 0 means the parameter is in the table. The instance is zeroed first, so
// every instance of a listed parameter matches, even before the table is populated.
u8 is_not_in_runtime_nvol_table(CISP cisp) {
    const CISP key = cisp_with_instance(cisp, 0);
    const auto same = [key](const RuntimeAddress& a) { return a.cisp == key; };
    return std::find_if(kRuntimeAddresses.begin(), kRuntimeAddresses.end(), same) != kRuntimeAddresses.end() ? 0 : 1;
}

u8 nvol::write_runtime_slot(const RuntimeSlot& slot) {
    // The size is read once and checked: taking the lock could change the slot as far as the
    // compiler knows, and it then warns that bytes[size] may be out of the array.
    const u8 size = slot.size;
    // Four value bytes plus the checksum fill the five-byte buffer exactly. A slot refused here
    // answers 1 without setting nvol_invalid_pa, unlike a failed device write.
    if (slot.storage == nullptr || size == 0 || size > 4) return 1;
    ParamDbLock lock;
    u8 bytes[5];
    // The checksum is taken over this copy, so it always belongs to the bytes that are written.
    for (u8 k = 0; k < size; ++k) bytes[k] = slot.storage[k];
    bytes[size] = nvol::slot_checksum(bytes, size);
    if (nvol::devices().fram_n_byte_write(static_cast<u32>(slot.fram_offset), bytes, size + 1u) != 0) {
        nvol_invalid_pa.store(1);
        return 1;
    }
    return 0;
}
