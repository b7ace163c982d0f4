#pragma once
// The parameter accessors on an address resolved once. The public functions resolve their address
// and call these; the write path resolves once and passes the result along.
#include "model/descriptors.h"
#include "model/resolve.h"
#include "param/value.h"

namespace param_detail {

struct Param {
    CISP cisp;
    ResolvedParam at;
};

// False for an address that names no parameter.
bool resolve(CISP cisp, Param* out);

u8* value_pointer(const Param& p);
const u8* limit_address(const Param& p, bool high);
// Copies the low or high limit into the record; nothing when it has no address.
void load_limit(const Param& p, bool high, ParamValue* record);
bool is_bit_field(const Param& p);
u8 num_fields(const Param& p);
const EnumDescriptor* enum_of(const Param& p);
bool is_value_enumerated(const Param& p, i32 value);

bool is_available(const Param& p, u8 level, u8 source, u8 connection);
bool is_alterable(const Param& p, u8 level, u8 source, u8 connection);
u8 run_rule(const Param& p, AvailAltFn fn, u16 rule, u8 source, u8 connection, u8 alterability);
u8 run_effects(const Param& p, u8 source, u8 connection);

// Limits and enumeration of the converted value; checks nothing else.
bool is_valid(const Param& p, const ParamValue& value);
// Stores the value of the parameter's type; a limit check first unless no_check. WRITE_OK, or
// WRITE_INVALID when the value was not stored or its effect refused it, or WRITE_NOT_ALTERABLE
// when the effect found the writer may not do this.
u32 write_value(const Param& p, const ParamValue& value, u8 source, u8 run_effects, u8 no_check, u8 connection);

}  // namespace param_detail
