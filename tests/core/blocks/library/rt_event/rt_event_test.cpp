// The real-time event block's windows, hour by hour over a common and a leap year and at each
// window's edges, against windows worked out from calendar instants; its limits and rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "blockgen/qv_instrument.h"
#include "blockgen/rt_event.h"
#include "clock/local_time.h"
#include "model/instances.h"
#include "model/registry.h"
#include "rt_event_window.h"
#include "systime/time_conversion.h"
#include "testsupport/block_class.h"

namespace {

// Checks when the real-time event block's window is open by comparing its answer with one worked
// out separately. A Setting row becomes block settings through nv_of(), and sweep() walks a whole
// year, asking resolveTimeDay or resolveTimeDate and the row's own function at each instant.
// Settings hold milliseconds while calendar instants are in seconds, hence two hour constants that
// must not be mixed. The remaining tests take the range rule, the daylight saving days, and the
// block's limits and rule visibility on instance 2.
constexpr i32 kHour = 3600000;
constexpr i64 kHourS = 3600;

// Type 1 is a weekly window and 2 a yearly one; off_type 0 ends it after duration, 1 at the off
// time. Days run from 0 for Sunday to 6, then 7 is Monday to Friday, 8 the weekend and 9 every
// day. Months and dates count from 1, and times are milliseconds since midnight. Fields a row does
// not use get fillers such as 1 or 1000.
struct Setting {
    u8 type, on_month, on_date, on_day;
    i32 on_time;
    u8 off_type;
    i32 duration;
    u8 off_month, off_date, off_day;
    i32 off_time;
};

rt_event_nv_t nv_of(const Setting& s) {
    rt_event_nv_t n{};
    n.type = s.type;
    n.on_month = s.on_month;
    n.on_date = s.on_date;
    n.on_day = s.on_day;
    n.on_time = s.on_time;
    n.off_type = s.off_type;
    n.duration = s.duration;
    n.off_month = s.off_month;
    n.off_date = s.off_date;
    n.off_day = s.off_day;
    n.off_time = s.off_time;
    return n;
}

i64 at(i16 year, u8 month, u8 day, i64 seconds_of_day) {
    BrokenDownTime bd{};
    bd.year = year;
    // The calendar counts months from 0, while this function and the settings count from 1.
    bd.month = static_cast<u8>(month - 1);
    bd.day = day;
    return calendar::time_to_seconds(bd) + seconds_of_day;
}

// Every hour and the seconds either side of it over the year: the block's answer against the
// expected one for that local time.
void sweep(const Setting& s, i16 year, const std::function<bool(const BrokenDownTime&, i64)>& expected) {
    const rt_event_nv_t n = nv_of(s);
    const i64 first = at(year, 1, 1, 0);
    const i64 last = at(static_cast<i16>(year + 1), 1, 1, 0);
    int mismatches = 0;
    // A wrong window could fail at thousands of instants, so the walk stops once five have been
    // reported. The test is made per hour, so the hour in progress is still finished.
    for (i64 hour = first; hour < last && mismatches < 5; hour += kHourS) {
        // The swept windows open and close on whole hours, so a fault at an edge shows within a
        // second of one: for 08:00 to 17:00, 07:59:59 is off, 08:00:00 on, 16:59:59 on and
        // 17:00:00 off.
        for (const i64 t : {hour - 1, hour, hour + 1}) {
            // The first hour minus one second lies in the previous year, for which the yearly
            // expectations were not built.
            if (t < first || t >= last) continue;
            BrokenDownTime now{};
            calendar::seconds_to_time(now, static_cast<u32>(t));
            const bool got = s.type == 1 ? resolveTimeDay(&n, now) : resolveTimeDate(&n, now);
            const bool want = expected(now, t);
            if (got != want) {
                ++mismatches;
                ADD_FAILURE() << "year " << year << " month " << int(now.month + 1) << " day " << int(now.day) << " "
                              << int(now.hour) << ":" << int(now.minute) << ":" << int(now.second) << " weekday "
                              << int(now.weekday) << ": got " << got << ", want " << want;
            }
        }
    }
}

bool within(i64 t, i64 from, i64 to) { return t >= from && t < to; }

TEST(RtEventWindow, WeeklyWindows) {
    struct Case {
        const char* what;
        Setting s;
        std::function<bool(const BrokenDownTime&, i64)> expected;
    } const cases[] = {
        {"Mon - Fri 08:00 for 9 h",
         {1, 1, 1, 7, 8 * kHour, 0, 9 * kHour, 1, 1, 0, 0},
         [](const BrokenDownTime& t, i64) { return t.weekday >= 1 && t.weekday <= 5 && t.hour >= 8 && t.hour < 17; }},
        {"every day 22:00 to 06:00",
         {1, 1, 1, 9, 22 * kHour, 1, 1000, 1, 1, 9, 6 * kHour},
         [](const BrokenDownTime& t, i64) { return t.hour >= 22 || t.hour < 6; }},
        {"Sunday 20:00 for 10 h",
         {1, 1, 1, 0, 20 * kHour, 0, 10 * kHour, 1, 1, 0, 0},
         [](const BrokenDownTime& t, i64) {
             return (t.weekday == 0 && t.hour >= 20) || (t.weekday == 1 && t.hour < 6);
         }},
        {"Saturday 20:00 for 10 h wraps over the week",
         {1, 1, 1, 6, 20 * kHour, 0, 10 * kHour, 1, 1, 0, 0},
         [](const BrokenDownTime& t, i64) {
             // The window opens at hour 6 * 24 + 20 = 164 of the week and ends at 174, which is 6
             // hours past the week's 168: Sunday 06:00.
             return (t.weekday == 6 && t.hour >= 20) || (t.weekday == 0 && t.hour < 6);
         }},
        {"Sat - Sun 09:00 for 2 h",
         {1, 1, 1, 8, 9 * kHour, 0, 2 * kHour, 1, 1, 0, 0},
         [](const BrokenDownTime& t, i64) { return (t.weekday == 0 || t.weekday == 6) && t.hour >= 9 && t.hour < 11; }},
        {"Wednesday 12:00 to Friday 12:00",
         {1, 1, 1, 3, 12 * kHour, 1, 1000, 1, 1, 5, 12 * kHour},
         [](const BrokenDownTime& t, i64) {
             // Hours since Sunday 00:00, so a window over several days is one range, here 84 to
             // 132.
             const int h = t.weekday * 24 + t.hour;
             return h >= 3 * 24 + 12 && h < 5 * 24 + 12;
         }},
        {"on and off at the same instant",
         {1, 1, 1, 9, 10 * kHour, 1, 1000, 1, 1, 9, 10 * kHour},
         [](const BrokenDownTime&, i64) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One year is enough, as these windows depend on the weekday and time but not on the date.
        sweep(c.s, 2027, c.expected);
    }
}

TEST(RtEventWindow, YearlyWindows) {
    struct Case {
        const char* what;
        Setting s;
        // The window's start and end in the year, as calendar instants.
        std::function<bool(i16, i64)> expected;
    } const cases[] = {
        {"31 December 23:00 for 2 h wraps into 1 January",
         {2, 12, 31, 0, 23 * kHour, 0, 2 * kHour, 1, 1, 0, 0},
         [](i16 y, i64 t) { return t >= at(y, 12, 31, 23 * kHourS) || t < at(y, 1, 1, kHourS); }},
        {"10 March 09:00 to 20 March 18:00",
         {2, 3, 10, 0, 9 * kHour, 1, 1000, 3, 20, 0, 18 * kHour},
         [](i16 y, i64 t) { return within(t, at(y, 3, 10, 9 * kHourS), at(y, 3, 20, 18 * kHourS)); }},
        {"28 February 12:00 for two days, by the year's own February",
         {2, 2, 28, 0, 12 * kHour, 0, 48 * kHour, 1, 1, 0, 0},
         [](i16 y, i64 t) { return within(t, at(y, 2, 28, 12 * kHourS), at(y, 2, 28, 12 * kHourS) + 48 * kHourS); }},
        {"25 June 06:00 for 20 days and 5 h",
         {2, 6, 25, 0, 6 * kHour, 0, 485 * kHour, 1, 1, 0, 0},
         [](i16 y, i64 t) { return within(t, at(y, 6, 25, 6 * kHourS), at(y, 6, 25, 6 * kHourS) + 485 * kHourS); }},
        {"1 November to 1 February wraps over new year",
         {2, 11, 1, 0, 0, 1, 1000, 2, 1, 0, 0},
         [](i16 y, i64 t) { return t >= at(y, 11, 1, 0) || t < at(y, 2, 1, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A common and a leap year. The 48 hours from 28 February 12:00 end on 2 March in 2027 but
        // on 1 March in 2028.
        for (const i16 year : {i16{2027}, i16{2028}}) {
            sweep(c.s, year, [&](const BrokenDownTime&, i64 t) { return c.expected(year, t); });
        }
    }
}

// The start is inside the range and the end outside, so equal bounds give an empty range. A start
// above the end wraps: from 20 to 10 holds 25 and 5 but not 15.
TEST(RtEventWindow, RangeRules) {
    EXPECT_TRUE(isTimeInRange(10, 20, 10));
    EXPECT_FALSE(isTimeInRange(10, 20, 20));
    EXPECT_FALSE(isTimeInRange(10, 10, 10));
    EXPECT_TRUE(isTimeInRange(20, 10, 25));
    EXPECT_TRUE(isTimeInRange(20, 10, 5));
    EXPECT_FALSE(isTimeInRange(20, 10, 15));
}

// On the days daylight saving starts and ends (UK rule: last Sunday of March 01:00 standard time to
// last Sunday of October 02:00 daylight time), a window of local time follows the local clock as
// the block reads it: the spring hour it skips never comes, the autumn hour it repeats comes twice.
// Expected outputs from Python's zoneinfo "Europe/London".
TEST(RtEventWindow, DaylightSavingChangeDays) {
    constexpr u8 kZoneGmt = 13;
    auto* instrument =
        reinterpret_cast<qv_instrument_nv_t*>(exe_get_nv_data(make_block_key(qv_instrument_CLASS_ID, 0)));
    ASSERT_NE(instrument, nullptr);
    // The instrument settings are shared with other tests; the checks below are EXPECTs, so a
    // failure still reaches the line that puts them back.
    const qv_instrument_nv_t saved = *instrument;
    instrument->time_zone = kZoneGmt;
    instrument->dst_enable = 1;
    instrument->start_time = kHour;
    instrument->start_on = 4;  // Last
    instrument->start_day = 0;
    // Months count from 0 here, so 2 is March and 9 October, unlike the event's own settings.
    instrument->start_month = 2;
    instrument->end_time = 2 * kHour;
    instrument->end_on = 4;
    instrument->end_day = 0;
    instrument->end_month = 9;

    const i32 from = 90 * 60000, to = 150 * 60000;  // 01:30 to 02:30 local
    const rt_event_nv_t everyDay = nv_of({1, 1, 1, 9, from, 1, 1000, 1, 1, 9, to});
    const rt_event_nv_t sundays = nv_of({1, 1, 1, 0, from, 1, 1000, 1, 1, 0, to});
    const rt_event_nv_t onDates = nv_of({2, 3, 31, 0, from, 1, 1000, 10, 27, 0, to});  // 31/3 01:30 to 27/10 02:30
    struct Case {
        u8 month, day, hour, minute, second;  // UTC
        bool on;                              // every day and Sundays
        bool between;                         // the yearly window
    } const cases[] = {
        {3, 30, 1, 30, 0, true, false},                                    // 01:30 GMT, a Saturday
        {3, 31, 0, 59, 59, false, false}, {3, 31, 1, 0, 0, true, true},    // 02:00 BST: 01:30 was skipped
        {3, 31, 1, 29, 59, true, true},   {3, 31, 1, 30, 0, false, true},  // 02:30 BST
        {10, 27, 0, 29, 59, false, true}, {10, 27, 0, 30, 0, true, true},  // 01:30 BST
        {10, 27, 0, 59, 59, true, true},  {10, 27, 1, 0, 0, false, true},  // 01:00 GMT: the hour again
        {10, 27, 1, 29, 59, false, true}, {10, 27, 1, 30, 0, true, true},  // 01:30 GMT, the second time
        {10, 27, 2, 29, 59, true, true},  {10, 27, 2, 30, 0, false, false},
    };
    for (const Case& c : cases) {
        // In 2024 the clocks change on 31 March and 27 October. In spring 01:00 UTC already reads
        // 02:00, so the window lasts half an hour instead of one. In autumn it is open from 00:30
        // to 01:00 UTC, closes as the clock falls back to 01:00, and opens again from 01:30 to
        // 02:30.
        const i64 utc = at(2024, c.month, c.day, c.hour * kHourS + c.minute * 60 + c.second);
        BrokenDownTime now{};
        instrument_conv_epoch_to_datetime(static_cast<u32>(utc), &now, 1);
        // Both change days are Sundays; 30 March is the one Saturday, open for every day but not
        // for Sundays.
        const bool sunday = c.day != 30;
        EXPECT_EQ(resolveTimeDay(&everyDay, now), c.on)
            << int(c.month) << "/" << int(c.day) << " " << int(c.hour) << ":" << int(c.minute) << " UTC";
        EXPECT_EQ(resolveTimeDay(&sundays, now), c.on && sunday) << int(c.month) << "/" << int(c.day);
        EXPECT_EQ(resolveTimeDate(&onDates, now), c.between)
            << int(c.month) << "/" << int(c.day) << " " << int(c.hour) << ":" << int(c.minute) << " UTC";
    }
    *instrument = saved;
}

class RtEventBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RAM is emptied first so that limits or an output from an earlier test cannot pass for
        // values set by the cold start and the configuration run.
        std::memset(block.ram(), 0, rt_event_RAM_BYTES);
        rt_event_cold_start(0, block.ram(), block.nv(), 2);
        block.run(1, FBLOCK_MODE_CONFIG);
    }
    rt_event_nv_t* nv() { return reinterpret_cast<rt_event_nv_t*>(block.nv()); }
    rt_event_ram_t* ram() { return reinterpret_cast<rt_event_ram_t*>(block.ram()); }
    u8 effects(u16 rule) { return rt_event_Effects(rule, block.ram(), block.nv(), 2, 0xFF); }
    u8 avail(u16 rule) { return rt_event_AvailAlt(rule, block.ram(), block.nv(), 2, 0xFF); }
    testsupport::BlockRun block{rt_event_CLASS_ID, 2};
};

TEST_F(RtEventBlockTest, DateLimitsFollowTheMonthOfACommonYear) {
    // Effects of rule 1 lowers the limit and then pulls the stored date down to it. Rule 6 does
    // the same for the off date.
    nv()->on_date = 31;
    nv()->on_month = 2;
    effects(1);
    EXPECT_EQ(ram()->on_date_limit, 28) << "29 February cannot be chosen";
    EXPECT_EQ(nv()->on_date, 28);
    nv()->off_month = 4;
    nv()->off_date = 31;
    effects(6);
    EXPECT_EQ(ram()->off_date_limit, 30);
    EXPECT_EQ(nv()->off_date, 30);
    nv()->on_month = 1;
    effects(1);
    EXPECT_EQ(ram()->on_date_limit, 31);
    EXPECT_EQ(nv()->on_date, 28) << "a longer month raises only the limit";
}

TEST_F(RtEventBlockTest, DurationLimitFollowsTheType) {
    // Ten days are 864000000 ms. The weekly limit is one second short of seven days, so the value
    // is cut; the yearly limit of 500 hours leaves it alone. It has to be set again in between
    // because the first clamp overwrote it.
    nv()->duration = 10 * 24 * kHour;
    nv()->type = 1;
    effects(0);
    EXPECT_EQ(ram()->duration_limit, 604799000);
    EXPECT_EQ(nv()->duration, 604799000);
    nv()->type = 2;
    nv()->duration = 10 * 24 * kHour;
    effects(0);
    EXPECT_EQ(ram()->duration_limit, 1800000000);
    EXPECT_EQ(nv()->duration, 10 * 24 * kHour);
    nv()->off_type = 1;
    nv()->type = 1;
    effects(3);
    EXPECT_EQ(nv()->duration, 10 * 24 * kHour) << "no duration limit while the window ends at a time";
}

TEST_F(RtEventBlockTest, RulesShowWhatTheTypeUses) {
    struct Case {
        u8 type, off_type;
        // One digit per rule, 1 for shown. With type 0 just the type itself is left. Rule 1 goes
        // with the yearly type and rule 2 with the weekly one; rule 5 appears while off_type is 0,
        // and 8 with 6 or 7 once it is 1.
        const char* shown;  // rules 0..9
    } const cases[] = {
        {0, 0, "1000000000"}, {1, 0, "1011110000"}, {1, 1, "1011100110"}, {2, 0, "1101110000"}, {2, 1, "1101101010"},
    };
    for (const Case& c : cases) {
        nv()->type = c.type;
        nv()->off_type = c.off_type;
        for (u16 rule = 0; rule < 10; ++rule) {
            EXPECT_EQ(avail(rule), c.shown[rule] - '0') << int(c.type) << "/" << int(c.off_type) << " rule " << rule;
        }
    }
}

TEST_F(RtEventBlockTest, ColdStartAndTypeOffLeaveTheOutput) {
    EXPECT_EQ(nv()->type, 0);
    EXPECT_EQ(nv()->duration, 1000);
    EXPECT_EQ(nv()->on_month, 1);
    EXPECT_EQ(ram()->on_date_limit, 31);
    // Set by hand: with type 0 the block must not write its output, so the 1 has to outlast three
    // runs.
    ram()->output = 1;
    block.run(3);
    EXPECT_EQ(ram()->output, 1);
}

}  // namespace
