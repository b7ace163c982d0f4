/*
 * Finds the text that stands for a numeric value by searching value/text pairs, held either per
 * class or in a global table. The public lookups differ in how they reach a descriptor and then
 * share one search, which gives null when no pair matches. The ui_ functions replace that null
 * with the decimal number and report through is_enum which of the two came back. One Modbus
 * parameter bypasses the pairs and shows the name stored for the selected device.
 */
#include "format/enum_text.h"

#include "format/dictionary.h"
#include "format/number_text.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/enums.h"
#include "param/param_access.h"

namespace {

// The Modbus master's "Slave Device": its value selects a device, whose name is its text.
constexpr u8 kModbusDeviceClass = 0xF7;
constexpr CISP kSlaveDevice = make_cisp(kModbusDeviceClass, 0, 3, 0);
constexpr std::size_t kDeviceNameOffset = 30;
constexpr std::size_t kDeviceNameMax = 64;

// A negative ref selects a global enumeration by its complement, so -1 is entry 0 and -2 is entry
// 1; other refs index the class's own table. ENUM_NONE is tested first so that it is not taken for
// an index. A descriptor without pairs is also returned as null.
const EnumDescriptor* enumeration(u8 class_id, i8 ref) {
    const EnumDescriptor* e = nullptr;
    if (ref == ENUM_NONE) return nullptr;
    if (ref < 0) {
        const int index = ~ref;
        if (index < GlobalsEnumsCount) e = &GlobalsEnums[index];
    } else {
        const ClassInfo* info = class_info(class_id);
        if (info != nullptr && info->enums != nullptr && ref < info->enum_count) e = &info->enums[ref];
    }
    return (e != nullptr && e->pairs != nullptr && e->count > 0) ? e : nullptr;
}

const char16be* pair_text(u8 class_id, const EnumDescriptor* e, i32 value, bool is_signed) {
    const int k = find_enum_pair(e, value, is_signed);
    if (k < 0) return nullptr;
    return PA_Get_Dict_String(make_cisp(class_id, 0, 0, 0), e->pairs[k].text);
}

// The device's name field, copied so that a name without terminator ends at the device's area.
const char16be* device_name(i32 device) {
    thread_local char16be name[kDeviceNameMax + 1];
    if (device < 0 || device >= GetMaxInstances(kModbusDeviceClass)) return nullptr;
    const ClassInfo* info = class_info(kModbusDeviceClass);
    const u8* nv = exe_get_nv_data(make_block_key(kModbusDeviceClass, static_cast<u8>(device)));
    if (nv == nullptr || info->nv_bytes <= kDeviceNameOffset) return nullptr;
    // Characters take two bytes each: an area of 50 bytes leaves (50 - 30) / 2 = 10 of them from
    // the name's offset on.
    const std::size_t room = (info->nv_bytes - kDeviceNameOffset) / 2;
    const u8* field = nv + kDeviceNameOffset;
    std::size_t n = 0;
    for (; n < room && n < kDeviceNameMax && load_be<u16>(field + 2 * n) != 0; ++n)
        name[n] = load_be<u16>(field + 2 * n);
    name[n] = 0;
    return name;
}

const char16be* number_or_enum(const char16be* text, i32 value, u8* is_enum) {
    if (is_enum != nullptr) *is_enum = text != nullptr ? 1 : 0;
    return text != nullptr ? text : int_to_unicode(value);
}

}  // namespace

// The instance is zeroed before the comparison so that the device parameter is recognised in
// whichever instance it is asked for. Signed matching is requested only for a class's own
// enumeration on a signed or float type; the PA_ lookups below request unsigned matching
// throughout.
const char16be* get_enum_string(CISP cisp, i32 value) {
    if (!PA_InvalidParameter(cisp) && cisp_with_instance(cisp, 0) == kSlaveDevice) return device_name(value);
    const i8 ref = GetParameterEnumRef(cisp);
    const u8 type = PA_Get_Type(cisp);
    const bool is_signed = ref >= 0 && (type == PT_I16 || type == PT_F32 || type == PT_F32_STATUS || type == PT_I32);
    return pair_text(cisp_class(cisp), param_enum(cisp), value, is_signed);
}

const char16be* PA_Get_Param_Enum_String(CISP cisp, i32 value) {
    return pair_text(cisp_class(cisp), param_enum(cisp), value, false);
}

const char16be* PA_Get_Class_Enum_String(u8 class_id, i8 ref, i32 value) {
    return pair_text(class_id, enumeration(class_id, ref), value, false);
}

const char16be* PA_Get_Globals_Enum_String(i8 ref, i32 value) {
    if (ref >= 0 || ref == ENUM_NONE) return nullptr;
    return pair_text(VELK_STRINGS_CLASS, enumeration(VELK_STRINGS_CLASS, ref), value, false);
}

const char16be* PA_Get_Enum_String(u8 index, i32 value) {
    // A larger index would turn negative in the i8 cast and select from the global table instead.
    if (index > 127) return nullptr;
    return pair_text(VELK_STRINGS_CLASS, enumeration(VELK_STRINGS_CLASS, static_cast<i8>(index)), value, false);
}

u8 PA_Get_NumOf_Enums(i8 index) {
    if (index < 0) return 0;
    const EnumDescriptor* e = enumeration(VELK_STRINGS_CLASS, index);
    return e != nullptr ? e->count : 0;
}

const char16be* PA_Get_Current_Language() {
    const u8* value = PA_Get_Value_Pointer(INSTRUMENT_LANGUAGE);
    return value != nullptr ? PA_Get_Param_Enum_String(INSTRUMENT_LANGUAGE, *value) : nullptr;
}

const char16be* PA_Get_Current_TimeZone() {
    const u8* value = PA_Get_Value_Pointer(INSTRUMENT_TIME_ZONE);
    return value != nullptr ? PA_Get_Param_Enum_String(INSTRUMENT_TIME_ZONE, *value) : nullptr;
}

const char16be* ui_int_to_enum(CISP cisp, i32 value, u8* is_enum) {
    return number_or_enum(get_enum_string(cisp, value), value, is_enum);
}

const char16be* ui_bool_to_str(CISP cisp, u8 byte, u8* is_enum) {
    // The low three bits of the number format say which bit is shown: format 3 with byte 0x08
    // gives (8 >> 3) & 1 = 1.
    const u8 bit = static_cast<u8>(Get_Number_Format(cisp) & 7);
    return ui_int_to_enum(cisp, (byte >> bit) & 1, is_enum);
}

const char16be* ui_edge_to_str(CISP cisp, u8 byte, u8* is_enum) { return ui_int_to_enum(cisp, byte & 1, is_enum); }
