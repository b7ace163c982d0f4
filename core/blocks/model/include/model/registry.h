#pragma once
// The generated class registry: the class table, the external-id map, the instance list, the text
// tables, the shared enumerations and constants, and the block data areas.
//
// These are defined by the registry that tools/blockgen generates (target qm_core_blocks_registry,
// an OBJECT library that every executable links once; test binaries may link a test registry in
// its place). The model only declares them.
#include <cstddef>

#include "base/types.h"
#include "model/cisp.h"
#include "model/descriptors.h"

constexpr u8 CLASS_COUNT = 49;
constexpr u16 INSTANCE_COUNT = 1253;
constexpr std::size_t BLOCK_RAM_BYTES = 236552;
constexpr std::size_t NV_MIRROR_BYTES = 468832;
constexpr u8 CLASS_TRANSLATE_NONE = 0xFF;
// fb_dict_p holds one text table per cl index and the shared table last.
constexpr u8 GLOBALS_TEXT_TABLE = CLASS_COUNT;

// {maximum instance count, ClassInfo} in cl order; the cl index is also the text-table index.
extern const ClassEntry cl[CLASS_COUNT];
// External class id -> cl index, CLASS_TRANSLATE_NONE for an id that names no class.
extern const u8 class_translate[256];
// Every block instance as a block key, sorted by external class id and instance.
extern const BlockKey inst_tab[INSTANCE_COUNT];
// Text tables (UTF-16BE, five languages) by cl index; entry GLOBALS_TEXT_TABLE is the shared table.
extern const u8* const fb_dict_p[CLASS_COUNT + 1];
// The shared enumerations (referenced by negative enumeration references, ~ref is the index).
extern const EnumDescriptor GlobalsEnums[];
extern const u8 GlobalsEnumsCount;
// Shared limit constants (big-endian), referenced by GlobalRom references.
extern const u8 g_ROM_values[];
extern const u16 g_ROM_values_bytes;

// RAM data of every instance of every class, class areas back to back in cl order.
extern u8 g_block_ram[BLOCK_RAM_BYTES];
// The NV mirror: class NV areas at their fixed offsets; byte k is byte k of the EEPROM image.
extern u8 g_nv_mirror[NV_MIRROR_BYTES];
// Offset of each class's NV area in the mirror, by cl index.
extern const u32 g_nv_class_offset[CLASS_COUNT];
