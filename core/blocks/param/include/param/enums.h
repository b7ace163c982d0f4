#pragma once
// Enumerations of parameters: a class's own (reference >= 0) or a shared one (reference < 0,
// GlobalsEnums entry ~reference).
#include "model/cisp.h"
#include "model/descriptors.h"

// The enumeration of the parameter, or null.
const EnumDescriptor* param_enum(CISP cisp);
// Index of the first pair whose value byte equals value (compared as a signed byte when
// is_signed), or -1.
int find_enum_pair(const EnumDescriptor* e, i32 value, bool is_signed);
// True when the values are not consecutive.
bool sparse_enum(const EnumDescriptor* e);
// Membership: class enumerations compare signed for types 2, 4, 5, 6; shared ones unsigned.
bool is_value_enumerated(CISP cisp, i32 value);
u8 ui_get_num_enums(CISP cisp);
// True for an enumeration other than the shared Off/On (reference -8).
bool isEnumerated(CISP cisp);
