// The weekly and yearly windows of the real-time event block.
#include "rt_event_window.h"

namespace {

using rt_event_detail::kMsPerDay;
constexpr u32 kSecondsPerDay = 86400;
constexpr u8 kMonFri = 7;
constexpr u8 kSatSun = 8;
constexpr u8 kFriday = 5;
constexpr u8 kSaturday = 6;
constexpr u8 kSunday = 0;
constexpr u8 kDaysPerWeek = 7;
constexpr u8 kDecember = 12;
constexpr i32 kMsPerSecond = 1000;
constexpr i64 kCommonYear = 2001;

bool weekday(u8 w) { return w >= 1 && w <= kFriday; }

// The day a window starting at `time` on `day` (a weekday, or a group of days) last opened on,
// seen from weekday w at t ms of the day.
u8 resolve_day(u8 day, i32 time, i32 t, u8 w) {
    const bool later = time > t;  // today's start is still to come
    if (day < kDaysPerWeek) return day;
    if (day == kMonFri) {
        if (!weekday(w)) return kFriday;
        return later ? (w == 1 ? kFriday : static_cast<u8>(w - 1)) : w;
    }
    if (day == kSatSun) {
        if (weekday(w)) return kSunday;
        return later ? (w == kSaturday ? kSunday : kSaturday) : w;
    }
    return later ? (w == kSunday ? kSaturday : static_cast<u8>(w - 1)) : w;
}

// Whole days and the time of day at which a window of the duration ends.
void duration_end(i32 on_time, i32 duration, u32& days, i32& off_time) {
    days = static_cast<u32>(duration / kMsPerDay);
    off_time = on_time + duration - static_cast<i32>(days) * kMsPerDay;
    if (off_time >= kMsPerDay) {
        ++days;
        off_time -= kMsPerDay;
    }
}

i32 conv_hrs_mins_secs_to_millisecs(const BrokenDownTime& t) {
    return ((t.hour * 60 + t.minute) * 60 + t.second) * kMsPerSecond;
}

// Seconds of a date (month 1..12) and time of day in the year, on the calendar without a further
// local adjustment; a date the year does not have counts from the month's last day onwards.
u32 seconds_of(i16 year, u8 month, u8 date, i32 time_ms) {
    if (month < 1 || month > kDecember) month = 1;
    BrokenDownTime bd{};
    bd.year = year;
    bd.month = static_cast<u8>(month - 1);
    const u8 last = calendar::days_in_month(year, bd.month);
    bd.day = date < 1 ? 1 : (date > last ? last : date);
    const i64 base = calendar::time_to_seconds(bd);
    const i64 extra = static_cast<i64>(date > last ? date - last : 0) * kSecondsPerDay;
    return calendar::clamp_epoch_seconds(base + extra + time_ms / kMsPerSecond);
}

}  // namespace

u8 rt_event_detail::common_days(u8 month) {
    return month >= 1 && month <= kDecember ? calendar::days_in_month(kCommonYear, static_cast<u8>(month - 1)) : 31;
}

bool isTimeInRange(u32 on, u32 off, u32 now) {
    if (on < off) return on <= now && now < off;
    if (on == off) return false;
    return now >= on || now < off;
}

bool resolveTimeDay(const rt_event_nv_t* nv, const BrokenDownTime& now) {
    const i32 t = conv_hrs_mins_secs_to_millisecs(now);
    const u8 w = now.weekday;
    const i32 on_time = nv->on_time;
    const u8 d_on = resolve_day(nv->on_day, on_time, t, w);
    u32 d_off;
    i32 off_time;
    if (nv->off_type == 0) {
        u32 days;
        duration_end(on_time, nv->duration, days, off_time);
        d_off = (d_on + days) % kDaysPerWeek;
    } else {
        off_time = nv->off_time;
        d_off = resolve_day(nv->off_day, off_time, t, w);
    }
    return isTimeInRange(d_on * kSecondsPerDay + static_cast<u32>(on_time / kMsPerSecond),
                         d_off * kSecondsPerDay + static_cast<u32>(off_time / kMsPerSecond),
                         w * kSecondsPerDay + static_cast<u32>(t / kMsPerSecond));
}

bool resolveTimeDate(const rt_event_nv_t* nv, const BrokenDownTime& now) {
    const i16 year = now.year;
    const u32 now_s = seconds_of(year, static_cast<u8>(now.month + 1), now.day, conv_hrs_mins_secs_to_millisecs(now));
    const u32 on_s = seconds_of(year, nv->on_month, nv->on_date, nv->on_time);
    u32 off_s;
    if (nv->off_type == 0) {
        u32 days;
        i32 off_time;
        duration_end(nv->on_time, nv->duration, days, off_time);
        u8 month = nv->on_month < 1 || nv->on_month > kDecember ? 1 : nv->on_month;
        u32 date = nv->on_date + days;
        const u8 length = calendar::days_in_month(year, static_cast<u8>(month - 1));
        if (date > length) {  // the rest in the next month, January after December, same year
            date -= length;
            month = month == kDecember ? 1 : static_cast<u8>(month + 1);
        }
        off_s = seconds_of(year, month, static_cast<u8>(date), off_time);
    } else {
        off_s = seconds_of(year, nv->off_month, nv->off_date, nv->off_time);
    }
    return isTimeInRange(on_s, off_s, now_s);
}
