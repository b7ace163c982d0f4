#include "clock/dst_rule.h"

#include <cstdio>

#include "clock/time_zone.h"
#include "strings/unicode.h"

namespace {

constexpr i32 kHourMs = 3600000;

// The day of the month the rule names in month 1-12 of the year.
u32 rule_day(u32 year, u8 occurrence, u8 weekday, u8 month, u8 days_in_month) {
    const u32 first = calendar_first_weekday(year, month);
    u32 d = weekday >= first ? weekday - first + 1 : 8 - first + weekday;
    switch (occurrence) {
        case DST_FIRST: break;
        case DST_SECOND: d += 7; break;
        case DST_THIRD: d += 14; break;
        case DST_FOURTH: d += 21; break;
        case DST_LAST:
        case DST_SECOND_TO_LAST:
            while (d + 7 <= days_in_month) d += 7;
            if (occurrence == DST_SECOND_TO_LAST) d -= 7;
            break;
        default: break;
    }
    return d;
}

// The change day has come and, on the day itself, the change time has been reached.
bool change_reached(const DateTimeRecord& local, const DstRule& rule, i32 ms_of_day, u8 days_in_month) {
    const u8 where = instrument_isNthDayOfWeekInMonth(local, rule.on, rule.day, static_cast<u8>(rule.month + 1),
                                                      days_in_month);
    return where == 2 || (where == 1 && rule.time_ms <= ms_of_day);
}

}  // namespace

u8 instrument_isNthDayOfWeekInMonth(const DateTimeRecord& rec, u8 occurrence, u8 weekday, u8 month,
                                    u8 days_in_month) {
    const u32 d = rule_day(rec.year, occurrence, weekday, month, days_in_month);
    if (d == rec.mday) return 1;
    return d > rec.mday ? 0 : 2;
}

u8 dst_in_force(const ClockSettings& settings, f64 utc_seconds) {
    if (settings.dst_enable == 0) return 0;
    DateTimeRecord local{};
    calendar_from_epoch(epoch_seconds_from_utc(utc_seconds + time_zone_offset_or_gmt(settings.time_zone)), local);
    const i32 ms_of_day = (local.hour * 3600 + local.minute * 60 + local.second) * 1000;
    const u8 m = local.month;
    const u8 s = static_cast<u8>(settings.start.month + 1);
    const u8 e = static_cast<u8>(settings.end.month + 1);
    const u8 days = calendar_days_in_month(local.year, m);
    const auto started = [&] { return change_reached(local, settings.start, ms_of_day, days); };
    // the end time is given in local daylight time, one hour ahead of standard time
    const auto ended = [&] { return change_reached(local, settings.end, ms_of_day + kHourMs, days); };
    if (s == e) return 0;
    if (m == s) return started() ? 1 : 0;
    if (m == e) return ended() ? 0 : 1;
    if (s < e) return (m > s && m < e) ? 1 : 0;
    return (m > e && m < s) ? 0 : 1;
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
