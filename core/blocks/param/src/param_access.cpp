// Resolution and descriptor fields.
#include "param/param_access.h"

#include "model/instances.h"
#include "resolved_param.h"

namespace param_detail {

// The address is recorded even when resolution fails, but the rest of the record may be used only
// after true.
bool resolve(CISP cisp, Param* out) {
    out->cisp = cisp;
    return resolve_cisp(cisp, &out->at);
}

u8* value_pointer(const Param& p) {
    // values live in block data; a constant-table value reference is not writable
    return const_cast<u8*>(resolve_reference(p.at, p.at.desc->value));
}

// A limit is either a reference like the value's own or, with REF_ASK_LIMITS, computed by the
// class callback, which gets 1 for high and 0 for low. Null means there is no limit to read, so
// callers must test for it.
const u8* limit_address(const Param& p, bool high) {
    const u16 ref = high ? p.at.desc->high : p.at.desc->low;
    if (ref == REF_ASK_LIMITS) {
        const LimitsFn limits = p.at.info->limits;
        return limits != nullptr ? static_cast<const u8*>(limits(p.cisp, high ? 1 : 0)) : nullptr;
    }
    return resolve_reference(p.at, ref);
}

bool is_bit_field(const Param& p) {
    const u8 type = p.at.desc->type();
    // The type test matters because a PT_BIT parameter uses the number format as its bit position;
    // a bit at position 1 would otherwise pass for a bit field.
    return p.at.desc->number_format() == 1 && (type == PT_U8 || type == PT_I16);
}

// For a bit field the high limit holds the number of fields instead of a largest value. Any other
// parameter counts as one field.
u8 num_fields(const Param& p) {
    if (!is_bit_field(p)) return 1;
    ParamValue high;
    load_limit(p, true, &high);
    return p.at.desc->type() == PT_U8 ? high.byte : static_cast<u8>(high.i16v);
}

}  // namespace param_detail

using param_detail::Param;

namespace {

// Shared look-up of the descriptor getters below. Null stands for an unresolved address, which
// each getter turns into its own neutral answer.
const ParameterDescriptor* desc_of(CISP cisp) {
    Param p;
    return param_detail::resolve(cisp, &p) ? p.at.desc : nullptr;
}

const u8* limit_of(CISP cisp, bool high) {
    Param p;
    return param_detail::resolve(cisp, &p) ? param_detail::limit_address(p, high) : nullptr;
}

}  // namespace

bool PA_InvalidParameter(CISP cisp) { return desc_of(cisp) == nullptr; }

u8 GetMaxSubclasses(u8 class_id) {
    const ClassInfo* info = class_info(class_id);
    return info != nullptr ? info->subclass_count : 0;
}

u8 GetMaxParameters(CISP cisp) {
    const ClassInfo* info = class_info(cisp_class(cisp));
    const u8 sub = cisp_subclass(cisp);
    // The subclass comes from the caller's address, so it is checked against the count before it
    // indexes the table.
    if (info == nullptr || info->subclasses == nullptr || sub >= info->subclass_count) return 0;
    return info->subclasses[sub].count;
}

u8* PA_Get_Value_Pointer(CISP cisp) {
    Param p;
    return param_detail::resolve(cisp, &p) ? param_detail::value_pointer(p) : nullptr;
}

const u8* PA_Get_Low_Limit(CISP cisp) { return limit_of(cisp, false); }
const u8* PA_Get_High_Limit(CISP cisp) { return limit_of(cisp, true); }

u8 PA_Get_Type(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->type() : PARAM_TYPE_NONE;
}

u8 Get_Number_Format(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->number_format() : 0;
}

// Edges have no display format of their own; the same descriptor field holds the edge type.
u8 PA_Get_Edge_Type(CISP cisp) { return Get_Number_Format(cisp); }

// Non-zero means the limits are bit masks, which clipping and the enumeration search treat
// differently from a range.
u8 PA_Get_Temp_Type(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->limit_kind() : 0;
}

// A value of 3 marks a password, which the external reads refuse or mask.
u8 PA_Get_Conf_Type(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->conf_type() : 0;
}

i8 GetParameterEnumRef(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->enum_ref() : ENUM_NONE;
}

u16 GetParameterAvail(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->avail : 0;
}

u16 GetParameterAlt(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->alter : 0;
}

u16 GetSubClassAvail(CISP cisp) {
    Param p;
    if (!param_detail::resolve(cisp, &p)) return 0;
    // Indexes without a bounds check, relying on resolve to accept only addresses whose subclass
    // exists.
    return p.at.info->subclasses[cisp_subclass(cisp)].avail;
}

bool isNVol(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr && d->is_nv();
}

// Access 0 is the strictest level: the mode test then governs availability as well as alteration.
bool ConfigParameterOnly(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr && d->write_access() == 0;
}

// Access 3 is the one level that is_alterable exempts from the mode test.
bool CanWriteInOper(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr && d->write_access() == 3;
}

u8 PA_Get_Prohibit_Cloning(CISP cisp) {
    const ParameterDescriptor* d = desc_of(cisp);
    return d != nullptr ? d->prohibit_cloning() : 0;
}

bool isBitField(CISP cisp) {
    Param p;
    return param_detail::resolve(cisp, &p) && param_detail::is_bit_field(p);
}

u8 ui_get_num_fields(CISP cisp) {
    Param p;
    return param_detail::resolve(cisp, &p) ? param_detail::num_fields(p) : 1;
}

// True means wiring is forbidden, and an unresolved address is answered that way too. In operation
// only parameters with write access 3 can be wired. Strings and parameters whose alter rule is
// RULE_NEVER are refused in either mode.
bool GetProhibitWiring(CISP cisp, bool in_operation) {
    const ParameterDescriptor* d = desc_of(cisp);
    if (d == nullptr) return true;
    if (in_operation && d->write_access() != 3) return true;
    return d->prohibit_wiring() || d->type() == PT_STRING || d->alter == RULE_NEVER;
}

bool isLogicORInputParam(CISP cisp) { return cisp_class(cisp) == 0xEE && cisp != 0xEE000008u; }

bool isWireOnlyParameter(CISP cisp) {
    static constexpr CISP kWireOnly[] = {
        0xF0000001u, 0xF0000002u, 0xF0000003u, 0xF0000004u, 0xF0000006u, 0xF000001Du, 0xF000001Eu,
        0xF000002Cu, 0xF1000002u, 0xF1000003u, 0xE700020Au, 0xEA000214u, 0xF700010Du,
    };
    // The instance is cleared because the list is written for instance 0; one entry thus covers
    // the parameter in every instance.
    const CISP key = cisp_with_instance(cisp, 0);
    for (CISP c : kWireOnly) {
        if (c == key) return true;
    }
    return false;
}

// Names parameters to be withheld like passwords whatever their conf type. Entries are compared
// with the whole address, instance included.
bool isSensitiveParameter(CISP cisp) {
    static constexpr CISP kSensitive[] = {0xC0000001u, 0xE8000702u, 0xE8000703u, 0xEA000202u,
                                          0xEA000203u, 0xEA000205u, 0xEA000206u};
    for (CISP c : kSensitive) {
        if (c == cisp) return true;
    }
    return false;
}

// Class 0xE9 is reported as single however many subclasses it has. An unknown class has a count of
// 0 and gives false.
bool multiple_subclasses(u8 class_id) { return class_id != 0xE9 && GetMaxSubclasses(class_id) > 1; }
