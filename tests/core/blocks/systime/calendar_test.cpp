// The one calendar: seconds since 1970 to and from broken-down dates, and its bounds.
#include <gtest/gtest.h>

#include <ctime>

#include "systime/time_conversion.h"

namespace {

// A broken-down time of a date given with month 1-12, as the references below are written.
BrokenDownTime date(i16 year, u8 month, u8 day, u8 hour = 0, u8 minute = 0, u8 second = 0) {
    BrokenDownTime bd{};
    bd.year = year;
    bd.month = static_cast<u8>(month - 1);
    bd.day = day;
    bd.hour = hour;
    bd.minute = minute;
    bd.second = second;
    return bd;
}

struct Instant {
    const char* name;
    i64 seconds;        // seconds since 1970 (reference from `date -u -d ... +%s`)
    BrokenDownTime bd;  // month 0-11, with weekday
    bool convertsBack;  // within the clock's years 1970-2099, else refused
};

// Instants through the calendar both ways, or the documented refusal outside the clock's years.
const Instant kInstants[] = {
    {"1970-01-01", 0, {0, 0, 0, 1, 0, 4, 1970}, true},
    {"2000-02-29", 951782400, {0, 0, 0, 29, 1, 2, 2000}, true},
    {"2024-12-31 23:59:59", 1735689599, {59, 59, 23, 31, 11, 2, 2024}, true},
    {"2099-12-31 23:59:59", 4102444799, {59, 59, 23, 31, 11, 4, 2099}, true},
    {"2100-03-01 (2100 no leap year)", 4107542400, {0, 0, 0, 1, 2, 1, 2100}, false},
    {"first second after 2^31", 2147483648, {8, 14, 3, 19, 0, 2, 2038}, true},
};

TEST(Calendar, InstantsBothWays) {
    for (const Instant& c : kInstants) {
        SCOPED_TRACE(c.name);
        BrokenDownTime bd{};
        calendar::seconds_to_time(bd, static_cast<u32>(c.seconds));
        EXPECT_EQ(bd.year, c.bd.year);
        EXPECT_EQ(bd.month, c.bd.month);
        EXPECT_EQ(bd.day, c.bd.day);
        EXPECT_EQ(bd.hour, c.bd.hour);
        EXPECT_EQ(bd.minute, c.bd.minute);
        EXPECT_EQ(bd.second, c.bd.second);
        EXPECT_EQ(bd.weekday, c.bd.weekday);
        EXPECT_EQ(calendar::time_to_seconds(c.bd), c.convertsBack ? c.seconds : -1);
        EXPECT_EQ(time_to_ticks(c.bd), c.convertsBack ? static_cast<f64>(c.seconds) * get_ticks_per_second() : -1.0);
    }
}

// Before 1970 there are no seconds: a date is refused, a negative count clamps to the epoch.
TEST(Calendar, BeforeTheEpochIsRefusedOrClamped) {
    EXPECT_EQ(calendar::time_to_seconds(date(1969, 12, 31, 23, 59, 59)), -1);
    EXPECT_EQ(calendar::clamp_epoch_seconds(-1), 0u);
    EXPECT_EQ(calendar::epoch_seconds_from_utc(-1.0), 0u);
    BrokenDownTime bd{};
    ticks_to_time(bd, -8.0);
    EXPECT_EQ(bd.year, 1970);
    EXPECT_EQ(bd.day, 1);
    EXPECT_EQ(bd.second, 0);
}

TEST(Calendar, EpochIsAThursdayAtDayZero) {
    BrokenDownTime bd{};
    calendar::seconds_to_time(bd, 0);
    EXPECT_EQ(bd.year, 1970);
    EXPECT_EQ(bd.month, 0);
    EXPECT_EQ(bd.day, 1);
    EXPECT_EQ(calendar::day_of_year(bd), 0);
    EXPECT_EQ(bd.weekday, 4);
    EXPECT_EQ(bd.hour + bd.minute + bd.second, 0);
}

// Every day from 1970 to 2099 agrees with the C library's calendar and converts back exactly.
TEST(Calendar, EveryDayFrom1970To2099MatchesGmtimeAndRoundTrips) {
    const u32 last = static_cast<u32>(calendar::time_to_seconds(date(2099, 12, 31, 23, 59, 59)));
    u32 days = 0;
    for (u32 s = 0; s <= last - 86399; s += 86400, ++days) {
        // a different time of day each day, so every field is exercised
        const u32 t = s + (days * 7919u) % 86400u;
        BrokenDownTime bd{};
        calendar::seconds_to_time(bd, t);
        const time_t tt = static_cast<time_t>(t);
        std::tm g{};
        ASSERT_NE(gmtime_r(&tt, &g), nullptr);
        ASSERT_EQ(bd.year, g.tm_year + 1900) << t;
        ASSERT_EQ(bd.month, g.tm_mon) << t;
        ASSERT_EQ(bd.day, g.tm_mday) << t;
        ASSERT_EQ(calendar::day_of_year(bd), g.tm_yday) << t;
        ASSERT_EQ(bd.weekday, g.tm_wday) << t;
        ASSERT_EQ(bd.hour, g.tm_hour) << t;
        ASSERT_EQ(bd.minute, g.tm_min) << t;
        ASSERT_EQ(bd.second, g.tm_sec) << t;
        ASSERT_EQ(calendar::time_to_seconds(bd), t);
    }
    EXPECT_EQ(days, 47482u);  // 130 years of days
}

TEST(Calendar, TwentyNinthOfFebruary) {
    for (i16 year : {1972, 2000, 2024, 2096}) {
        const i64 t = calendar::time_to_seconds(date(year, 2, 29, 12));
        ASSERT_GE(t, 0);
        BrokenDownTime bd{};
        calendar::seconds_to_time(bd, static_cast<u32>(t));
        EXPECT_EQ(bd.year, year);
        EXPECT_EQ(bd.month, 1);
        EXPECT_EQ(bd.day, 29);
        EXPECT_EQ(calendar::time_to_seconds(date(year, 3, 1)) - calendar::time_to_seconds(date(year, 2, 28)),
                  2 * 86400);
    }
    EXPECT_EQ(calendar::time_to_seconds(date(2023, 3, 1)) - calendar::time_to_seconds(date(2023, 2, 28)), 86400);
}

TEST(Calendar, MonthLengthsAndRangeLimits) {
    EXPECT_EQ(calendar::days_in_month(2024, 12), 0);
    EXPECT_EQ(calendar::days_in_month(2024, 1), 29);
    EXPECT_EQ(calendar::days_in_month(2100, 1), 28);
    EXPECT_EQ(calendar::days_in_month(2000, 1), 29);
    EXPECT_EQ(calendar::time_to_seconds(date(2200, 1, 1)), -1);
    EXPECT_EQ(calendar::clamp_epoch_seconds(0x100000000ll), 0xFFFFFFFFu);
    EXPECT_EQ(calendar::epoch_seconds_from_utc(1e12), 0xFFFFFFFFu);
    EXPECT_EQ(calendar::epoch_seconds_from_utc(12.9), 12u);
    EXPECT_EQ(calendar::ticks_to_seconds(8.0 * 12 + 3.9), 12u);
    EXPECT_EQ(calendar::ticks_to_seconds(8.0 * 12 + 4.0), 13u);
}

TEST(Calendar, WeekdaysOfFirstsOfMonths) {
    BrokenDownTime bd{};
    calendar::seconds_to_time(bd, static_cast<u32>(calendar::time_to_seconds(date(2024, 3, 1))));
    EXPECT_EQ(bd.weekday, 5);  // Friday 1 March 2024
    calendar::seconds_to_time(bd, static_cast<u32>(calendar::time_to_seconds(date(2023, 10, 1))));
    EXPECT_EQ(bd.weekday, 0);  // Sunday 1 October 2023
}

}  // namespace
