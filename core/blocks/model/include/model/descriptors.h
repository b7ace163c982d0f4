#pragma once
// Static descriptors of block classes, subclasses and parameters. All of them are generated from
// the per-class data files by tools/blockgen; nothing here is written by hand per class.
#include "base/types.h"
#include "model/cisp.h"

// A reference word (value, low limit, high limit) locates a value by its two top bits.
enum class RefKind : u8 { Ram, Nv, GlobalRom, ClassRom };
constexpr u16 REF_ASK_LIMITS = 0xFFFF;  // limit reference: ask the class's Limits entry

constexpr RefKind ref_kind(u16 ref) {
    const bool b15 = (ref & 0x8000u) != 0;
    const bool b14 = (ref & 0x4000u) != 0;
    if (b15) return b14 ? RefKind::ClassRom : RefKind::Nv;
    return b14 ? RefKind::GlobalRom : RefKind::Ram;
}
// Byte offset inside the area the reference names.
constexpr u16 ref_offset(u16 ref) {
    switch (ref_kind(ref)) {
        case RefKind::Nv: return ref & 0x7FFF;
        case RefKind::Ram: return ref;
        default: return ref & 0x3FFF;
    }
}
constexpr u16 make_ref(RefKind kind, u16 offset) {
    switch (kind) {
        case RefKind::Nv: return static_cast<u16>(0x8000u | offset);
        case RefKind::Ram: return offset;
        case RefKind::GlobalRom: return static_cast<u16>(0x4000u | offset);
        case RefKind::ClassRom: return static_cast<u16>(0xC000u | offset);
    }
    return offset;
}

// Rule numbers with bit 15 set belong to the shared Globals rule table.
constexpr bool is_global_rule(u16 rule) { return (rule & 0x8000u) != 0; }
constexpr u16 RULE_NEVER = 0x8000;

// Enumeration reference of a parameter without enumeration.
constexpr i8 ENUM_NONE = -128;

// Nine 16-bit words per parameter.
struct ParameterDescriptor {
    u16 name;      // w0: name text id (i16)
    u16 value;     // w1: value reference
    u16 low;       // w2: low-limit reference or REF_ASK_LIMITS
    u16 high;      // w3: high-limit reference or REF_ASK_LIMITS
    u16 avail;     // w4: availability rule
    u16 alter;     // w5: alterability rule, also the Effects rule
    u16 flags;     // w6: type, limit kind, configuration type, write access, wiring, format group
    u16 format;    // w7: format code, format group / secondary value, enumeration reference
    u16 no_clone;  // w8: prohibit cloning in bits 8-15

    constexpr i16 name_id() const { return static_cast<i16>(name); }
    constexpr u8 type() const { return static_cast<u8>(flags >> 12); }
    constexpr u8 limit_kind() const { return static_cast<u8>((flags >> 10) & 3); }
    constexpr u8 conf_type() const { return static_cast<u8>((flags >> 8) & 3); }
    constexpr u8 write_access() const { return static_cast<u8>((flags >> 6) & 3); }
    constexpr bool prohibit_wiring() const { return (flags & 0x20) != 0; }
    constexpr bool wire_effects() const { return (flags & 0x10) != 0; }
    constexpr bool uses_format_group() const { return (flags & 0x08) != 0; }
    constexpr u8 number_format() const { return static_cast<u8>(format >> 13); }
    constexpr u8 format_secondary() const { return static_cast<u8>((format >> 8) & 0x1F); }
    constexpr i8 enum_ref() const { return static_cast<i8>(static_cast<u8>(format & 0xFF)); }
    constexpr u8 prohibit_cloning() const { return static_cast<u8>(no_clone >> 8); }
    constexpr bool is_nv() const { return (value & 0x8000u) != 0; }
};
static_assert(sizeof(ParameterDescriptor) == 18);

// Descriptor word 6 field builders (used by the generated tables and test fixtures).
constexpr u16 make_param_flags(u8 type, u8 limit_kind, u8 conf_type, u8 write_access, bool prohibit_wiring,
                               bool wire_effects, bool format_group) {
    return static_cast<u16>((type << 12) | ((limit_kind & 3) << 10) | ((conf_type & 3) << 8) |
                            ((write_access & 3) << 6) | (prohibit_wiring ? 0x20 : 0) | (wire_effects ? 0x10 : 0) |
                            (format_group ? 0x08 : 0));
}
constexpr u16 make_param_format(u8 number_format, u8 secondary, i8 enum_ref) {
    return static_cast<u16>(((number_format & 7) << 13) | ((secondary & 0x1F) << 8) | static_cast<u8>(enum_ref));
}

struct SubClassDescriptor {
    i16 name;                               // subclass name text id; negative = shared text
    const ParameterDescriptor* parameters;  // null for an empty subclass
    u8 count;                               // number of descriptors
    u16 avail;                              // subclass availability rule
    const u8* display_order;                // front-panel order of the parameters, or null
};

// One value of an enumeration: {u8 value, u8 0, i16 text id}.
struct EnumPair {
    u8 value;
    u8 zero;
    i16 text;
};
// {pairs, u8 count, u8 0, u16 0xFFFF}.
struct EnumDescriptor {
    const EnumPair* pairs;
    u8 count;
    u8 zero;
    u16 ffff;
};

// One entry of a class's format-group table: where units and display resolution come from.
// Each word is a CISP, or 0xFFFFFFxx for a fixed value xx.
struct FormatGroup {
    u32 units;
    u32 resolution;
};

// Block entry points; any may be absent (null).
using ExecuteFn = void (*)(u8 mode, u8* ram, u8* nv, u8* class_nv, u8 instance);
using ColdStartFn = void (*)(u8 zero, u8* ram, u8* nv, u8 instance);
using AvailAltFn = u8 (*)(u16 rule, u8* ram, u8* nv, u8 source, u8 connection);
using EffectsFn = u8 (*)(u16 rule, u8* ram, u8* nv, u8 source, u8 connection);
// Answers of an Effects entry that tell the writer the write did not take effect (its value may
// stay stored). Every other answer means the write is done.
inline constexpr u8 EFFECT_REFUSED = 0xFE;        // the value cannot be acted on
inline constexpr u8 EFFECT_NOT_PERMITTED = 0xFF;  // the writer may not do this
// Address of the low (which 0) or high (which 1) limit value, read with the parameter's type.
using LimitsFn = const void* (*)(CISP cisp, u8 which);

struct ClassInfo {
    i16 name;                              // 1. class name text id
    const i16* instance_names;             // 2. instance name text ids, or null
    u8 named_instances;                    //    count of named instances
    u8* ram;                               // 3. RAM area of all instances
    u16 ram_bytes;                         //    RAM bytes per instance
    u8* nv;                                // 4. NV area of all instances (in the NV mirror)
    u16 nv_bytes;                          //    NV bytes per instance
    const SubClassDescriptor* subclasses;  // 5.
    const u8* ui_subclass_order;           // 6. front-panel subclass order (subclass_count entries)
    u8 subclass_count;                     // 7. subclass 0 included
    ExecuteFn execute;                     // 8.
    ColdStartFn cold_start;
    AvailAltFn avail_alt;
    EffectsFn effects;
    LimitsFn limits;
    const EnumDescriptor* enums;      // 9. class enumerations, or null
    const u8* rom_values;             // 10. class constants that limit references point to, or null
    u16 reserved;                     // 11. 0xFFFF in every class with entry points
    const FormatGroup* format_group;  // 12. or null
    // Bounds of the tables above, so that references from outside can be checked.
    u8 enum_count;
    u16 rom_values_bytes;
    u8 format_group_count;
};

// One entry of cl: {maximum instance count, class descriptor}.
struct ClassEntry {
    u8 max_instances;
    const ClassInfo* info;
};
