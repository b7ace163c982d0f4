#pragma once
// The instrument's one calendar: conversions between system ticks (125 ms since 1970-01-01
// 00:00:00 UTC), seconds, UTC milliseconds and broken-down calendar time. Calendar arithmetic is
// proleptic Gregorian. A broken-down time converts to seconds or ticks only within 1970 to 2099
// (the clock's years); seconds and ticks convert to calendar time over the whole 32-bit seconds
// range (to 2106).
#include "base/types.h"

struct BrokenDownTime {
    u8 second;   // 0-59
    u8 minute;   // 0-59
    u8 hour;     // 0-23
    u8 day;      // day of month, 1-31
    u8 month;    // 0-11 (1-12 from milliseconds_to_time)
    u8 weekday;  // 0-6, 0 = Sunday
    i16 year;    // full year, e.g. 2024
};

inline constexpr i16 kFirstConvertibleYear = 1970;
inline constexpr i16 kLastConvertibleYear = 2099;

inline constexpr u32 get_ticks_per_second() { return 8; }
inline constexpr u32 get_ms_per_tick() { return 125; }

// The one calendar: Gregorian, seconds since 1970-01-01 00:00:00 UTC.
namespace calendar {
constexpr bool is_leap_year(i64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days of month 0-11 of the year; 0 for a month beyond 11.
u8 days_in_month(i64 year, u8 month);

// Day of the year, from 0, of the date in bd (month 0-11).
u16 day_of_year(const BrokenDownTime& bd);

// True when the calendar fields name a real date and time within the convertible years (the
// weekday is not checked: it is derived).
bool broken_down_time_valid(const BrokenDownTime& bd);

// Seconds since the epoch of a broken-down time (month 0-11); -1 when broken_down_time_valid
// refuses it.
i64 time_to_seconds(const BrokenDownTime& bd);

// Broken-down time (month 0-11, with weekday) of whole seconds since the epoch.
void seconds_to_time(BrokenDownTime& bd, u32 seconds);

// Seconds clamped to the 32-bit seconds range: before the epoch 0, past the range its last second.
u32 clamp_epoch_seconds(i64 seconds);
// The whole second at or before the seconds, clamped likewise (NaN gives 0).
u32 epoch_seconds_from_utc(f64 seconds);
// The nearest whole second to the ticks, clamped likewise.
u32 ticks_to_seconds(f64 ticks);
}  // namespace calendar

// Ticks of a broken-down time (month 0-11); -1.0 when calendar::broken_down_time_valid refuses it.
f64 time_to_ticks(const BrokenDownTime& bd);

// Broken-down time (month 0-11, with weekday) of the nearest whole second to the ticks. Ticks
// before the epoch give the epoch; ticks past the 32-bit seconds range give its last second.
void ticks_to_time(BrokenDownTime& bd, f64 ticks);

// Broken-down time, month 1-12, of the whole second at or before the UTC milliseconds (clamped
// to the 32-bit seconds range like ticks_to_time).
void milliseconds_to_time(BrokenDownTime& bd, f64 utcMilliseconds);

// UTC milliseconds of the ticks.
void ticks_to_utc(f64* result, f64 ticks);

// Ticks of UTC milliseconds; the 0.008 factor is held as a float, as stored values expect.
f64 utc_to_ticks(f64 utcMilliseconds);

namespace calendar {
// Days since 1970-01-01 of a Gregorian date (month 1-12), valid for any year.
i64 days_from_civil(i64 year, unsigned month, unsigned day);
}  // namespace calendar
