#pragma once
// The validated write path: alterability, type conversion, validation, store (NV values through
// the commit seam of param/seams.h) and the class's Effects rule. Callers hold g_ParameterDBSem.
#include "model/cisp.h"
#include "model/data_types.h"
#include "param/value.h"

// Writes a value of source_type (a typed record) to the parameter. Statuses: WRITE_OK,
// WRITE_TYPE_MISMATCH, WRITE_OUT_OF_RANGE, WRITE_INVALID (limits, enumeration, NaN, or the store
// refused it), WRITE_NOT_ALTERABLE. no_check skips validation (the engine's own corrections).
u32 pa_write_value(const ParamValue& value, u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection);
u32 pa_write_float(u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection, f32 value);
u32 pa_write_long(i32 value, u8 source_type, CISP cisp, u8 source, u8 no_check, u8 connection);

namespace param {
// Converts a source value to the destination type; WRITE_OK, WRITE_TYPE_MISMATCH or
// WRITE_OUT_OF_RANGE. Every float-to-integer conversion saturates explicitly.
u32 convert_value(const ParamValue& in, u8 source_type, u8 dest_type, ParamValue* out);
}  // namespace param
// Limits and enumeration of a value already of the parameter's type (NaN passes, as the
// write path refuses it separately).
bool isValid(CISP cisp, const ParamValue& value, u8 source);

// The store step: checks the limits once more (unless no_check) and stores; true when stored and,
// when asked to run, its Effects rule did not refuse it.
bool write_param_value_conn(CISP cisp, const ParamValue& value, u8 source, u8 run_effects, u8 no_check, u8 connection);

// Typed writers: store (through the NV commit for NV values), then the Effects rule when asked.
// They answer the Effects rule's answer when it ran, else the commit's result (0 for RAM).
u8 pa_write_uint8_conn(CISP cisp, u8 value, u8 source, u8 run_effects, u8 connection);
u8 pa_write_int16_conn(CISP cisp, i16 value, u8 source, u8 run_effects, u8 connection);
u8 pa_write_int32_conn(CISP cisp, i32 value, u8 source, u8 run_effects, u8 connection);
u8 pa_write_float32_conn(CISP cisp, u8 source, u8 run_effects, u8 connection, f32 value);
u8 pa_write_f32_s_conn(CISP cisp, f32 value, u8 status, u8 source, u8 run_effects, u8 connection);

// Writes character index of a text parameter. Rights are checked on every character; the index
// must lie inside the text's buffer; the last position is always the terminator; the Effects rule
// runs once per text, at its terminator. type is the source type (7 for a text).
u32 pa_write_unicode_char(u16 character, u8 type, CISP cisp, u8 source, u8 index, u8 connection);

// Clips the value to its limits (and enumeration); true when it changed the value.
bool pa_clip_to_limits(CISP cisp, u8 run_effects, u8 source, u8 connection);
// The nearest acceptable enumeration value at or below value (direction 0). The search gives up
// after as many candidates as the enumeration has values and answers the clamped value.
i32 ui_change_enum_val(CISP cisp, i32 value, u8 direction, u8 source);
// Rounds halves away from zero, saturating at the i32 range.
i32 ui_round_to_nearest_int(f32 value);
