#pragma once
// Texts and unscaled views, used by the register dispatch.
#include "base/types.h"
#include "model/cisp.h"
#include "param/value.h"
#include "slave/register_map.h"

namespace mbslave {

// Time, float, float with status, 32-bit integer and parameter reference: two registers each.
bool is_32bit_type(u8 type);

// A validated write from a master, with its audit trail, under the parameter-database lock.
WriteStatus write_param(CISP cisp, const ParamValue& rec, u8 source_type, u8 connection);

// Character offset of a text (0x8000 past its end or for a withheld text).
u16 read_text_char(RegisterContext& ctx, CISP cisp, u16 offset);
u16 read_view(RegisterContext& ctx, CISP cisp, u16 reg);

}  // namespace mbslave

// Writes character offset; last: the final character the request writes (the audit record).
MbStatus set_string_pa_value(CISP cisp, u16 offset, u16 value, bool last, u8 connection);
MbStatus set_pa_value(RegisterContext& ctx, CISP cisp, u16 reg, u16 value);
