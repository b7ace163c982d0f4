/*
 * Checks the conversions between broken-down dates, ticks of an eighth of a second and UTC
 * milliseconds. One table of reference dates is run through both directions, and the other tests
 * cover rounding, clamping and refusal at the edges. Ticks use months 0-11, while the milliseconds
 * conversion answers months 1-12, so the same date is expected with two different month numbers.
 */
#include "systime/time_conversion.h"

#include <gtest/gtest.h>

namespace {

struct ConversionCase {
    // Initialisers run second, minute, hour, day, month, weekday, year, so {7, 14, 3, 19, 0, 2,
    // 2038} is Tuesday 19 January 2038, 03:14:07.
    BrokenDownTime bd;  // month 0-11
    f64 unixSeconds;
};

// Reference seconds from `date -u -d ... +%s`.
const ConversionCase kCases[] = {
    {{0, 0, 0, 1, 0, 4, 1970}, 0.0},
    {{59, 59, 23, 31, 11, 4, 1970}, 31535999.0},
    {{0, 0, 0, 1, 0, 5, 1971}, 31536000.0},
    {{0, 0, 0, 29, 1, 2, 1972}, 68169600.0},
    {{0, 0, 0, 1, 0, 6, 2000}, 946684800.0},
    {{0, 0, 12, 29, 1, 2, 2000}, 951825600.0},
    {{7, 14, 3, 19, 0, 2, 2038}, 2147483647.0},
    {{8, 14, 3, 19, 0, 2, 2038}, 2147483648.0},
    {{0, 0, 0, 29, 1, 3, 2096}, 3981312000.0},
    {{59, 59, 23, 31, 11, 4, 2099}, 4102444799.0},
};

TEST(TimeConversion, TableOfDatesAcrossTheRange) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bd.year);
        EXPECT_EQ(time_to_ticks(c.bd), c.unixSeconds * 8);
        BrokenDownTime back{};
        ticks_to_time(back, c.unixSeconds * 8);
        EXPECT_EQ(back.year, c.bd.year);
        EXPECT_EQ(back.month, c.bd.month);
        EXPECT_EQ(back.day, c.bd.day);
        EXPECT_EQ(back.hour, c.bd.hour);
        EXPECT_EQ(back.minute, c.bd.minute);
        EXPECT_EQ(back.second, c.bd.second);
        EXPECT_EQ(back.weekday, c.bd.weekday);
        BrokenDownTime fromMs{};
        // The extra 999 ms must be cut off, not rounded: rounding would carry 23:59:59 on 31
        // December into the next year.
        milliseconds_to_time(fromMs, c.unixSeconds * 1000 + 999);
        EXPECT_EQ(fromMs.year, c.bd.year);
        EXPECT_EQ(fromMs.month, c.bd.month + 1);
        EXPECT_EQ(fromMs.day, c.bd.day);
        EXPECT_EQ(fromMs.second, c.bd.second);
        EXPECT_EQ(fromMs.weekday, c.bd.weekday);
    }
}

TEST(TimeConversion, TheYear2100IsNoLeapYearInEitherDirection) {
    const f64 march1st2100 = 4107542400.0;  // 2100-03-01 00:00:00 UTC, a Monday
    BrokenDownTime bd{};
    ticks_to_time(bd, march1st2100 * 8);
    EXPECT_EQ(bd.year, 2100);
    EXPECT_EQ(bd.month, 2);
    EXPECT_EQ(bd.day, 1);
    EXPECT_EQ(bd.weekday, 1);
    milliseconds_to_time(bd, march1st2100 * 1000);
    EXPECT_EQ(bd.year, 2100);
    EXPECT_EQ(bd.month, 3);
    EXPECT_EQ(bd.day, 1);
    // One second before 1 March must be 28 February; a calendar taking 2100 as a leap year would
    // give the 29th.
    milliseconds_to_time(bd, (march1st2100 - 1) * 1000);
    EXPECT_EQ(bd.month, 2);
    EXPECT_EQ(bd.day, 28);
}

TEST(TimeConversion, TicksRoundToTheNearestSecond) {
    BrokenDownTime bd{};
    // 3.9 ticks are 0.4875 s and round down; 4.0 ticks are exactly half a second and round up.
    ticks_to_time(bd, 3.9);
    EXPECT_EQ(bd.second, 0);
    ticks_to_time(bd, 4.0);
    EXPECT_EQ(bd.second, 1);
}

TEST(TimeConversion, OutOfRangeTicksClampInsteadOfOverflowing) {
    BrokenDownTime bd{};
    ticks_to_time(bd, -100.0);
    EXPECT_EQ(bd.year, 1970);
    EXPECT_EQ(bd.second, 0);
    ticks_to_time(bd, 1e30);
    // Seconds clamp at the 32-bit maximum, 4294967295, which falls in February 2106.
    EXPECT_EQ(bd.year, 2106);
    milliseconds_to_time(bd, -1.0);
    EXPECT_EQ(bd.year, 1970);
}

TEST(TimeConversion, ImpossibleDatesAreRefused) {
    const BrokenDownTime refused[] = {
        {0, 0, 0, 1, 12, 0, 2024},                              // month 12
        {0, 0, 0, 1, 255, 0, 2024},                             // month far out
        {0, 0, 0, 0, 0, 0, 2024},                               // day 0
        {0, 0, 0, 32, 0, 0, 2024},  {0, 0, 0, 29, 1, 0, 2023},  // 29 February of a common year
        {0, 0, 0, 29, 1, 0, 2100},                              // beyond the range anyway
        {0, 0, 24, 1, 0, 0, 2024},  {0, 60, 0, 1, 0, 0, 2024}, {60, 0, 0, 1, 0, 0, 2024}, {0, 0, 0, 31, 11, 0, 1969},
    };
    for (const auto& bd : refused) {
        EXPECT_FALSE(calendar::broken_down_time_valid(bd));
        EXPECT_EQ(time_to_ticks(bd), -1.0);
    }
    // Weekday 0 is wrong for this Thursday, yet the date is valid: the weekday takes no part in
    // the check.
    EXPECT_TRUE(calendar::broken_down_time_valid({0, 0, 0, 29, 1, 0, 2024}));
}

TEST(TimeConversion, UtcMillisecondsAndTicks) {
    f64 ms = 0;
    ticks_to_utc(&ms, 8.0);
    EXPECT_EQ(ms, 1000.0);
    // The factor is a float: close to, not exactly, ms / 125.
    EXPECT_NEAR(utc_to_ticks(1000.0), 8.0, 1e-6);
    // The float factor widened to f64 gives about 8.00000038, inside the 1e-6 above; a factor of
    // double precision would fail this exact comparison.
    EXPECT_EQ(utc_to_ticks(1000.0), 1000.0 * static_cast<f64>(0.008f));
}

}  // namespace
