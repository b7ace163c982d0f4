#pragma once
// Daylight-saving rules: the n-th weekday of a month at a time of day, for the start (given in
// local standard time) and for the end (given in local daylight time).
#include <cstddef>

#include "base/be.h"
#include "base/types.h"
#include "systime/time_conversion.h"

// "On" values of a rule.
enum DstOccurrence : u8 {
    DST_FIRST = 0,
    DST_SECOND = 1,
    DST_THIRD = 2,
    DST_FOURTH = 3,
    DST_LAST = 4,
    DST_SECOND_TO_LAST = 5,
};

struct DstRule {
    i32 time_ms;  // time of day in milliseconds
    u8 on;        // DstOccurrence
    u8 day;       // weekday, 0 Sunday .. 6 Saturday
    u8 month;     // 0 January .. 11 December, as stored
};

// The civil-time settings of the instrument block.
struct ClockSettings {
    u8 time_zone;  // index into the zone table
    u8 dst_enable;
    DstRule start;
    DstRule end;
    u8 date_format;  // 0 DD/MM/YY, 1 MM/DD/YY, 2 YY/MM/DD
};

// Where rec's day lies against the rule's day in the rule's month (month 1-12) of rec's own year:
// 0 before it, 1 on it, 2 after it. month_days is the length of that month.
u8 instrument_isNthDayOfWeekInMonth(const BrokenDownTime& rec, u8 occurrence, u8 weekday, u8 month, u8 month_days);

// 1 when daylight saving is in force at the UTC instant under the settings: from the start
// instant (the start rule's day and time in local standard time) up to the end instant (the end
// rule's day and time in local daylight time, so an end before 01:00 falls on the day before in
// standard time), both of the year the instant has in local standard time; a southern rule (start
// month after end month) spans the turn of the year. Each instant is judged by its own year and
// the rule alone; nothing is stored. A rule whose start and end months are equal, or name no
// month, never applies.
u8 dst_in_force(const ClockSettings& settings, f64 utc_seconds);

// The rule as "month,occurrence,weekday,time": month as stored (0-11), occurrence 1-4 for First to
// Fourth, -1 for Last, -2 for Second To Last, weekday 1 Sunday .. 7 Saturday, time in milliseconds.
// Written into buf (capacity in 16-bit units, always terminated).
void dst_rule_text(const DstRule& rule, char16be* buf, std::size_t capacity);
