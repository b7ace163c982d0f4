#pragma once
// Conversions between system ticks (125 ms since 1970-01-01 00:00:00 UTC), UTC milliseconds and
// broken-down calendar time. Calendar arithmetic is proleptic Gregorian, right for every date the
// conversions accept (1970 to 2099, and any time a 32-bit seconds count can hold when converting
// back to calendar time).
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

// True when the calendar fields name a real date and time within the convertible years (the
// weekday is not checked: it is derived).
bool broken_down_time_valid(const BrokenDownTime& bd);

// Ticks of a broken-down time (month 0-11); -1.0 when broken_down_time_valid refuses it.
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

// Days since 1970-01-01 of a Gregorian date (month 1-12), valid for any year.
i64 days_from_civil(i64 year, unsigned month, unsigned day);
