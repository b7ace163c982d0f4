#pragma once
// Sets the instrument block's civil-time settings in the NV mirror and reads its clock display.
#include <gtest/gtest.h>

#include <string>

#include "blockgen/qv_instrument.h"
#include "clock/dst_rule.h"
#include "systime/time_conversion.h"

namespace clocktest {

// Last Sunday of March 01:00 to last Sunday of October 02:00: the instrument's default rule.
inline constexpr DstRule kMarchLastSunday{3600000, DST_LAST, 0, 2};
inline constexpr DstRule kOctoberLastSunday{7200000, DST_LAST, 0, 9};
inline constexpr u8 kZoneGmt = 13;
inline constexpr u8 kZonePlus10 = 29;

// UTC seconds of a calendar date and time (month 1-12, as shown), within 1970-2099.
u32 utc(u16 year, u8 month, u8 day, u8 hour = 0, u8 minute = 0, u8 second = 0);
// The broken-down time (month 0-11) of a date and time given with month 1-12.
BrokenDownTime record(u16 year, u8 month, u8 day, u8 hour = 0, u8 minute = 0, u8 second = 0);

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes the settings into the instrument's NV record.
    static void configure(const ClockSettings& s);
    static void configure_uk();  // GMT with the default rule enabled
    static qv_instrument_ram_t& ram();
    static std::string narrow(const char16be* text);
};

}  // namespace clocktest
