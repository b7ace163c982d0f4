/*
 * Finds the enumeration table belonging to a parameter and tells whether a value is listed in it.
 * The public functions resolve the address and go through enum_of, which picks a shared table or
 * one of the class's own; the search is linear over the pairs.
 */
#include "param/enums.h"

#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "resolved_param.h"

namespace {
constexpr i8 kOffOnRef = -8;
}

namespace param_detail {

const EnumDescriptor* enum_of(const Param& p) {
    const i8 ref = p.at.desc->enum_ref();
    if (ref == ENUM_NONE) return nullptr;
    const EnumDescriptor* e = nullptr;
    if (ref < 0) {
        // The complement turns negative references into indexes from 0: -1 gives 0, -8 gives 7.
        const int index = ~ref;
        if (index < GlobalsEnumsCount) e = &GlobalsEnums[index];
    } else {
        const ClassInfo* info = p.at.info;
        if (info->enums != nullptr && ref < info->enum_count) e = &info->enums[ref];
    }
    // Empty tables count as none, so callers may read the last pair without checking the count.
    return (e != nullptr && e->pairs != nullptr && e->count > 0) ? e : nullptr;
}

bool is_value_enumerated(const Param& p, i32 value) {
    const EnumDescriptor* e = enum_of(p);
    if (e == nullptr) return false;
    const u8 type = p.at.desc->type();
    const bool is_signed =
        p.at.desc->enum_ref() >= 0 && (type == PT_I16 || type == PT_F32 || type == PT_F32_STATUS || type == PT_I32);
    return find_enum_pair(e, value, is_signed) >= 0;
}

}  // namespace param_detail

const EnumDescriptor* param_enum(CISP cisp) {
    param_detail::Param p;
    return param_detail::resolve(cisp, &p) ? param_detail::enum_of(p) : nullptr;
}

int find_enum_pair(const EnumDescriptor* e, i32 value, bool is_signed) {
    if (e == nullptr || e->pairs == nullptr) return -1;
    for (int k = 0; k < e->count; ++k) {
        // With signed matching, a pair value of 255 compares as -1.
        const i32 v = is_signed ? static_cast<i8>(e->pairs[k].value) : e->pairs[k].value;
        if (v == value) return k;
    }
    return -1;
}

bool sparse_enum(const EnumDescriptor* e) {
    if (e == nullptr || e->count == 0) return false;
    // Expects ascending values without duplicates: 0, 1, 2 spans 2 and is dense; 0, 1, 4 spans 4
    // and is sparse.
    return (e->count - 1) != (e->pairs[e->count - 1].value - e->pairs[0].value);
}

bool is_value_enumerated(CISP cisp, i32 value) {
    param_detail::Param p;
    return param_detail::resolve(cisp, &p) && param_detail::is_value_enumerated(p, value);
}

u8 ui_get_num_enums(CISP cisp) {
    const EnumDescriptor* e = param_enum(cisp);
    return e != nullptr ? e->count : 0;
}

bool isEnumerated(CISP cisp) { return param_enum(cisp) != nullptr && GetParameterEnumRef(cisp) != kOffOnRef; }
