// Number and time texts of the CSV files, and local time with daylight-saving rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "history/am_csv.h"
#include "systime/time_conversion.h"

namespace {

// Days since 1970 times 86400, plus the time of day: 2026-01-01 is day 20454 and gives 1767225600.
u32 utc(int y, int mo, int d, int h, int mi, int s) {
    return static_cast<u32>(calendar::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                            h * 3600 + mi * 60 + s);
}

// The fields follow the order of the arguments in the call below; value, digits and decimals are
// easy to swap by mistake.
struct NumberCase {
    f64 value;
    u8 digits, decimals, format;
    const char* decimalText;
    bool quote;
    const char* text;
};

TEST(AmCsvFormat, NumbersInEveryFormat) {
    const f64 nan = std::numeric_limits<f64>::quiet_NaN(), inf = std::numeric_limits<f64>::infinity();
    // In format 0, digits caps the length of the text with its point, and 0 sets no cap: 12345.678
    // with 7 and 2 decimals would be 12345.68, eight characters, so it becomes 12345.7. Format 2
    // takes milliseconds as a duration: 3725000 is 1 h 2 min 5 s. At 400000000, which is 111 h 6
    // min 40 s, the hours take five places and the seconds are dropped. Format 3 writes an
    // exponent.
    const NumberCase cases[] = {
        {1.25, 0, 1, 0, "", true, "1.3"},
        // A tie whose sum with half a unit lies just below the decimal it stands for.
        {4.25, 7, 1, 0, "", true, "4.3"},
        {-4.25, 7, 1, 0, "", true, "-4.3"},
        {4.25, 7, 2, 0, "", true, "4.25"},
        {0.35, 6, 1, 0, "", true, "0.4"},
        {9.96, 7, 1, 0, "", true, "10.0"},
        {0.999996, 0, 5, 0, "", true, "1.00000"},
        {123.456, 3, 2, 0, "", true, "123"},
        {0.0, 4, 2, 0, "", true, "0.00"},
        {0.0, 1, 3, 0, "", true, "0"},
        {99.96, 3, 1, 0, "", true, "100"},  // the cut applies again after rounding
        {-2.26, 0, 1, 0, "", true, "-2.3"},
        {12345.678, 7, 2, 0, "", true, "12345.7"},
        {2147483648.0, 0, 0, 0, "", true, "2147483648"},
        {4294967296.5, 0, 1, 0, "", true, "4294967296.5"},
        {1e15, 0, 0, 0, "", true, "1000000000000000"},
        {-1e15, 0, 2, 0, "", true, "-1000000000000000.00"},
        {nan, 7, 2, 0, "", true, "nan"},
        {inf, 7, 2, 0, "", true, "inf"},
        {-inf, 10, 2, 3, "", true, "-inf"},
        {nan, 10, 0, 2, "", true, "nan"},
        {1.5, 0, 1, 0, ",", true, "1,5"},
        {3725000, 10, 0, 2, "", true, "\"01:02:05\""},
        {400000000, 10, 0, 2, "", false, "00111:06"},
        {12345.678, 10, 2, 3, "", true, "1.23E+04"},
        {-0.00012, 10, 3, 3, "", true, "-1.200E-04"},
    };
    AM_TimeFormatter f;
    for (const NumberCase& c : cases) {
        EXPECT_EQ(AM_DoubleToAscii(c.value, c.digits, c.decimals, c.format, 0, f, c.decimalText, c.quote), c.text)
            << c.value << " digits " << int(c.digits) << " decimals " << int(c.decimals);
    }
}

TEST(AmCsvFormat, UnsignedRadixPadsSignsAndReverses) {
    char b[40];
    // The width of 4 covers the digits alone: FF is padded to 00FF and the sign goes in front. The
    // result is the length without the closing zero, 5 here.
    EXPECT_EQ(format_unsigned_radix(b, 255, 4, true, 16), 5u);
    EXPECT_STREQ(b, "-00FF");
    // Zero must still give one digit, even with no width asked for.
    EXPECT_EQ(format_unsigned_radix(b, 0, 0, false, 10), 1u);
    EXPECT_STREQ(b, "0");
    EXPECT_EQ(format_unsigned_radix(b, 4294967295u, 0, false, 10), 10u);
    EXPECT_STREQ(b, "4294967295");
}

TEST(AmCsvFormat, DatesInTheThreeOrdersAndAsSpreadsheetDays) {
    const u32 t = utc(2026, 12, 31, 23, 59, 0);
    // Indexed by the argument of getDateFormat(): 0 puts the day first, 1 the month, 2 the year.
    const char* expected[] = {"31/12/26 23:59:00", "12/31/26 23:59:00", "26/12/31 23:59:00"};
    AM_TimeFormatter f;
    for (u8 order = 0; order < 3; ++order) {
        f.getDateFormat(order);
        EXPECT_EQ(f.formatDateTime(t), expected[order]);
    }
    // Spreadsheets count 1970-01-01 as day 25569, and 43200 seconds are half a day. No zone is set
    // on this formatter, so the days are in UTC.
    EXPECT_EQ(f.formatAsSpreadsheet(0, ""), "25569.000000");
    EXPECT_EQ(f.formatAsSpreadsheet(43200, ","), "25569,500000");
    // Time of day and date points carry milliseconds.
    f.getDateFormat(0);
    // The factor is a double because the milliseconds of such a date do not fit 32 bits. Format 4
    // gives the time of day, format 5 the date.
    EXPECT_EQ(AM_DoubleToAscii(t * 1000.0, 10, 0, 4, 0, f, "", true), "\"23:59:00\"");
    EXPECT_EQ(AM_DoubleToAscii(t * 1000.0, 10, 0, 5, 0, f, "", false), "31/12/26");
}

struct SpreadsheetCase {
    const char* what;
    u32 t;
    const char* days;
};

// Spreadsheet days count the file's local time: in Central European Time an hour ahead of UTC in
// winter and two in summer, in the row's time and in a date point's cell alike.
TEST(AmCsvFormat, SpreadsheetDaysAreInTheFilesLocalTime) {
    AM_Timezone cet;
    // A rule holds the month counted from 0, which such weekday of the month (-1 is the last), the
    // weekday with Sunday as 1, and the milliseconds after midnight. "2,-1,1,3600000" is thus the
    // last Sunday of March at 01:00.
    cet.set("CET", 3600000, "2,-1,1,3600000", "9,-1,1,7200000", true);
    AM_TimeFormatter f;
    f.setTimezone(&cet);
    // The first value is 25569 + 20454 = 46023 days, and one hour adds 1/24 = 0.041667. In summer
    // two hours add 0.083333. In the last case they carry 22:00 over midnight into the next day.
    const SpreadsheetCase cases[] = {
        {"winter", utc(2026, 1, 1, 0, 0, 0), "46023.041667"},
        {"summer", utc(2026, 7, 1, 0, 0, 0), "46204.083333"},
        {"local midnight, the day before in UTC", utc(2026, 7, 31, 22, 0, 0), "46235.000000"},
    };
    for (const SpreadsheetCase& c : cases) {
        EXPECT_EQ(f.formatAsSpreadsheet(c.t, ""), c.days) << c.what;
        // The 1 before the formatter asks for spreadsheet days where 0 gives a date text. The
        // number carries no quotes even though quoting is on.
        EXPECT_EQ(AM_DoubleToAscii(c.t * 1000.0, 10, 0, 5, 1, f, "", true), c.days) << c.what << ", a date point";
    }
}

struct ZoneCase {
    const char* what;
    i32 offsetMs;
    const char *start, *end;
    u32 t;
    // Seconds counted like t but showing the local clock: t plus the zone's offset, plus 3600
    // while daylight saving applies.
    u32 local;
};

TEST(AmCsvFormat, LocalTimeFollowsTheFilesZoneAndRules) {
    const char* eu[2] = {"2,-1,1,3600000", "9,-1,1,7200000"};    // last Sundays of March and October
    const char* south[2] = {"8,1,1,7200000", "3,1,1,10800000"};  // first Sundays of September and April
    // The cases sit close to the changes. At 01:00:00 UTC on 25 October the clock shows 02:00, the
    // very time of the end rule, and summer time still holds; one second later it is over. In the
    // south the start month lies after the end month, so summer runs across the new year. A rule
    // out of range, or both rules in one month, leaves standard time all year.
    const ZoneCase cases[] = {
        {"no rules", 3600000, "", "", utc(2026, 7, 1, 12, 0, 0), utc(2026, 7, 1, 13, 0, 0)},
        {"summer", 0, eu[0], eu[1], utc(2026, 7, 1, 12, 0, 0), utc(2026, 7, 1, 13, 0, 0)},
        {"winter", 0, eu[0], eu[1], utc(2026, 1, 15, 12, 0, 0), utc(2026, 1, 15, 12, 0, 0)},
        {"before the start", 0, eu[0], eu[1], utc(2026, 3, 29, 0, 59, 59), utc(2026, 3, 29, 0, 59, 59)},
        {"after the start", 0, eu[0], eu[1], utc(2026, 3, 29, 1, 0, 1), utc(2026, 3, 29, 2, 0, 1)},
        // The end rule is in daylight-saving time: back at 01:00 standard time.
        {"end, still on", 0, eu[0], eu[1], utc(2026, 10, 25, 1, 0, 0), utc(2026, 10, 25, 2, 0, 0)},
        {"end, passed", 0, eu[0], eu[1], utc(2026, 10, 25, 1, 0, 1), utc(2026, 10, 25, 1, 0, 1)},
        {"southern summer", 0, south[0], south[1], utc(2026, 1, 10, 12, 0, 0), utc(2026, 1, 10, 13, 0, 0)},
        {"southern winter", 0, south[0], south[1], utc(2026, 6, 10, 12, 0, 0), utc(2026, 6, 10, 12, 0, 0)},
        {"month 12 is out of range", 0, "12,-1,1,0", eu[1], utc(2026, 7, 1, 12, 0, 0), utc(2026, 7, 1, 12, 0, 0)},
        {"weekday 8", 0, "2,-1,8,0", eu[1], utc(2026, 7, 1, 12, 0, 0), utc(2026, 7, 1, 12, 0, 0)},
        {"same month", 0, "2,1,1,0", "2,-1,1,0", utc(2026, 3, 15, 12, 0, 0), utc(2026, 3, 15, 12, 0, 0)},
        // The last Tuesday of a leap February is the 29th.
        {"leap February, before", 0, "1,-1,3,0", eu[1], utc(2028, 2, 28, 12, 0, 0), utc(2028, 2, 28, 12, 0, 0)},
        {"leap February, after", 0, "1,-1,3,0", eu[1], utc(2028, 2, 29, 0, 0, 1), utc(2028, 2, 29, 1, 0, 1)},
    };
    for (const ZoneCase& c : cases) {
        AM_Timezone z;
        // Daylight saving is enabled in each case, so "no rules" stays at its plain offset because
        // its rules are empty, not because it is switched off.
        z.set("Z", c.offsetMs, c.start, c.end, true);
        EXPECT_EQ(z.utcToLocal(c.t), c.local) << c.what;
    }
}

}  // namespace
