// The zone table, its header texts and the refusal of settings beyond it.
#include <gtest/gtest.h>

#include <string>

#include "clock/time_zone.h"
#include "clock_fixture.h"

namespace {

using clocktest::ClockTest;

// The position in this list is the stored zone setting, so the order matters: 13 is GMT and 22 is
// +5:45. Minutes are not padded, hence "+1:0".
TEST_F(ClockTest, EveryZoneHasItsOffsetAndHeaderText) {
    const char* texts[TIME_ZONE_COUNT] = {"-12:0", "-11:0", "-10:0", "-9:0",  "-8:0",  "-7:0", "-6:0",  "-5:0", "-4:0",
                                          "-3:30", "-3:0",  "-2:0",  "-1:0",  "GMT",   "+1:0", "+2:0",  "+3:0", "+3:30",
                                          "+4:0",  "+4:30", "+5:0",  "+5:30", "+5:45", "+6:0", "+6:30", "+7:0", "+8:0",
                                          "+9:0",  "+9:30", "+10:0", "+11:0", "+12:0", "+13:0"};
    for (u8 k = 0; k < TIME_ZONE_COUNT; ++k) {
        EXPECT_STREQ(time_zone_header_text(k), texts[k]) << int(k);
        // Offsets are whole minutes in seconds, so 1 can never be a right answer and shows up a
        // call that succeeds without writing.
        i32 offset = 1;
        ASSERT_TRUE(time_zone_offset_seconds(k, &offset));
        EXPECT_EQ(offset, time_zone_mins[k] * 60);
        configure(ClockSettings{k, 0, {}, {}, 0});
        EXPECT_EQ(instrument_calculate_TIMEZONE(), time_zone_mins[k] * 60);
        EXPECT_STREQ(instrument_convert_timezone_to_text(), texts[k]);
    }
    // 5 * 60 + 45 = 345. For -3:30 the sign covers the minutes too: -(3 * 60 + 30) = -210.
    EXPECT_EQ(time_zone_mins[22], 345);
    EXPECT_EQ(time_zone_mins[9], -210);
}

TEST_F(ClockTest, ZoneBeyondTheTableIsRefused) {
    // The 77 must survive both calls: a refused zone leaves the caller's value alone.
    i32 offset = 77;
    EXPECT_FALSE(time_zone_offset_seconds(TIME_ZONE_COUNT, &offset));
    EXPECT_FALSE(time_zone_offset_seconds(255, &offset));
    EXPECT_EQ(offset, 77);
    // With a zone outside the table the time passes through unchanged in both directions, and the
    // text falls back to GMT.
    EXPECT_EQ(instrument_timezone_adjust(1000000, 40), 1000000u);
    EXPECT_EQ(instrument_reverse_timezone_adjust(1000000, 255), 1000000u);
    EXPECT_STREQ(time_zone_header_text(33), "GMT");
    configure(ClockSettings{200, 0, {}, {}, 0});
    EXPECT_EQ(instrument_calculate_TIMEZONE(), 0);
    EXPECT_STREQ(instrument_convert_timezone_to_text(), "GMT");
}

TEST_F(ClockTest, AdjustMovesByTheGivenZone) {
    EXPECT_EQ(instrument_timezone_adjust(100000, 22), 100000u + 345 * 60);
    EXPECT_EQ(instrument_reverse_timezone_adjust(100000, 22), 100000u - 345 * 60);
    // Zone 0 takes off 43200 seconds, leaving 56800, so the unsigned result stays above zero.
    EXPECT_EQ(instrument_timezone_adjust(100000, 0), 100000u - 720 * 60);
    EXPECT_EQ(instrument_timezone_adjust(100000, TIME_ZONE_GMT), 100000u);
}

}  // namespace
