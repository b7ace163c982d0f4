/*
 * Puts day, month and year in the chosen order as an eight-character date, to which the time can
 * be appended. Callers pass the format in; configured_date_format reads the instrument's setting
 * for them.
 */
#include "format/date_text.h"

#include <cstdio>

#include "param/param_access.h"

void format_date_text(char* out, u8 date_format, u8 day, u8 month, u32 year) {
    const unsigned yy = year % 100;
    unsigned a = day, b = month, c = yy;
    if (date_format == 1) a = month, b = day;
    if (date_format == 2) a = yy, b = month, c = day;
    std::snprintf(out, 9, "%02u/%02u/%02u", a % 100, b % 100, c % 100);
}

void date_text(char* out, u8 date_format, const BrokenDownTime& bd) {
    // shown months count from 1
    format_date_text(out, date_format, bd.day, static_cast<u8>(bd.month + 1), static_cast<u32>(bd.year));
}

void date_time_text(char* out, u8 date_format, const BrokenDownTime& bd) {
    date_text(out, date_format, bd);
    // Two-digit fields fix the date at 8 characters, so the time overwrites its terminator; 8 + 9
    // + 1 makes the 18 characters needed.
    std::snprintf(out + 8, 10, " %02u:%02u:%02u", bd.hour % 100u, bd.minute % 100u, bd.second % 100u);
}

u8 configured_date_format() {
    const u8* value = PA_Get_Value_Pointer(INSTRUMENT_DATE_FORMAT);
    return value != nullptr ? *value : 0;
}
