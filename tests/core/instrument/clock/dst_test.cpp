// The daylight-saving decision, checked against the C library's reading of equivalent POSIX rules.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

#include "clock/dst_rule.h"
#include "clock/local_time.h"
#include "clock/time_zone.h"
#include "clock_fixture.h"

namespace {

using clocktest::ClockTest;
using clocktest::kMarchLastSunday;
using clocktest::kOctoberLastSunday;
using clocktest::kZoneGmt;
using clocktest::record;
using clocktest::utc;

// Sets TZ for the C library while it lives; the previous value comes back afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> old_;
};

int libc_isdst(u32 t) {
    const time_t tt = static_cast<time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm.tm_isdst > 0 ? 1 : 0;
}

struct RuleCase {
    const char* tz;
    ClockSettings settings;
};

// First .. Fourth and Last, on assorted weekdays, north and south of the equator, with whole and
// odd zone offsets.
const RuleCase kRules[] = {
    {"GMT0BST,M3.1.0/1,M10.1.0/2", {kZoneGmt, 1, {3600000, DST_FIRST, 0, 2}, {7200000, DST_FIRST, 0, 9}, 0}},
    {"GMT0BST,M3.2.3/1,M10.2.5/2", {kZoneGmt, 1, {3600000, DST_SECOND, 3, 2}, {7200000, DST_SECOND, 5, 9}, 0}},
    {"GMT0BST,M3.3.6/1,M10.3.1/2", {kZoneGmt, 1, {3600000, DST_THIRD, 6, 2}, {7200000, DST_THIRD, 1, 9}, 0}},
    {"GMT0BST,M3.4.2/1,M10.4.4/2", {kZoneGmt, 1, {3600000, DST_FOURTH, 2, 2}, {7200000, DST_FOURTH, 4, 9}, 0}},
    {"GMT0BST,M3.5.0/1,M10.5.0/2", {kZoneGmt, 1, kMarchLastSunday, kOctoberLastSunday, 0}},
    {"AEST-10AEDT,M10.1.0,M4.1.0/3", {29, 1, {7200000, DST_FIRST, 0, 9}, {10800000, DST_FIRST, 0, 3}, 0}},
    {"EST5EDT,M3.2.0,M11.1.0", {7, 1, {7200000, DST_SECOND, 0, 2}, {7200000, DST_FIRST, 0, 10}, 0}},
    {"XST-5:45XDT,M4.5.5/3,M9.4.6/23", {22, 1, {10800000, DST_LAST, 5, 3}, {82800000, DST_FOURTH, 6, 8}, 0}},
    {"XST3:30XDT,M11.1.0/0,M2.5.6/1", {9, 1, {0, DST_FIRST, 0, 10}, {3600000, DST_LAST, 6, 1}, 0}},
    // ends before 01:00 daylight time: the day before in standard time, even in the month before
    {"GMT0BST,M3.5.0/1,M10.5.0/0:30", {kZoneGmt, 1, kMarchLastSunday, {1800000, DST_LAST, 0, 9}, 0}},
    {"XST-2XDT,M3.5.0/2,M11.1.3/0:15", {15, 1, {7200000, DST_LAST, 0, 2}, {900000, DST_FIRST, 3, 10}, 0}},
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.tz; }

class DstAgainstLibc : public ::testing::TestWithParam<RuleCase> {};

// Every six hours around the two change months, and every minute of each window in which the C
// library sees the state flip; plus the middle of every month.
TEST_P(DstAgainstLibc, AgreesAtEveryTransitionMinute1971To2099) {
    const RuleCase& c = GetParam();
    ScopedTz tz(c.tz);
    int flips = 0;
    for (u16 year = 1971; year <= 2099; ++year) {
        for (u8 month = 1; month <= 12; ++month) {
            const u32 t = utc(year, month, 15, 12);
            ASSERT_EQ(dst_in_force(c.settings, t), libc_isdst(t)) << year << "-" << int(month);
        }
        for (u8 rule_month : {static_cast<u8>(c.settings.start.month + 1), static_cast<u8>(c.settings.end.month + 1)}) {
            const u32 from = utc(year, rule_month, 1) - 86400;
            const u32 to =
                utc(year, rule_month, calendar::days_in_month(year, static_cast<u8>(rule_month - 1)), 23, 59) + 86400;
            for (u32 t = from; t < to; t += 6 * 3600) {
                const int before = libc_isdst(t);
                ASSERT_EQ(dst_in_force(c.settings, t), before) << t;
                if (libc_isdst(t + 6 * 3600) == before) continue;
                ++flips;
                for (u32 m = t; m <= t + 6 * 3600; m += 60) {
                    ASSERT_EQ(dst_in_force(c.settings, m), libc_isdst(m)) << c.tz << " at " << m;
                    ASSERT_EQ(dst_in_force(c.settings, m + 59.5), libc_isdst(m + 59)) << c.tz << " at " << m + 59;
                }
            }
        }
    }
    EXPECT_EQ(flips, 2 * (2099 - 1971 + 1));
}

// Test names from the TZ text: letters and digits kept, the rest as '_'.
std::string rule_name(const ::testing::TestParamInfo<RuleCase>& info) {
    std::string name;
    for (const char* c = info.param.tz; *c != 0; ++c)
        name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rules, DstAgainstLibc, ::testing::ValuesIn(kRules), rule_name);

TEST_F(ClockTest, DefaultRuleStartsAndEndsAtTheStatedTimes) {
    configure_uk();
    // 2024: last Sunday of March is the 31st, of October the 27th
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 3, 31, 0, 59, 59)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 3, 31, 1, 0, 0)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 3, 30, 12)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 10, 27, 0, 59, 59)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 10, 27, 1, 0, 0)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 7, 1)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 12, 1)), 0);
}

TEST_F(ClockTest, EndBeforeOneInTheMorningIsNotLate) {
    // last Sunday of October 2024 (the 27th) at 00:30 summer time: 23:30 UTC on the 26th
    configure(ClockSettings{kZoneGmt, 1, kMarchLastSunday, {1800000, DST_LAST, 0, 9}, 0});
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 10, 26, 23, 29, 59)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 10, 26, 23, 30, 0)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 10, 27, 0, 15, 0)), 0);
}

TEST_F(ClockTest, ChangeTimesAtDayBoundaries) {
    // start at midnight, end at the last second a rule can name
    configure(ClockSettings{kZoneGmt, 1, {0, DST_FIRST, 0, 3}, {86399000, DST_FIRST, 0, 8}, 0});
    // first Sunday of April 2024 is the 7th, of September the 1st
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 4, 6, 23, 59, 59)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 4, 7, 0, 0, 0)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 9, 1, 22, 59, 58)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 9, 1, 22, 59, 59)), 0);
    // a stored time of day beyond the day (not writable through its limits) changes at midnight
    configure(ClockSettings{kZoneGmt, 1, {90000000, DST_FIRST, 0, 3}, {-5, DST_FIRST, 0, 8}, 0});
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 4, 7, 23, 59, 59)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 4, 8, 0, 0, 0)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 8, 31, 22, 59, 59)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 8, 31, 23, 0, 0)), 0);
}

TEST_F(ClockTest, DisabledOrSameMonthRuleNeverApplies) {
    configure(ClockSettings{kZoneGmt, 0, kMarchLastSunday, kOctoberLastSunday, 0});
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 7, 1)), 0);
    DstRule also_march = kOctoberLastSunday;
    also_march.month = 2;
    configure(ClockSettings{kZoneGmt, 1, kMarchLastSunday, also_march, 0});
    for (u8 month = 1; month <= 12; ++month) EXPECT_EQ(instrument_calculate_DST(utc(2024, month, 28, 12)), 0);
    DstRule no_month = kOctoberLastSunday;
    no_month.month = 12;
    configure(ClockSettings{kZoneGmt, 1, kMarchLastSunday, no_month, 0});
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 7, 1)), 0);
}

TEST_F(ClockTest, SouthernRuleCoversTheTurnOfTheYear) {
    configure(ClockSettings{clocktest::kZonePlus10, 1, {7200000, DST_FIRST, 0, 9}, {10800000, DST_FIRST, 0, 3}, 0});
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 12, 15)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2025, 1, 15)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 6, 15)), 0);
}

// Second To Last has no POSIX form; its days are worked out by hand.
TEST_F(ClockTest, SecondToLastPicksTheFourthWhenAFifthExists) {
    configure(ClockSettings{kZoneGmt, 1, {3600000, DST_SECOND_TO_LAST, 0, 2}, {7200000, DST_SECOND_TO_LAST, 0, 9}, 0});
    // March 2024 has five Sundays (3 .. 31): the rule's day is the 24th; October 2024 has four
    // (6 .. 27): the 20th.
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 3, 24, 0, 59, 59)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 3, 24, 1, 0, 0)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 3, 31, 12)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 10, 20, 0, 59, 59)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2024, 10, 20, 1, 0, 0)), 0);
    // 2023: Sundays of March 5 .. 26 (second to last the 19th), of October 1 .. 29 (the 22nd)
    EXPECT_EQ(instrument_calculate_DST(utc(2023, 3, 19, 0, 59)), 0);
    EXPECT_EQ(instrument_calculate_DST(utc(2023, 3, 19, 1, 0)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2023, 10, 22, 0, 59)), 1);
    EXPECT_EQ(instrument_calculate_DST(utc(2023, 10, 22, 1, 0)), 0);
}

TEST(DstRuleDay, UsesTheRecordsOwnYear) {
    struct Case {
        BrokenDownTime rec;
        u8 on, weekday, month;
        u8 expected;
    };
    const Case cases[] = {
        {record(2023, 3, 26), DST_LAST, 0, 3, 1},  // last Sunday of March 2023
        {record(2024, 3, 26), DST_LAST, 0, 3, 0},  // 2024's is the 31st
        {record(2024, 3, 31), DST_LAST, 0, 3, 1},
        {record(2024, 3, 24), DST_SECOND_TO_LAST, 0, 3, 1},
        {record(2024, 3, 25), DST_SECOND_TO_LAST, 0, 3, 2},
        {record(2099, 2, 24), DST_LAST, 6, 2, 0},    // last Saturday of February 2099: the 28th
        {record(2099, 2, 24), DST_FOURTH, 2, 2, 1},  // fourth and last Tuesday
        {record(1972, 2, 29), DST_LAST, 2, 2, 1},    // Tuesday 29 February 1972
        {record(2024, 2, 1), 9, 4, 2, 1},            // unknown occurrence: the first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(instrument_isNthDayOfWeekInMonth(c.rec, c.on, c.weekday, c.month,
                                                   calendar::days_in_month(c.rec.year, c.rec.month)),
                  c.expected)
            << c.rec.year << "-" << c.rec.month + 1 << "-" << int(c.rec.day);
    }
}

TEST_F(ClockTest, RuleTexts) {
    configure_uk();
    char16be buf[32];
    instrument_convert_dst_start_to_text(buf, std::size(buf));
    EXPECT_EQ(narrow(buf), "2,-1,1,3600000");
    instrument_convert_dst_end_to_text(buf, std::size(buf));
    EXPECT_EQ(narrow(buf), "9,-1,1,7200000");
    dst_rule_text(DstRule{0, DST_SECOND_TO_LAST, 6, 11}, buf, std::size(buf));
    EXPECT_EQ(narrow(buf), "11,-2,7,0");
    dst_rule_text(DstRule{86399000, DST_FOURTH, 3, 0}, buf, std::size(buf));
    EXPECT_EQ(narrow(buf), "0,4,4,86399000");
    dst_rule_text(DstRule{86399000, DST_FOURTH, 3, 0}, buf, 5);
    EXPECT_EQ(narrow(buf), "0,4,");
}

}  // namespace
