/*
 * Converts between seconds since 1970 and calendar fields by counting whole days, stepping through
 * years and months instead of using a closed formula. Both directions share one leap-year rule and
 * one table of month lengths, so they cannot disagree about a date. The way back to seconds works
 * in 64 bits and is clamped at the end.
 */
#include "clock/calendar.h"

const u8 g_daysInMonth[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

namespace {
constexpr u32 kEpochYear = 1970;
constexpr u32 kEpochWeekday = 4;  // 1 January 1970 was a Thursday

u32 days_in_year(u32 year) { return calendar_is_leap(year) ? 366 : 365; }
}  // namespace

u8 calendar_days_in_month(u32 year, u8 month) {
    if (month < 1 || month > 12) return 0;
    return g_daysInMonth[calendar_is_leap(year) ? 1 : 0][month];
}

void calendar_from_epoch(u32 seconds, DateTimeRecord& rec) {
    rec.second = static_cast<u8>(seconds % 60);
    rec.minute = static_cast<u8>((seconds / 60) % 60);
    rec.hour = static_cast<u8>((seconds / 3600) % 24);
    u32 days = seconds / kSecondsPerDay;
    rec.wday = static_cast<u8>((days + kEpochWeekday) % 7);
    u32 year = kEpochYear;
    // Day 365 is past the 365 days of 1970, so it becomes day 0 of 1971.
    while (days >= days_in_year(year)) {
        days -= days_in_year(year);
        ++year;
    }
    rec.year = static_cast<u16>(year);
    // Stored now, because the month loop below uses up the day count. Day 59 of a common year
    // loses 31 and 28 there and ends as 1 March.
    rec.yday = static_cast<u16>(days);
    u8 month = 1;
    while (month < 12 && days >= calendar_days_in_month(year, month)) {
        days -= calendar_days_in_month(year, month);
        ++month;
    }
    rec.month = month;
    rec.mday = static_cast<u8>(days + 1);
}

u32 calendar_to_epoch(const DateTimeRecord& rec) {
    const i64 year = rec.year;
    i64 days = (year - kEpochYear) * 365;
    // leap days of the years from 1970 up to the year before
    for (i64 y = kEpochYear; y < year; ++y) {
        if (calendar_is_leap(static_cast<u32>(y))) ++days;
    }
    for (u8 m = 1; m < rec.month && m <= 12; ++m) days += calendar_days_in_month(rec.year, m);
    // Day 0 counts as the day before the first; in January 1970 the sum turns negative and the
    // clamp gives 0.
    days += static_cast<i64>(rec.mday) - 1;
    return clamp_epoch_seconds(days * kSecondsPerDay + static_cast<i64>(rec.hour) * 3600 + rec.minute * 60 +
                               rec.second);
}

u32 clamp_epoch_seconds(i64 seconds) {
    if (seconds < 0) return 0;
    if (seconds > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<u32>(seconds);
}

u32 epoch_seconds_from_utc(f64 utc_seconds) {
    if (!(utc_seconds > 0.0)) return 0;  // also NaN
    // Tested before the cast, which is undefined for a value that does not fit a u32.
    if (utc_seconds >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<u32>(utc_seconds);
}

u8 calendar_first_weekday(u32 year, u8 month) {
    DateTimeRecord first{};
    first.year = static_cast<u16>(year);
    first.month = month;
    first.mday = 1;
    const u32 days = calendar_to_epoch(first) / kSecondsPerDay;
    return static_cast<u8>((days + kEpochWeekday) % 7);
}
