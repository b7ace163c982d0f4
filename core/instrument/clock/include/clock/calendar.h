#pragma once
// Calendar arithmetic of the instrument's civil time: seconds since 1970 to and from a broken-down
// date and time. A year is a leap year when it is divisible by 4 (no century rule), so the
// conversions are exact from 1970 to 2099 and agree with every stored time the instrument made.
#include "base/types.h"

// Broken-down date and time, fields in the order other modules lay out and copy them.
struct DateTimeRecord {
    u16 year;  // full year, e.g. 2024
    u16 yday;  // day of the year, from 0
    u8 month;  // 1-12
    u8 mday;   // day of the month, 1-31
    u8 wday;   // 0 Sunday .. 6 Saturday
    u8 hour;
    u8 minute;
    u8 second;
};

inline constexpr u32 kSecondsPerDay = 86400;

// Month lengths, indexed [leap][month 1-12]; entry 0 of each row is 0.
extern const u8 g_daysInMonth[2][13];

constexpr bool calendar_is_leap(u32 year) { return year % 4 == 0; }
// Days of month 1-12 of the year; 0 for a month outside 1-12.
u8 calendar_days_in_month(u32 year, u8 month);

// Fills every field of rec from seconds since 1970-01-01 00:00:00.
void calendar_from_epoch(u32 seconds, DateTimeRecord& rec);
// Seconds since 1970 of the record's year, month, day, hour, minute and second (day of the year
// and weekday are not read). Fields outside their ranges are not refused: month 0 counts as
// January, a month beyond 12 as the January after the year, and a result outside the 32-bit range
// is clamped to it.
u32 calendar_to_epoch(const DateTimeRecord& rec);
// Whole seconds since 1970 clamped to the 32-bit range (an instant before 1970 gives 0).
u32 clamp_epoch_seconds(i64 seconds);
u32 epoch_seconds_from_utc(f64 utc_seconds);
// Weekday (0 Sunday) of day 1 of month 1-12 of the year.
u8 calendar_first_weekday(u32 year, u8 month);
