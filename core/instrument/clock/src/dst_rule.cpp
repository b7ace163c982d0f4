#include "clock/dst_rule.h"

#include <cmath>
#include <cstdio>

#include "clock/time_zone.h"
#include "strings/unicode.h"

namespace {

constexpr i64 kHourSeconds = 3600;
constexpr i64 kDaySeconds = 86400;
constexpr i64 kDayMs = 86400000;
constexpr i64 kEpochWeekday = 4;  // 1970-01-01 was a Thursday

// Weekday (0 Sunday) of day 1 of month 1-12 of the year.
u32 first_weekday(u32 year, u8 month) {
    return static_cast<u32>((calendar::days_from_civil(year, month, 1) % 7 + 7 + kEpochWeekday) % 7);
}

// The day of the month the rule names in month 1-12 of the year.
u32 rule_day(u32 year, u8 occurrence, u8 weekday, u8 month, u8 month_days) {
    const u32 first = first_weekday(year, month);
    u32 d = weekday >= first ? weekday - first + 1 : 8 - first + weekday;
    switch (occurrence) {
        case DST_FIRST: break;
        case DST_SECOND: d += 7; break;
        case DST_THIRD: d += 14; break;
        case DST_FOURTH: d += 21; break;
        case DST_LAST:
        case DST_SECOND_TO_LAST:
            while (d + 7 <= month_days) d += 7;
            if (occurrence == DST_SECOND_TO_LAST) d -= 7;
            break;
        default: break;
    }
    return d;
}

// UTC seconds of the rule's change in the year: its day at its time of day, the time read in a
// local time `offset` seconds east of UTC. A time of day past midnight moves into the next day.
i64 change_instant(u32 year, const DstRule& rule, i64 offset) {
    const u8 month = static_cast<u8>(rule.month + 1);
    const u32 day = rule_day(year, rule.on, rule.day, month, calendar::days_in_month(year, rule.month));
    const i64 time_ms = rule.time_ms < 0 ? 0 : (rule.time_ms > kDayMs ? kDayMs : rule.time_ms);
    // a change at a fraction of a second takes effect at the next whole second
    return (calendar::days_from_civil(year, month, 1) + static_cast<i64>(day) - 1) * kDaySeconds +
           (time_ms + 999) / 1000 - offset;
}

}  // namespace

u8 instrument_isNthDayOfWeekInMonth(const BrokenDownTime& rec, u8 occurrence, u8 weekday, u8 month, u8 month_days) {
    const u32 d = rule_day(static_cast<u32>(rec.year), occurrence, weekday, month, month_days);
    if (d == rec.day) return 1;
    return d > rec.day ? 0 : 2;
}

u8 dst_in_force(const ClockSettings& settings, f64 utc_seconds) {
    if (settings.dst_enable == 0) return 0;
    const DstRule& start = settings.start;
    const DstRule& end = settings.end;
    if (start.month == end.month || start.month > 11 || end.month > 11) return 0;
    const i64 offset = time_zone_offset_or_gmt(settings.time_zone);
    // the rules of the year the instant has in local standard time
    BrokenDownTime local{};
    calendar::seconds_to_time(local, calendar::epoch_seconds_from_utc(utc_seconds + static_cast<f64>(offset)));
    const u32 year = static_cast<u32>(local.year);
    const f64 starts = static_cast<f64>(change_instant(year, start, offset));
    // the end is given in local daylight time, an hour ahead of standard time
    const f64 ends = static_cast<f64>(change_instant(year, end, offset + kHourSeconds));
    const f64 t = std::floor(utc_seconds);
    if (start.month < end.month) return (t >= starts && t < ends) ? 1 : 0;
    return (t >= starts || t < ends) ? 1 : 0;
}

void dst_rule_text(const DstRule& rule, char16be* buf, std::size_t capacity) {
    if (capacity == 0) return;
    int occurrence = rule.on + 1;
    if (rule.on == DST_LAST) occurrence = -1;
    if (rule.on == DST_SECOND_TO_LAST) occurrence = -2;
    char text[48];
    std::snprintf(text, sizeof text, "%d,%d,%d,%ld", rule.month, occurrence, rule.day + 1,
                  static_cast<long>(rule.time_ms));
    unicode_ncopyFromAscii(buf, text, static_cast<u16>(capacity - 1));
}
