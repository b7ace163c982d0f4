// The per-cycle clock step: "Date", "Time", "DST" and the time of the last change.
#include <gtest/gtest.h>

#include "clock/clock_step.h"
#include "clock_fixture.h"

namespace {

using clocktest::ClockTest;
using clocktest::utc;

TEST_F(ClockTest, StepWritesTheLocalDateTimeAndState) {
    configure_uk();
    instrument_block::clock_step(utc(2024, 7, 4, 23, 30, 15) + 0.625);
    EXPECT_EQ(narrow(ram().date), "05/07/24");
    EXPECT_EQ(static_cast<i32>(ram().time_of_day), (0 * 3600 + 30 * 60 + 15) * 1000);
    EXPECT_EQ(ram().dst, 1);

    configure(ClockSettings{clocktest::kZoneGmt, 1, clocktest::kMarchLastSunday, clocktest::kOctoberLastSunday, 2});
    instrument_block::clock_step(utc(2024, 12, 4, 9, 5, 0));
    EXPECT_EQ(narrow(ram().date), "24/12/04");
    EXPECT_EQ(static_cast<i32>(ram().time_of_day), 9 * 3600000 + 5 * 60000);
    EXPECT_EQ(ram().dst, 0);
}

TEST_F(ClockTest, ChangeTimeIsKeptOnlyForChangesTheStepSees) {
    configure_uk();
    // the first step after start-up only records the state, even in summer
    instrument_block::clock_step(utc(2024, 7, 1));
    EXPECT_EQ(getDstChangeTime(), 0.0);
    instrument_block::clock_step(utc(2024, 7, 1) + 0.125);
    EXPECT_EQ(getDstChangeTime(), 0.0);
    // the end of summer time
    const f64 before = utc(2024, 10, 27, 0, 59, 59) + 0.875;
    const f64 after = before + 0.125;
    instrument_block::clock_step(before);
    EXPECT_EQ(getDstChangeTime(), 0.0);
    instrument_block::clock_step(after);
    EXPECT_EQ(getDstChangeTime(), after * 1000.0);
    EXPECT_EQ(ram().dst, 0);
    // a later step in the same state keeps the change time
    instrument_block::clock_step(after + 3600);
    EXPECT_EQ(getDstChangeTime(), after * 1000.0);

    instrument_block::clock_reset();
    EXPECT_EQ(getDstChangeTime(), 0.0);
    instrument_block::clock_step(utc(2025, 7, 1));
    EXPECT_EQ(getDstChangeTime(), 0.0);
}

TEST_F(ClockTest, DisablingDaylightSavingIsAChange) {
    configure_uk();
    instrument_block::clock_step(utc(2024, 7, 1));
    configure(ClockSettings{clocktest::kZoneGmt, 0, clocktest::kMarchLastSunday, clocktest::kOctoberLastSunday, 0});
    instrument_block::clock_step(utc(2024, 7, 1) + 1);
    EXPECT_EQ(ram().dst, 0);
    EXPECT_EQ(getDstChangeTime(), (utc(2024, 7, 1) + 1) * 1000.0);
    EXPECT_EQ(static_cast<i32>(ram().time_of_day), 1000);
}

}  // namespace
