#pragma once
// Dates and times as the instrument shows them: month 1-12, two-digit year, in the order of the
// instrument's Date Format.
#include "base/types.h"
#include "model/cisp.h"
#include "systime/time_conversion.h"

// The instrument's Date Format parameter: 0 DD/MM/YY, 1 MM/DD/YY, 2 YY/MM/DD.
inline constexpr CISP INSTRUMENT_DATE_FORMAT = 0xE8000201u;

// "DD/MM/YY", "MM/DD/YY" or "YY/MM/DD" for the date formats 0, 1, 2 (any other value gives
// DD/MM/YY), two digits each, year modulo 100; out holds at least 9 characters.
void format_date_text(char* out, u8 date_format, u8 day, u8 month, u32 year);

// The date of bd (month 0-11) in the date format; out holds at least 9 characters.
void date_text(char* out, u8 date_format, const BrokenDownTime& bd);

// bd (month 0-11) as "<date> HH:MM:SS"; out holds at least 18 characters.
void date_time_text(char* out, u8 date_format, const BrokenDownTime& bd);

// The configured Date Format; 0 while the instrument block has no value.
u8 configured_date_format();
