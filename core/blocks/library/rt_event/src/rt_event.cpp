// The real-time event block: Output is on inside a weekly or yearly window of local time, on the
// instrument's calendar with its time zone and daylight saving.
#include "access/rights.h"
#include "clock/local_time.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "rt_event_window.h"
#include "systime/system_ticks.h"

namespace {

using rt_event_detail::common_days;
enum Type : u8 { TYPE_OFF = 0, TYPE_TIME_AND_DAY = 1, TYPE_TIME_AND_DATE = 2 };
// One second short of seven days. A full week would end at the second of the week where it began,
// and isTimeInRange() treats equal ends as never on.
constexpr i32 kWeekDurationLimit = 604799000;
// This is 20 days and 20 hours in milliseconds. Adding a time of day still fits an i32, and the
// end of the window reaches no further than the following month, which is as far as
// resolveTimeDate() carries it.
constexpr i32 kYearDurationLimit = 1800000000;
constexpr f64 kUtcMsPerSecond = 1000.0;

rt_event_nv_t* as_nv(u8* nv) { return reinterpret_cast<rt_event_nv_t*>(nv); }
rt_event_ram_t* as_ram(u8* ram) { return reinterpret_cast<rt_event_ram_t*>(ram); }

// An off_type of 0 ends the window by duration; any other value ends it at the off day or date and
// the off time.
bool duration_applies(const rt_event_nv_t* n) { return n->type != TYPE_OFF && n->off_type == 0; }

void set_duration_limit(rt_event_ram_t* r, const rt_event_nv_t* n) {
    if (duration_applies(n)) r->duration_limit = n->type == TYPE_TIME_AND_DAY ? kWeekDurationLimit : kYearDurationLimit;
}

// The date limit of the month, and the date lowered to it.
void limit_date(u8& limit, u8 month, u8* date) {
    // February counts 28 days here, so 31 with month 2 is lowered to 28. Dates are only ever
    // lowered, and only written when they exceed the limit.
    limit = common_days(month);
    if (*date > limit) nvol_write_uint8_m(limit, date, 0);
}

void rt_event_initialise(rt_event_ram_t* r, const rt_event_nv_t* n) {
    // Only the limits in RAM are rebuilt; the stored dates and duration stay as they are until
    // rt_event_Effects() runs.
    r->off_date_limit = common_days(n->off_month);
    r->on_date_limit = common_days(n->on_month);
    set_duration_limit(r, n);
}

}  // namespace

void rt_event_execute(u8 mode, u8* ram, u8* nv, u8*, u8) {
    rt_event_ram_t* r = as_ram(ram);
    const rt_event_nv_t* n = as_nv(nv);
    if ((mode & FBLOCK_MODE_CONFIG) != 0) rt_event_initialise(r, n);
    if (n->type != TYPE_TIME_AND_DAY && n->type != TYPE_TIME_AND_DATE) return;
    f64 utc = 0;
    ticks_to_utc(&utc, get_ticks());
    BrokenDownTime now{};
    instrument_conv_epoch_to_datetime(calendar::epoch_seconds_from_utc(utc / kUtcMsPerSecond), &now, 1);
    // The window is worked out afresh from the clock on each call, with no memory of an earlier
    // start, so the output is right again after a restart or a clock change.
    const bool on = n->type == TYPE_TIME_AND_DAY ? resolveTimeDay(n, now) : resolveTimeDate(n, now);
    r->output = on ? 1 : 0;
}

void rt_event_cold_start(u8, u8*, u8* nv, u8) {
    rt_event_nv_t* n = as_nv(nv);
    nvol_write_uint8_m(TYPE_OFF, &n->type, 0);
    nvol_write_uint8_m(1, &n->on_month, 0);
    nvol_write_uint8_m(1, &n->on_date, 0);
    nvol_write_uint8_m(0, &n->on_day, 0);
    nvol_write_time32_m(0, reinterpret_cast<u8*>(&n->on_time), 0);
    nvol_write_uint8_m(0, &n->off_type, 0);
    // Times are in milliseconds, so the default duration is one second.
    nvol_write_time32_m(1000, reinterpret_cast<u8*>(&n->duration), 0);
    nvol_write_uint8_m(1, &n->off_month, 0);
    nvol_write_uint8_m(1, &n->off_date, 0);
    nvol_write_uint8_m(0, &n->off_day, 0);
    nvol_write_time32_m(0, reinterpret_cast<u8*>(&n->off_time), 0);
}

u8 rt_event_AvailAlt(u16 rule, u8*, u8* nv, u8, u8 connection) {
    const rt_event_nv_t* n = as_nv(nv);
    const u8 type = n->type;
    const bool byTime = n->off_type != 0;
    bool answer;
    // For TYPE_TIME_AND_DAY with off_type 0, rules 0, 2, 3, 4 and 5 apply; with another off_type,
    // 7 and 8 replace 5.
    switch (rule) {
        case 0: answer = true; break;
        case 1: answer = type == TYPE_TIME_AND_DATE; break;
        case 2: answer = type == TYPE_TIME_AND_DAY; break;
        case 3:
        case 4: answer = type != TYPE_OFF; break;
        case 5: answer = type != TYPE_OFF && !byTime; break;
        case 6: answer = type == TYPE_TIME_AND_DATE && byTime; break;
        case 7: answer = type == TYPE_TIME_AND_DAY && byTime; break;
        case 8: answer = type != TYPE_OFF && byTime; break;
        default: answer = false; break;
    }
    return answer && connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 rt_event_Effects(u16 rule, u8* ram, u8* nv, u8, u8) {
    rt_event_ram_t* r = as_ram(ram);
    rt_event_nv_t* n = as_nv(nv);
    if (rule == 1) {
        limit_date(r->on_date_limit, n->on_month, &n->on_date);
    } else if (rule == 6) {
        limit_date(r->off_date_limit, n->off_month, &n->off_date);
    } else if ((rule == 0 || rule == 3) && duration_applies(n)) {
        // The limit has to be renewed before the comparison, as it depends on the type. Going from
        // a yearly to a weekly window lowers a duration of 1800000000 to 604799000.
        set_duration_limit(r, n);
        const i32 limit = r->duration_limit;
        if (n->duration > limit) nvol_write_time32_m(limit, reinterpret_cast<u8*>(&n->duration), 0);
    }
    return 1;
}
