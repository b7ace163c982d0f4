// Archive periods and rules that need no task: next archive times on the calendar, the automatic
// strategy, what "Trigger" requests, demand spans, retries and which stick files an overwrite may
// delete.
#include <gtest/gtest.h>

#include <cmath>

#include "history/am_archiver.h"
#include "systime/time_conversion.h"

namespace {

// Demand spans below are written in seconds and multiplied by this, because the archiver's times
// are system ticks.
constexpr f64 kTps = get_ticks_per_second();

// Takes the month as 1 to 12 and stores it as 0 to 11, so May goes in as 4. The result is in
// ticks, taken as UTC.
f64 at(int year, int month, int day, int hour, int minute, int second = 0) {
    BrokenDownTime bd{static_cast<u8>(second), static_cast<u8>(minute),    static_cast<u8>(hour),
                      static_cast<u8>(day),    static_cast<u8>(month - 1), 0,
                      static_cast<i16>(year)};
    return time_to_ticks(bd);
}

// Both times are in ticks, while zoneMs is in milliseconds and positive to the east. The units run
// from 1 for a minute to 5 for a month.
struct NextCase {
    const char* name;
    f64 from;
    u8 unit;
    i32 zoneMs;
    f64 expected;
};

// The result lies strictly after the start: a Monday at 10:00 gives the following Monday, not the
// same day. Boundaries are local but returned in UTC. One hour east, 23:30 UTC is 00:30 on the
// 15th, so the next local midnight is 23:00 UTC on the 15th. Half an hour west, 10:45 UTC is
// 10:15, and 11:00 local is 11:30 UTC.
TEST(AmSchedule, NextArchiveTimeFollowsTheCalendar) {
    const NextCase cases[] = {
        {"minute", at(2024, 5, 14, 10, 7, 42), 1, 0, at(2024, 5, 14, 10, 8)},
        {"hour", at(2024, 5, 14, 10, 7, 42), 2, 0, at(2024, 5, 14, 11, 0)},
        {"day", at(2024, 5, 14, 10, 7, 42), 3, 0, at(2024, 5, 15, 0, 0)},
        {"week from a Monday", at(2024, 5, 13, 10, 0), 4, 0, at(2024, 5, 20, 0, 0)},
        {"week from a Sunday night", at(2024, 5, 19, 23, 59), 4, 0, at(2024, 5, 20, 0, 0)},
        {"month", at(2024, 5, 14, 10, 7), 5, 0, at(2024, 6, 1, 0, 0)},
        {"month from 31 December", at(2024, 12, 31, 12, 0), 5, 0, at(2025, 1, 1, 0, 0)},
        {"day from 29 February", at(2024, 2, 29, 8, 0), 3, 0, at(2024, 3, 1, 0, 0)},
        {"day from 28 February of a leap year", at(2024, 2, 28, 8, 0), 3, 0, at(2024, 2, 29, 0, 0)},
        {"month from February of a leap year", at(2024, 2, 29, 8, 0), 5, 0, at(2024, 3, 1, 0, 0)},
        // One hour east: local midnight is 23:00 UTC.
        {"day one hour east, after local midnight", at(2024, 5, 14, 23, 30), 3, 3600000, at(2024, 5, 15, 23, 0)},
        {"day one hour east, before local midnight", at(2024, 5, 14, 22, 59), 3, 3600000, at(2024, 5, 14, 23, 0)},
        {"hour half an hour west", at(2024, 5, 14, 10, 45), 2, -1800000, at(2024, 5, 14, 11, 30)},
    };
    for (const NextCase& c : cases)
        EXPECT_EQ(AM_Archiver::calculateNextArchiveTime(c.from, c.unit, c.zoneMs), c.expected) << c.name;
}

// The rate codes are the archive units, with 0 for None and 6 for automatic. An expected result of
// 0 means that no group is left on automatic.
struct StrategyCase {
    const char* name;
    std::vector<u8> rates;
    f64 rate;      // bytes a second
    f64 capacity;  // bytes
    u8 expected;
    bool tooSlow;
    std::vector<u8> after;
};

// The fill time is capacity divided by rate, and four fifths of it counts as usable. Forty days
// leave 32, enough for monthly; two days leave 1.6, so daily; two hours leave 1.6 hours, so
// hourly. A rate of 0 has no fill time to divide out and takes the longest period, monthly.
TEST(AmSchedule, AutomaticStrategyFromTheFillTime) {
    constexpr f64 kDays10 = 10 * 86400.0;
    const StrategyCase cases[] = {
        // Fills in 10 days (8 usable): a monthly group is moved to automatic, which means weekly.
        {"monthly too slow", {5, 0, 3}, 1000, 1000 * kDays10, 4, true, {6, 0, 3}},
        {"all fit", {3, 2}, 1000, 1000 * kDays10, 0, false, {3, 2}},
        {"every group None", {0, 0, 0}, 1000, 1000 * kDays10, 0, false, {0, 0, 0}},
        {"automatic, fills in 10 days", {6, 0}, 1000, 1000 * kDays10, 4, false, {6, 0}},
        {"automatic, nothing recorded", {6}, 0, 1000 * kDays10, 5, false, {6}},
        {"automatic, fills in two hours", {6}, 1000, 1000 * 7200.0, 2, false, {6}},
        {"automatic, fills in two days", {6}, 1000, 1000 * 2 * 86400.0, 3, false, {6}},
        {"automatic, fills in 40 days", {6}, 1000, 1000 * 40 * 86400.0, 5, false, {6}},
    };
    for (const StrategyCase& c : cases) {
        // The call rewrites the rates in place, so it works on a copy and the table keeps its
        // input.
        std::vector<u8> rates = c.rates;
        // Starts as the opposite of the expected value, so a call that never sets the flag fails
        // the test.
        bool tooSlow = !c.tooSlow;
        EXPECT_EQ(AM_Archiver::autoStrategy(rates, c.rate, c.capacity, &tooSlow), c.expected) << c.name;
        EXPECT_EQ(tooSlow, c.tooSlow) << c.name;
        EXPECT_EQ(rates, c.after) << c.name;
    }
}

// A request is 0x80 plus the period, so 2 gives 0x82, which is 130. Period 6 picks the shortest
// span reaching back to the last archive: 90 minutes is more than an hour, so it asks for the last
// day. A last time of 0 means never and asks for everything.
TEST(AmSchedule, TriggerRequests) {
    // Milliseconds here, not ticks, which is why the offsets below use 60000 for a minute and
    // 86400000 for a day.
    const f64 now = 1715680800000.0;
    struct Case {
        const char* name;
        u8 period;
        f64 last;
        u8 expected;
    } cases[] = {
        {"bring to date, 90 minutes ago", 6, now - 90 * 60000.0, 130},
        {"bring to date, 30 minutes ago", 6, now - 30 * 60000.0, 129},
        {"bring to date, 3 days ago", 6, now - 3 * 86400000.0, 131},
        {"bring to date, 20 days ago", 6, now - 20 * 86400000.0, 132},
        {"bring to date, never", 6, 0, 133},
        {"bring to date, in the future", 6, now + 60000.0, 0},
        {"bring to date, this minute", 6, now - 30000.0, 0},
        {"period None", 0, 0, 0},
        {"last day", 2, 0, 0x82},
        {"all", 5, now, 0x85},
        {"period 9", 9, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(AM_Archiver::triggerRequest(c.period, now, c.last), c.expected) << c.name;
}

TEST(AmSchedule, DemandSpansAndRetries) {
    const f64 now = at(2024, 5, 14, 10, 0);
    EXPECT_EQ(AM_DemandArchive::startOf(1, now, 0), now - 3600 * kTps);
    EXPECT_EQ(AM_DemandArchive::startOf(2, now, 0), now - 86400 * kTps);
    EXPECT_EQ(AM_DemandArchive::startOf(3, now, 0), now - 604800 * kTps);
    // The month is a fixed span of 31 days, not a calendar month.
    EXPECT_EQ(AM_DemandArchive::startOf(4, now, 0), now - 2678400 * kTps);
    EXPECT_EQ(AM_DemandArchive::startOf(5, now, 0), 0);
    // The third argument counts in milliseconds and is used for period 6; the result is in ticks
    // like the others.
    EXPECT_EQ(AM_DemandArchive::startOf(6, now, 1715680800000.0), 1715680800.0 * kTps);

    // Retries count from the last attempt: one far behind is tried on the following cycles.
    AM_UnattendedArchive minute(0, nullptr, 0, 1, at(2024, 5, 14, 9, 59, 30), 0);
    EXPECT_EQ(minute.getArchiveTime(), at(2024, 5, 14, 10, 0));
    minute.retryLater();
    EXPECT_EQ(minute.nextAttempt(), at(2024, 5, 14, 10, 1));
    EXPECT_EQ(minute.getArchiveTime(), at(2024, 5, 14, 10, 0)) << "the archive still ends at its time";
    AM_UnattendedArchive daily(0, nullptr, 0, 3, at(2024, 5, 1, 9, 0), 0);
    daily.retryLater();
    // The archive is due at midnight on 2 May and its retry comes ten minutes later, where the
    // minute archive above waited one minute.
    EXPECT_EQ(daily.nextAttempt(), at(2024, 5, 2, 0, 10));
    EXPECT_FALSE(daily.ready(now - 1e9)) << "not before its time";
    EXPECT_TRUE(daily.ready(now));
}

// Ownership is read from the six hex digits after the underscore in a history file's name. A CSV
// also needs a parent folder named CSV, in either case, beneath a folder of this instrument. The
// short name has 15 hex digits instead of 16. The long path comes to 273 characters: 236 for the
// folder, a slash and 36 for the file.
TEST(AmSchedule, OnlyThisInstrumentsArchivedFilesAreDeletable) {
    constexpr u32 kId = 0xA1B2C3;
    const std::string ours = "Boiler~20240514_A1B2C31E0000002A.uhh";
    const std::string csv = "Boiler~20240514_A1B2C31E0000002A-values-and-more.csv";
    struct Case {
        const char* name;
        std::string folder, file;
        bool expected;
    } cases[] = {
        {"our history file", "/usb0/arc/group1/A1B2C31E00000020", ours, true},
        {"our history file, upper case", "/usb0/arc/group1/A1B2C31E00000020", "BOILER~20240514_A1B2C31E0000002A.UHH",
         true},
        {"another instrument's", "/usb0/arc/group1/0102031E00000020", "Boiler~20240514_0102031E0000002A.uhh", false},
        {"too short a name", "/usb0/arc/group1/A1B2C31E00000020", "A1B2C31E000002A.uhh", false},
        {"our CSV in a CSV folder", "/usb0/arc/group1/A1B2C31E00000020/CSV", csv, true},
        {"a CSV folder in lower case", "/usb0/arc/group1/A1B2C31E00000020/csv", csv, true},
        {"a CSV outside a CSV folder", "/usb0/arc/group1/A1B2C31E00000020", csv, false},
        {"a CSV under another instrument's folder", "/usb0/arc/group1/0102031E00000020/CSV", csv, false},
        {"a CSV folder anywhere else", "/usb0/reports/CSV", csv, false},
        {"other files", "/usb0/arc/group1/A1B2C31E00000020", "notes.txt", false},
        {"a path past 256 characters", "/usb0/" + std::string(230, 'x'), ours, false},
    };
    for (const Case& c : cases) EXPECT_EQ(AM_Archiver::deletable(c.folder, c.file, kId), c.expected) << c.name;
}

}  // namespace
