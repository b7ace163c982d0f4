#pragma once
// The block's records by instance, and the durable writes the block makes into its own NV fields.
#include <cstddef>

#include "blockgen/ModbusDevice.h"

namespace mbdevice {

constexpr u8 kSlaves = 32;
constexpr u8 kInstances = 232;

ModbusDevice_nv_t* nvOf(u8 instance);
ModbusDevice_ram_t* ramOf(u8 instance);
// The instance of a record of this class (by its place in the class's area).
u8 instanceOf(const u8* nvOrRam, bool isNv);
inline u8 instanceOf(const ModbusDevice_nv_t* nv) { return instanceOf(reinterpret_cast<const u8*>(nv), true); }
inline u8 instanceOf(const ModbusDevice_ram_t* ram) { return instanceOf(reinterpret_cast<const u8*>(ram), false); }

// The profile of a data item's slave (0 for a slave number out of range).
u8 slaveProfile(const ModbusDevice_nv_t* item);

void writeU8(u8& field, u8 value);
void writeF32(befloat& field, f64 value);
// An 8-bit text into a 16-bit text field of capacity characters (terminator included).
void writeText(char16be* field, std::size_t capacity, const char* text);
// The 16-bit text narrowed to 8 bits into out (capacity bytes, always terminated).
void narrowText(const char16be* field, std::size_t fieldCapacity, char* out, std::size_t capacity);

}  // namespace mbdevice
