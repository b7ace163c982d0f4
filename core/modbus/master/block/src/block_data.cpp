// Records by instance and the block's durable writes into its NV fields (write source 0).
#include "block_data.h"

#include "model/instances.h"
#include "nvol/nvol.h"

namespace mbdevice {

// Finds the block's NV and RAM records by instance and writes NV fields through the nvol calls.
// instanceOf goes the other way, dividing a record's distance from instance 0 by the record size,
// so it needs a pointer into that same area. The number writers skip the NV write when the value
// is unchanged, while writeText always writes.
ModbusDevice_nv_t* nvOf(u8 instance) {
    return reinterpret_cast<ModbusDevice_nv_t*>(exe_get_nv_data(make_block_key(ModbusDevice_CLASS_ID, instance)));
}

ModbusDevice_ram_t* ramOf(u8 instance) {
    return reinterpret_cast<ModbusDevice_ram_t*>(exe_get_RAM_data(make_block_key(ModbusDevice_CLASS_ID, instance)));
}

u8 instanceOf(const u8* record, bool isNv) {
    const u8* base = isNv ? reinterpret_cast<const u8*>(nvOf(0)) : reinterpret_cast<const u8*>(ramOf(0));
    const std::size_t size = isNv ? sizeof(ModbusDevice_nv_t) : sizeof(ModbusDevice_ram_t);
    return static_cast<u8>(static_cast<std::size_t>(record - base) / size);
}

u8 slaveProfile(const ModbusDevice_nv_t* item) { return item->slave < kSlaves ? nvOf(item->slave)->profile : 0; }

void writeU8(u8& field, u8 value) {
    if (field != value) nvol_write_uint8_m(value, &field, 0);
}

void writeF32(befloat& field, f64 value) {
    // Compared as f32, since a double 0.1 never equals the stored float and would be written every
    // time.
    if (static_cast<f64>(field.get()) != static_cast<f64>(static_cast<f32>(value))) {
        nvol_write_float32_m(reinterpret_cast<u8*>(&field), 0, value);
    }
}

void writeText(char16be* field, std::size_t capacity, const char* text) {
    char16be wide[64] = {};
    std::size_t i = 0;
    for (; i + 1 < capacity && i + 1 < sizeof wide / sizeof wide[0] && text[i] != '\0'; ++i) {
        // The cast to u8 stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
        wide[i] = static_cast<u8>(text[i]);
    }
    nvol_write_string_m(wide, field, capacity, 0);
}

void narrowText(const char16be* field, std::size_t fieldCapacity, char* out, std::size_t capacity) {
    std::size_t i = 0;
    for (; i < fieldCapacity && i + 1 < capacity && field[i].get() != 0; ++i)
        out[i] = static_cast<char>(field[i].get());
    out[i] = '\0';
}

}  // namespace mbdevice
