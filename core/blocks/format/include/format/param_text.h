#pragma once
// A parameter's value as the text a person is shown, and UTC times as date and time text.
#include "base/be.h"
#include "base/types.h"
#include "model/cisp.h"
#include "param/value.h"

// The value (a typed record of the parameter's type, as get_parameter_value fills it) as text:
// enumeration texts where the value has one (*is_enum = 1, when given), numbers with the
// parameter's display format, durations by its time format, the stored text of a text parameter
// (ten '*' for a password that is set), the name of the parameter an address names. Null for a
// type without a text form. With use_resolution set, numbers keep the display resolution even when
// the format chain is too long. Texts from per-thread buffers stay valid until the thread formats
// the next value.
const char16be* ui_format_param(CISP cisp, const ParamValue& value, u8* is_enum, bool use_resolution);

// The UTC time in milliseconds as "<date> HH:MM:SS", the date in the instrument's Date Format and
// two-digit year; no time zone is applied. buf holds at least 18 units.
void utc_to_unicode(char16be* buf, f64 utc_milliseconds);
