#pragma once
// Texts and unscaled views, used by the register dispatch.
#include "base/types.h"
#include "model/cisp.h"
#include "param/value.h"
#include "slave/register_map.h"

// Character offset of a text (0x8000 past its end or for a withheld text).
u16 get_string_pa_value(RegisterContext& ctx, CISP cisp, u16 offset);
// An unscaled view register; the two registers of a 32-bit value pair through the view latch.
u16 get_pa_value(RegisterContext& ctx, CISP cisp, u16 reg);
// Writes character offset; last: the final character the request writes (the audit record).
MbStatus set_string_pa_value(CISP cisp, u16 offset, u16 value, bool last, u8 connection);
MbStatus set_pa_value(RegisterContext& ctx, CISP cisp, u16 reg, u16 value);

namespace mbslave {

// Time, float, float with status, 32-bit integer and parameter reference: two registers each.
bool is_32bit_type(u8 type);

// A validated write from a master, with its audit trail, under the parameter-database lock.
WriteStatus write_param(CISP cisp, const ParamValue& rec, u8 source_type, u8 connection);

}  // namespace mbslave
