#pragma once
// Parameter access by address: resolution, descriptor fields, limits and values.
//
// Every function validates the address: for one that names no parameter the field accessors
// answer 0 (PA_Get_Type answers PARAM_TYPE_NONE), pointers are null and predicates false.
// Callers hold g_ParameterDBSem around reads of values (see param/rules.h).
#include <cstddef>

#include "base/be.h"
#include "model/cisp.h"
#include "model/data_types.h"
#include "param/value.h"

bool PA_InvalidParameter(CISP cisp);
u8 GetMaxSubclasses(u8 class_id);
u8 GetMaxParameters(CISP cisp);

// The value's address in block data or a constant table; null when it has none.
u8* PA_Get_Value_Pointer(CISP cisp);
// The limit's address, of the parameter's own type (type 7: a byte, the buffer length in
// characters); from the class's Limits entry for a 0xFFFF reference; null when it has none.
const u8* PA_Get_Low_Limit(CISP cisp);
const u8* PA_Get_High_Limit(CISP cisp);

u8 PA_Get_Type(CISP cisp);
u8 Get_Number_Format(CISP cisp);
u8 PA_Get_Edge_Type(CISP cisp);
u8 PA_Get_Temp_Type(CISP cisp);
u8 PA_Get_Conf_Type(CISP cisp);
i8 GetParameterEnumRef(CISP cisp);  // ENUM_NONE without enumeration
u16 GetParameterAvail(CISP cisp);
u16 GetParameterAlt(CISP cisp);
u16 GetSubClassAvail(CISP cisp);
bool isNVol(CISP cisp);
bool ConfigParameterOnly(CISP cisp);
bool CanWriteInOper(CISP cisp);
u8 PA_Get_Prohibit_Cloning(CISP cisp);
// Bit-field parameter: number format 1 on a type 1 or 2 parameter.
bool isBitField(CISP cisp);
// The number of fields of a bit-field parameter (its high limit), else 1.
u8 ui_get_num_fields(CISP cisp);
// True when the parameter may not be a wire destination (also for an invalid address).
bool GetProhibitWiring(CISP cisp, bool in_operation);

// The current value as a float (bit: 0 or 2^bit; texts: first byte).
f32 PA_Get_Value(CISP cisp);
// Copies the value into the record; answers the type, or 0 (record unchanged) without address.
u8 get_parameter_value(CISP cisp, ParamValue* record);
// Copy the low / high limit into the record; nothing when it has no address.
void get_parameter_ll(CISP cisp, ParamValue* record);
void get_parameter_ul(CISP cisp, ParamValue* record);
// Reads a value of the type from its stored (big-endian) form.
void load_typed(const u8* p, u8 type, u8 number_format, ParamValue* record);

bool isLogicORInputParam(CISP cisp);
bool isWireOnlyParameter(CISP cisp);
// The addresses whose values are credentials (user names and passwords of logins).
bool isSensitiveParameter(CISP cisp);
bool multiple_subclasses(u8 class_id);

// Reads for readers outside the instrument (fieldbus, web). Password texts (configuration type 3)
// and the credential parameters never leave in clear.
enum ExternalRead : u8 { READ_OK = 0, READ_INVALID = 1, READ_REFUSED = 2 };
namespace param {
// Numeric value: refused for password and credential parameters and for texts.
ExternalRead read_external(CISP cisp, ParamValue* record);
// Text value into buf (capacity in 16-bit units, terminated): a password text answers ten
// asterisks when set and the empty text when not; other texts are copied up to their buffer.
ExternalRead read_external_text(CISP cisp, char16be* buf, std::size_t capacity);
}  // namespace param
