#pragma once
// Texts of enumeration values, and values shown as enumeration text or as a decimal number.
//
// Each text lookup answers null when the value is not in the enumeration. The ui_* functions set
// *is_enum (when given) to 1 for an enumeration text and 0 for a number; their number texts live
// in a per-thread buffer that the next number text of the same thread overwrites.
#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"

// The instrument parameters whose values name the language and the time zone.
inline constexpr CISP INSTRUMENT_LANGUAGE = 0xE8000200u;
inline constexpr CISP INSTRUMENT_TIME_ZONE = 0xE8000202u;

// The parameter's enumeration text. Class enumerations compare signed for the types i16, f32,
// f32 with status and i32. The Modbus master's "Slave Device" parameter shows the name of the
// device it selects; a value beyond the device table has no text.
const char16be* get_enum_string(CISP cisp, i32 value);
// The parameter's enumeration text, values always compared unsigned.
const char16be* PA_Get_Param_Enum_String(CISP cisp, i32 value);
// A class enumeration (reference >= 0) or a shared one (reference < 0: entry ~reference).
const char16be* PA_Get_Class_Enum_String(u8 class_id, i8 ref, i32 value);
// A shared enumeration (entry ~ref; -9 holds the status texts of values with status).
const char16be* PA_Get_Globals_Enum_String(i8 ref, i32 value);
// Enumeration index of the front-panel and system texts.
const char16be* PA_Get_Enum_String(u8 index, i32 value);
// Number of values of that enumeration; 0 when there is none.
u8 PA_Get_NumOf_Enums(i8 index);

// Texts of the instrument's current language and time zone settings.
const char16be* PA_Get_Current_Language();
const char16be* PA_Get_Current_TimeZone();

// The value's enumeration text, else its decimal text.
const char16be* ui_int_to_enum(CISP cisp, i32 value, u8* is_enum);
// As ui_int_to_enum with 1 when the parameter's bit is set in the byte, else 0.
const char16be* ui_bool_to_str(CISP cisp, u8 byte, u8* is_enum);
// As ui_int_to_enum with bit 0 of the byte.
const char16be* ui_edge_to_str(CISP cisp, u8 byte, u8* is_enum);
