/*
 * Converts between ticks, seconds, milliseconds and calendar fields by pure arithmetic, with no
 * shared state. Calendar fields become a day count through days_from_civil and then seconds, after
 * a validity check. The other way, inputs are first clamped to 32-bit seconds, then
 * fillFromSeconds splits them into time of day and a date from civilFromDays. Both date routines
 * count years from 1 March, which puts the leap day last.
 */
#include "systime/time_conversion.h"

#include <limits>

namespace {

constexpr u32 kSecondsPerDay = 86400;

struct CivilDate {
    i64 year;
    unsigned month;  // 1-12
    unsigned day;
};

// Inverse of calendar::days_from_civil.
CivilDate civilFromDays(i64 days) {
    // Moves day 0 from 1970-01-01 to 0000-03-01, the start of a 400-year era of 146097 days.
    days += 719468;
    const i64 era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. Day 1460, the 29 February that ends year 3,
    // gives 1459 / 365 = 3; uncorrected it would give 4.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0, and five of them span 153 days. Day of year 31 gives 157 / 153
    // = 1, April, and the next line gives day 1.
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<i64>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void fillFromSeconds(BrokenDownTime& bd, u32 seconds, bool monthFromOne) {
    const u32 days = seconds / kSecondsPerDay;
    const u32 rest = seconds % kSecondsPerDay;
    bd.second = static_cast<u8>(rest % 60);
    bd.minute = static_cast<u8>(rest / 60 % 60);
    bd.hour = static_cast<u8>(rest / 3600);
    bd.weekday = static_cast<u8>((days % 7 + 4) % 7);  // 1970-01-01 was a Thursday
    const CivilDate date = civilFromDays(days);
    bd.year = static_cast<i16>(date.year);
    bd.month = static_cast<u8>(monthFromOne ? date.month : date.month - 1);
    bd.day = static_cast<u8>(date.day);
}

}  // namespace

u8 calendar::days_in_month(i64 year, u8 month) {
    static constexpr u8 monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month >= 12) return 0;
    return month == 1 && calendar::is_leap_year(year) ? 29 : monthDays[month];
}

u16 calendar::day_of_year(const BrokenDownTime& bd) {
    return static_cast<u16>(calendar::days_from_civil(bd.year, bd.month + 1u, bd.day) -
                            calendar::days_from_civil(bd.year, 1, 1));
}

i64 calendar::days_from_civil(i64 year, unsigned month, unsigned day) {
    // January and February belong to the March-based year that began the calendar year before.
    year -= month <= 2 ? 1 : 0;
    const i64 era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 the year is 1969: era 4, year 369 and day 306 make 584388 + 135080 - 719468 =
    // 0.
    return era * 146097 + static_cast<i64>(dayOfEra) - 719468;
}

bool calendar::broken_down_time_valid(const BrokenDownTime& bd) {
    return bd.year >= kFirstConvertibleYear && bd.year <= kLastConvertibleYear && bd.month < 12 && bd.day >= 1 &&
           bd.day <= calendar::days_in_month(bd.year, bd.month) && bd.hour < 24 && bd.minute < 60 && bd.second < 60;
}

i64 calendar::time_to_seconds(const BrokenDownTime& bd) {
    if (!calendar::broken_down_time_valid(bd)) return -1;
    const i64 days = calendar::days_from_civil(bd.year, bd.month + 1u, bd.day);
    return ((days * 24 + bd.hour) * 60 + bd.minute) * 60 + bd.second;
}

void calendar::seconds_to_time(BrokenDownTime& bd, u32 seconds) { fillFromSeconds(bd, seconds, false); }

u32 calendar::clamp_epoch_seconds(i64 seconds) {
    if (seconds < 0) return 0;
    if (seconds > static_cast<i64>(std::numeric_limits<u32>::max())) return std::numeric_limits<u32>::max();
    return static_cast<u32>(seconds);
}

u32 calendar::epoch_seconds_from_utc(f64 seconds) {
    if (!(seconds >= 0.0)) return 0;  // also NaN
    // Tested before the cast, because converting a double beyond the range of u32 is undefined.
    if (seconds >= static_cast<f64>(std::numeric_limits<u32>::max())) return std::numeric_limits<u32>::max();
    return static_cast<u32>(seconds);
}

u32 calendar::ticks_to_seconds(f64 ticks) {
    // Adding half a second makes the later truncation round to nearest: 11 ticks (1.375 s) give 1,
    // 12 ticks (1.5 s) give 2.
    return calendar::epoch_seconds_from_utc(ticks / get_ticks_per_second() + 0.5);
}

f64 time_to_ticks(const BrokenDownTime& bd) {
    const i64 seconds = calendar::time_to_seconds(bd);
    // The refusal is tested before scaling, so callers get -1.0 and not -8.0.
    return seconds < 0 ? -1.0 : static_cast<f64>(seconds) * get_ticks_per_second();
}

void ticks_to_time(BrokenDownTime& bd, f64 ticks) { fillFromSeconds(bd, calendar::ticks_to_seconds(ticks), false); }

void milliseconds_to_time(BrokenDownTime& bd, f64 utcMilliseconds) {
    fillFromSeconds(bd, calendar::epoch_seconds_from_utc(utcMilliseconds / 1000.0), true);
}

void ticks_to_utc(f64* result, f64 ticks) { *result = ticks * get_ms_per_tick(); }

f64 utc_to_ticks(f64 utcMilliseconds) {
    // Held as a float (so not exactly milliseconds / 125), as stored values expect.
    constexpr f32 kTicksPerMillisecond = static_cast<f32>(get_ticks_per_second()) / 1000.0f;
    // 125 ms gives slightly more than 1 tick, so a round trip through ticks_to_utc should not be
    // compared for equality.
    return utcMilliseconds * kTicksPerMillisecond;
}
