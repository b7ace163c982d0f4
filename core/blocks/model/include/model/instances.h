#pragma once
// Lookups of classes, instances and their data areas. Every function here validates its
// arguments: an unknown class or an out-of-range instance answers 0, null or INSTANCE_NODE_NONE.
#include <cstddef>

#include "base/be.h"
#include "model/cisp.h"
#include "model/descriptors.h"

// The engine's mode byte of the current cycle, passed to every execute entry and read by the
// parameter rules: 0x01 configuration cycle, 0x02 recreate, 0x04 instrument not running,
// 0x40 start sequence, 0x80 factory mode. Written by the engine under the parameter-database
// semaphore.
extern u8 Actual_FBlock_Mode;
constexpr u8 FBLOCK_MODE_CONFIG = 0x01;
constexpr u8 FBLOCK_MODE_RECREATE = 0x02;
constexpr u8 FBLOCK_MODE_NOT_RUNNING = 0x04;
constexpr u8 FBLOCK_MODE_START = 0x40;
constexpr u8 FBLOCK_MODE_FACTORY = 0x80;

// cl index of an external class id, or CLASS_TRANSLATE_NONE.
u8 class_index(u8 class_id);
// The class descriptor of an external class id, or null.
const ClassInfo* class_info(u8 class_id);
// Maximum instance count of the class; 0 for an id that names no class.
u8 GetMaxInstances(u8 class_id);
// Index of the key in inst_tab, or INSTANCE_NODE_NONE.
u16 find_exec(BlockKey key);
// The instance's RAM / NV area; null for an unknown class or an instance beyond the maximum.
u8* exe_get_RAM_data(BlockKey key);
u8* exe_get_nv_data(BlockKey key);

// Restores the defaults of every block: each class's cold-start entry for every instance in
// inst_tab order, then the wiring hook (which empties the wire table) when one is installed.
void exe_cold_start();
using ColdStartWiringFn = void (*)();
void set_cold_start_wiring_hook(ColdStartWiringFn fn);

// Writes the text "Class[.Instance].Subclass.Parameter" of the address into buf (capacity in
// 16-bit units, always terminated when capacity > 0) and returns buf.
char16be* cisp_to_text(CISP cisp, char16be* buf, std::size_t capacity);
