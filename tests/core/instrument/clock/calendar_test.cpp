// Seconds since 1970 to and from broken-down dates.
#include <gtest/gtest.h>

#include <ctime>

#include "clock/calendar.h"
#include "clock_fixture.h"

namespace {

using clocktest::record;

// Months and days of the month count from 1, while the day of the year counts from 0. Weekdays
// count from Sunday as 0, which makes Thursday 4.
TEST(CalendarTest, EpochIsAThursdayAtDayZero) {
    DateTimeRecord r{};
    calendar_from_epoch(0, r);
    EXPECT_EQ(r.year, 1970);
    EXPECT_EQ(r.month, 1);
    EXPECT_EQ(r.mday, 1);
    EXPECT_EQ(r.yday, 0);
    EXPECT_EQ(r.wday, 4);
    EXPECT_EQ(r.hour + r.minute + r.second, 0);
}

// Every day from 1970 to 2099 agrees with the C library's calendar and converts back exactly.
TEST(CalendarTest, EveryDayFrom1970To2099MatchesGmtimeAndRoundTrips) {
    // The last second of 2099 still fits a u32, which runs out in 2106. Taking 86399 from it gives
    // the midnight that opens 31 December 2099, so the loop's <= includes that final day.
    const u32 last = clocktest::utc(2099, 12, 31, 23, 59, 59);
    u32 days = 0;
    for (u32 s = 0; s <= last - 86399; s += 86400, ++days) {
        // a different time of day each day, so every field is exercised
        const u32 t = s + (days * 7919u) % 86400u;
        DateTimeRecord r{};
        calendar_from_epoch(t, r);
        const time_t tt = static_cast<time_t>(t);
        std::tm g{};
        // The fatal ASSERT forms end the test at the first day that disagrees, and the streamed t
        // names the instant, so one calendar error does not produce thousands of failures.
        ASSERT_NE(gmtime_r(&tt, &g), nullptr);
        ASSERT_EQ(r.year, g.tm_year + 1900) << t;
        ASSERT_EQ(r.month, g.tm_mon + 1) << t;
        ASSERT_EQ(r.mday, g.tm_mday) << t;
        ASSERT_EQ(r.yday, g.tm_yday) << t;
        ASSERT_EQ(r.wday, g.tm_wday) << t;
        ASSERT_EQ(r.hour, g.tm_hour) << t;
        ASSERT_EQ(r.minute, g.tm_min) << t;
        ASSERT_EQ(r.second, g.tm_sec) << t;
        ASSERT_EQ(calendar_to_epoch(r), t);
    }
    // 130 * 365 = 47450, plus the 32 leap days of 1972 to 2096, gives 47482. 2000 counts among
    // them because it divides by 400.
    EXPECT_EQ(days, 47482u);  // 130 years of days
}

TEST(CalendarTest, TwentyNinthOfFebruary) {
    for (u16 year : {1972, 2000, 2024, 2096}) {
        const u32 t = calendar_to_epoch(record(year, 2, 29, 12, 0, 0));
        DateTimeRecord r{};
        calendar_from_epoch(t, r);
        EXPECT_EQ(r.year, year);
        EXPECT_EQ(r.month, 2);
        EXPECT_EQ(r.mday, 29);
        // In a leap year the 28th and the 29th both lie before 1 March, hence two days; 2023 below
        // has only one.
        EXPECT_EQ(calendar_to_epoch(record(year, 3, 1)) - calendar_to_epoch(record(year, 2, 28)), 2u * 86400);
    }
    EXPECT_EQ(calendar_to_epoch(record(2023, 3, 1)) - calendar_to_epoch(record(2023, 2, 28)), 86400u);
}

TEST(CalendarTest, OutOfRangeFieldsStayInsideTheTablesAndTheRange) {
    // Month 0 reads as January, and a month far past December stops at the first instant of the
    // next year.
    EXPECT_EQ(calendar_to_epoch(record(2024, 0, 1)), calendar_to_epoch(record(2024, 1, 1)));
    EXPECT_EQ(calendar_to_epoch(record(2024, 200, 1)), calendar_to_epoch(record(2025, 1, 1)));
    // Years outside the range saturate instead of wrapping: before 1970 gives 0, and 2200 gives
    // the largest u32.
    EXPECT_EQ(calendar_to_epoch(record(1969, 12, 31)), 0u);
    EXPECT_EQ(calendar_to_epoch(record(2200, 1, 1)), 0xFFFFFFFFu);
    EXPECT_EQ(calendar_days_in_month(2024, 13), 0);
    EXPECT_EQ(calendar_days_in_month(2024, 2), 29);
    // Converting a negative or too large double straight to an unsigned integer is undefined in
    // C++, so both ends have to be clamped first. Inside the range the fraction is dropped, not
    // rounded.
    EXPECT_EQ(epoch_seconds_from_utc(-5.0), 0u);
    EXPECT_EQ(epoch_seconds_from_utc(1e12), 0xFFFFFFFFu);
    EXPECT_EQ(epoch_seconds_from_utc(12.9), 12u);
}

TEST(CalendarTest, FirstWeekdayOfAMonth) {
    EXPECT_EQ(calendar_first_weekday(2024, 3), 5);   // Friday 1 March 2024
    EXPECT_EQ(calendar_first_weekday(2023, 10), 0);  // Sunday 1 October 2023
    EXPECT_EQ(calendar_first_weekday(1970, 1), 4);
}

}  // namespace
