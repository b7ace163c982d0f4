// Loading of the runtime slots from FRAM, each copy checked and repaired from the other.
#include <cstdio>
#include <cstring>

#include "dbstart/db_startup.h"
#include "kernel/kernel.h"
#include "nvmem/fram.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"

namespace {

constexpr int kLoadDelayTicks = 2;
constexpr u8 kMaxSlotBytes = 5;

struct SlotCopy {
    u8 bytes[kMaxSlotBytes]{};
    bool valid = false;
};

SlotCopy read_copy(u8 copy, const RuntimeSlot& slot) {
    SlotCopy c;
    const u8* bytes = nvol::devices().fram_n_byte_read(copy, static_cast<u32>(slot.fram_offset), slot.size + 1u);
    if (bytes == nullptr) return c;
    std::memcpy(c.bytes, bytes, slot.size + 1u);
    c.valid = nvol::slot_checksum(c.bytes, slot.size) == c.bytes[slot.size];
    return c;
}

// Writes a good slot over both copies (the primary is rewritten with the bytes it holds, or the bad
// primary with the secondary's).
void write_both(const RuntimeSlot& slot, const SlotCopy& good) {
    if (nvol::devices().fram_n_byte_write(static_cast<u32>(slot.fram_offset), good.bytes, slot.size + 1u) != 0) {
        nvol_invalid_pa.store(1);
    }
}

void load_slot(const RuntimeSlot& slot) {
    const SlotCopy primary = read_copy(FRAM_PRIMARY, slot);
    const SlotCopy secondary = read_copy(FRAM_SECONDARY, slot);
    if (primary.valid) {
        std::memcpy(slot.storage, primary.bytes, slot.size);
        if (std::memcmp(primary.bytes, secondary.bytes, slot.size + 1u) != 0) write_both(slot, primary);
        return;
    }
    std::printf("Checksum error reading primary FRAM offset %d\n", slot.fram_offset);
    if (secondary.valid) {
        std::memcpy(slot.storage, secondary.bytes, slot.size);
        write_both(slot, secondary);
        return;
    }
    std::printf("Checksum error reading secondary FRAM offset %d\n", slot.fram_offset);
    // Neither copy is trustworthy: the value loaded from the EEPROM area stays, the slot is
    // rewritten from it and the database is reported (alarm 28) rather than rebuilt.
    nvol::write_runtime_slot(slot);
    nvol_invalid_pa.store(1);
}

}  // namespace

u8 nvol_load_runtime_params() {
    taskDelay(kLoadDelayTicks);
    const RuntimeEntry* table = runtime_nvol();
    for (u8 e = 0; e < nvol_size_of_runtime_nvol_table(); ++e) {
        if (table[e].slots == nullptr) return 1;
        for (u8 i = 0; i < table[e].instances; ++i) {
            const RuntimeSlot& slot = table[e].slots[i];
            if (slot.storage != nullptr && slot.size != 0 && slot.size < kMaxSlotBytes) load_slot(slot);
        }
    }
    return 0;
}
