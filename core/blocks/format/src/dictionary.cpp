/*
 * Turns class, instance, subclass and parameter numbers into names. The descriptors hold text ids
 * rather than texts, so each name lookup checks its numbers against the model's tables and then
 * passes the id found to PA_Get_Dict_String, which adds the current language. Numbers without a
 * descriptor end in a fixed text or, for instances, in a decimal number.
 */
#include "format/dictionary.h"

#include <cstdio>

#include "literal_text.h"
#include "model/instances.h"
#include "model/registry.h"
#include "model/texts.h"
#include "strings/unicode.h"

namespace {

constexpr LiteralText kWrongClass("Wrong C");
constexpr LiteralText kWrongSubclass("Wrong S");

const char16be* as_text(const u8* table_text) { return reinterpret_cast<const char16be*>(table_text); }

// Accepts the null info of an unknown class, so callers need only test the result.
const SubClassDescriptor* subclass_of(const ClassInfo* info, u8 subclass) {
    if (info == nullptr || info->subclasses == nullptr || subclass >= info->subclass_count) return nullptr;
    return &info->subclasses[subclass];
}

}  // namespace

const char16be* PA_Get_Dict_String(CISP cisp, i16 id) {
    // Only the class part of the CISP selects the table, which is why callers holding just a class
    // id fill the other parts with 0.
    return as_text(class_text(class_index(cisp_class(cisp)), id, current_language()));
}

const char16be* PA_Get_Dictionary_String(i16 id) {
    return PA_Get_Dict_String(make_cisp(VELK_STRINGS_CLASS, 0, 0, 0), id);
}

const char16be* PA_Get_Class_Name(u8 class_id) {
    const ClassInfo* info = class_info(class_id);
    if (info == nullptr) return kWrongClass.get();
    return PA_Get_Dict_String(make_cisp(class_id, 0, 0, 0), info->name);
}

const char16be* PA_Get_Instance_Name(u8 class_id, u8 instance, char16be* buf) {
    const ClassInfo* info = class_info(class_id);
    if (info != nullptr && info->instance_names != nullptr && instance < info->named_instances) {
        const char16be* name = PA_Get_Dict_String(make_cisp(class_id, 0, 0, 0), info->instance_names[instance]);
        if (name != nullptr) return name;
    }
    // Also reached when a named instance has no text. Instance 255 gives "256", which with its
    // terminator exactly fills the four characters.
    char digits[4];
    std::snprintf(digits, sizeof digits, "%u", instance + 1u);
    return unicode_fromAscii(buf, digits);
}

const char16be* PA_Get_SubClass_Name(u8 class_id, u8 subclass) {
    const ClassInfo* info = class_info(class_id);
    if (info == nullptr) return kWrongClass.get();
    const SubClassDescriptor* sc = subclass_of(info, subclass);
    if (sc == nullptr) return kWrongSubclass.get();
    return PA_Get_Dict_String(make_cisp(class_id, 0, subclass, 0), sc->name);
}

const char16be* PA_Get_Param_Name(CISP cisp) {
    const ClassInfo* info = class_info(cisp_class(cisp));
    if (info == nullptr) return kWrongClass.get();
    const SubClassDescriptor* sc = subclass_of(info, cisp_subclass(cisp));
    if (sc == nullptr || sc->parameters == nullptr || cisp_parameter(cisp) >= sc->count) return kWrongSubclass.get();
    return PA_Get_Dict_String(cisp, sc->parameters[cisp_parameter(cisp)].name_id());
}
