// Local time conversions: zone and daylight saving of the instant itself, both ways.
#include <gtest/gtest.h>

#include "clock/local_time.h"
#include "clock_fixture.h"
#include "format/date_text.h"

namespace {

using clocktest::ClockTest;
using clocktest::record;
using clocktest::utc;

TEST_F(ClockTest, EpochToLocalAddsZoneAndTheInstantsDaylightHour) {
    configure(ClockSettings{22, 0, {}, {}, 0});  // +5:45, no daylight saving
    BrokenDownTime r{};
    EXPECT_EQ(instrument_conv_epoch_to_datetime(utc(2024, 2, 29, 20, 0), &r, 1), 1);
    EXPECT_EQ(r.month, 2);  // March
    EXPECT_EQ(r.hour, 1);
    EXPECT_EQ(r.minute, 45);
    EXPECT_EQ(r.weekday, 5);

    configure_uk();
    EXPECT_EQ(instrument_conv_epoch_to_datetime(utc(2024, 7, 1, 12), &r, 1), 1);
    EXPECT_EQ(r.hour, 13);
    EXPECT_EQ(instrument_conv_epoch_to_datetime(utc(2024, 7, 1, 12), &r, 0), 1);
    EXPECT_EQ(r.hour, 12);
    EXPECT_EQ(instrument_conv_epoch_to_datetime(utc(2024, 12, 1, 12), nullptr, 1), 1);
}

TEST_F(ClockTest, EpochZeroConvertsToTheFirstThursday) {
    BrokenDownTime r{};
    EXPECT_EQ(instrument_conv_epoch_to_datetime(0, &r, 0), 1);
    EXPECT_EQ(r.year, 1970);
    EXPECT_EQ(r.weekday, 4);
    EXPECT_EQ(calendar::day_of_year(r), 0);
    // a zone west of UTC does not wrap the first hours of 1970 into the far future
    configure(ClockSettings{0, 0, {}, {}, 0});
    EXPECT_EQ(instrument_conv_epoch_to_datetime(3600, &r, 1), 1);
    EXPECT_EQ(r.year, 1970);
}

// Converting an old instant neither decides nor changes the daylight-saving state on display.
TEST_F(ClockTest, ConvertingOldInstantsLeavesTheDisplayedStateAlone) {
    configure_uk();
    ram().dst = 0;
    BrokenDownTime r{};
    EXPECT_EQ(instrument_calculate_DST(utc(2019, 7, 1)), 1);
    instrument_conv_epoch_to_datetime(utc(2019, 7, 1), &r, 1);
    EXPECT_EQ(r.hour, 1);
    EXPECT_EQ(ram().dst, 0);
    ram().dst = 1;
    instrument_conv_epoch_to_datetime(utc(2019, 12, 1), &r, 1);
    EXPECT_EQ(r.hour, 0);
    EXPECT_EQ(ram().dst, 1);
}

// Local to UTC takes the daylight-saving state of the instant converted, whatever is on display.
TEST_F(ClockTest, LocalToUtcUsesTheInstantsOwnState) {
    configure_uk();
    for (u8 shown : {0, 1}) {
        ram().dst = shown;
        const BrokenDownTime summer = record(2019, 7, 1, 13, 0);
        const BrokenDownTime winter = record(2019, 12, 1, 13, 0);
        EXPECT_EQ(instrument_conv_datetime_to_epoch(&summer, 1), utc(2019, 7, 1, 12, 0));
        EXPECT_EQ(instrument_conv_datetime_to_epoch(&winter, 1), utc(2019, 12, 1, 13, 0));
        EXPECT_EQ(instrument_conv_datetime_to_epoch(&summer, 0), utc(2019, 7, 1, 13, 0));
    }
    EXPECT_EQ(instrument_conv_datetime_to_epoch(nullptr, 1), 0u);
}

struct RoundTripZone {
    ClockSettings settings;
    u32 repeated_from;  // UTC start of the standard-time hour whose local times occur twice
};

// Every quarter hour of a year converts to local time and back to the same instant, except the
// hour after daylight saving ends, whose local times also name the daylight hour before it.
TEST_F(ClockTest, LocalRoundTripThroughAWholeYear) {
    const RoundTripZone zones[] = {
        {{clocktest::kZoneGmt, 1, clocktest::kMarchLastSunday, clocktest::kOctoberLastSunday, 0},
         utc(2024, 10, 27, 1, 0)},
        // AEDT ends on the first Sunday of April 2024 (the 7th) at 03:00 daylight = 16:00 UTC the day before
        {{clocktest::kZonePlus10, 1, {7200000, DST_FIRST, 0, 9}, {10800000, DST_FIRST, 0, 3}, 0},
         utc(2024, 4, 6, 16, 0)},
    };
    for (const RoundTripZone& z : zones) {
        configure(z.settings);
        for (u32 t = utc(2024, 1, 1); t < utc(2025, 1, 1); t += 900) {
            BrokenDownTime r{};
            instrument_conv_epoch_to_datetime(t, &r, 1);
            const bool repeated = t >= z.repeated_from && t < z.repeated_from + 3600;
            ASSERT_EQ(instrument_conv_datetime_to_epoch(&r, 1), repeated ? t - 3600 : t) << t;
        }
    }
}

TEST_F(ClockTest, SkippedLocalHourIsTakenAsStandardTime) {
    configure_uk();
    const BrokenDownTime skipped = record(2024, 3, 31, 1, 30);
    EXPECT_EQ(instrument_conv_datetime_to_epoch(&skipped, 1), utc(2024, 3, 31, 1, 30));
}

TEST_F(ClockTest, DateStringFollowsTheDateFormat) {
    const BrokenDownTime r = record(2024, 2, 9, 10, 0);
    struct Case {
        u8 format;
        const char* text;
    };
    for (const Case& c :
         {Case{0, "09/02/24"}, Case{1, "02/09/24"}, Case{2, "24/02/09"}, Case{3, "09/02/24"}, Case{255, "09/02/24"}}) {
        configure(ClockSettings{clocktest::kZoneGmt, 0, {}, {}, c.format});
        char16be buf[9];
        instrument_get_date_string(buf, r);
        EXPECT_EQ(narrow(buf), c.text);
    }
    char text[9];
    format_date_text(text, 0, 1, 1, 2100);
    EXPECT_STREQ(text, "01/01/00");
}

}  // namespace
