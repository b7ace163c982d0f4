// Archive periods: the next archive time of each rate, the automatic strategy, what "Trigger" and
// a demand archive cover, and when a failed unattended archive is tried again.
#include <cmath>
#include <memory>

#include "history/am_archiver.h"
#include "systime/time_conversion.h"

namespace {

// Works out when each group's history is next archived and over what period. Next times fall on
// local calendar boundaries and are held in ticks, while periods are compared in seconds. The
// automatic period follows from how long the summed data rates need to fill the target.
// initialiseArchiving ties this together: it has the strategy recalculated, then rebuilds the
// unattended archives of a route from the configured rates, the old strategy and the new one.
constexpr f64 kScheduleTicksPerSecond = get_ticks_per_second();
constexpr f64 kMinute = 60, kHour = 3600, kDay = 86400, kWeek = 604800, kMonth = 2678400;  // seconds
constexpr u8 kMonday = 1;

}  // namespace

// Shifts t to local time, cuts it back to the start of the current minute, hour, day or month,
// steps to the next boundary and takes the shift off again. Local midnight therefore decides, not
// UTC midnight.
f64 AM_Archiver::calculateNextArchiveTime(f64 t, u8 unit, i32 zoneOffsetMs) {
    const f64 shift = static_cast<f64>(zoneOffsetMs / 1000) * kScheduleTicksPerSecond;
    BrokenDownTime bd{};
    ticks_to_time(bd, t + shift);
    bd.second = 0;
    f64 add = 0;
    switch (unit) {
        case 1: add = kMinute; break;
        case 2:
            bd.minute = 0;
            add = kHour;
            break;
        case 3:
            bd.minute = bd.hour = 0;
            add = kDay;
            break;
        case 4: {
            bd.minute = bd.hour = 0;
            u8 weekday = bd.weekday;
            int days = 0;
            // Counts at least one day, so a Monday leads to the Monday after it (7 days) and a
            // Sunday to the next day.
            do {
                ++days;
                weekday = static_cast<u8>((weekday + 1) % 7);
            } while (weekday != kMonday);
            add = days * kDay;
            break;
        }
        default:
            bd.minute = bd.hour = 0;
            bd.day = 1;
            // Months run from 0 to 11, so 11 rolls over to month 0 of the next year. Months differ
            // in length, which is why the date is changed here and add stays 0.
            if (++bd.month > 11) {
                bd.month = 0;
                ++bd.year;
            }
            break;
    }
    return time_to_ticks(bd) + add * kScheduleTicksPerSecond - shift;
}

// The limits are exclusive: a fill time of exactly one day still gives 2. The result is never 1.
u8 AM_Archiver::strategyForFillTime(f64 fillSeconds) {
    if (fillSeconds > kMonth) return 5;
    if (fillSeconds > kWeek) return 4;
    if (fillSeconds > kDay) return 3;
    return 2;
}

// Returns 0 for nothing to do, otherwise a period with bit 0x80 set. Period 6 picks the shortest
// period that covers the time since the last archive: 90 minutes give 130, which is 0x80 with
// period 2.
u8 AM_Archiver::triggerRequest(u8 period, f64 nowMs, f64 lastArchiveMs) {
    if (period == 0 || period > 6) return 0;
    if (period != 6) return static_cast<u8>(period | 0x80);
    const f64 minutes = std::floor((nowMs - lastArchiveMs) / 60000.0);
    // Written as a negation so that a NaN is refused along with zero and negative spans.
    if (!(minutes > 0)) return 0;
    if (minutes < 60) return 129;
    if (minutes < 1440) return 130;
    if (minutes < 10080) return 131;
    if (minutes < 44640) return 132;
    return 133;
}

// now is in ticks but lastArchiveMs is in milliseconds, hence the conversion for kind 6 alone.
f64 AM_DemandArchive::startOf(u8 kind, f64 now, f64 lastArchiveMs) {
    switch (kind) {
        case 1: return now - kHour * kScheduleTicksPerSecond;
        case 2: return now - kDay * kScheduleTicksPerSecond;
        case 3: return now - kWeek * kScheduleTicksPerSecond;
        case 4: return now - kMonth * kScheduleTicksPerSecond;
        case 6: return lastArchiveMs / 1000.0 * kScheduleTicksPerSecond;
        default: return 0;
    }
}

// nextAttempt_ is initialised from archiveTime_, so archiveTime_ must stay declared before it in
// the class.
AM_UnattendedArchive::AM_UnattendedArchive(u8 group, AM_Archiver* archiver, u8 route, u8 kind, f64 base,
                                           i32 zoneOffsetMs)
    : AM_Archive(group, archiver, route, kind, true),
      archiveTime_(AM_Archiver::calculateNextArchiveTime(base, kind, zoneOffsetMs)),
      nextAttempt_(archiveTime_) {}

// Counted from the last attempt, not from now: an attempt time far behind is retried on the next
// cycles until it has passed now.
void AM_UnattendedArchive::retryLater() {
    nextAttempt_ += (kind_ == 1 ? kMinute : 10 * kMinute) * kScheduleTicksPerSecond;
}

// The period comes from the time to fill 80% of the capacity: 100,000,000 at a rate of 100 gives
// 800,000 s, more than a week, so 4. If a group already has rate 6, the rates stay untouched.
// Otherwise rates longer than the period become 6: with period 3, rates 2 and 4 turn into 2 and 6.
// A result of 0 means that no group needs the strategy.
u8 AM_Archiver::autoStrategy(std::vector<u8>& rates, f64 totalRate, f64 capacity, bool* tooSlow) {
    *tooSlow = false;
    // Nothing recorded fills nothing: the longest period.
    const u8 s = totalRate > 0 ? strategyForFillTime(capacity / totalRate * 0.8) : 5;
    bool anyAutomatic = false;
    for (const u8 r : rates) anyAutomatic = anyAutomatic || r == 6;
    if (anyAutomatic) return s;
    for (u8& r : rates) {
        if (r > s && r != 6) {
            r = 6;
            *tooSlow = true;
        }
    }
    return *tooSlow ? s : 0;
}

u8 AM_Archiver::calculateAutoStrategy(u8 route) {
    AM_RouteArchive& r = routes_[route];
    // The lock covers the walk along the history list and is released before the capacity callback
    // runs.
    if (!lockHistory()) return 0;
    f64 rate = 0;
    for (DRE_GROUP_HIST_T* h = history_; h != nullptr; h = h->next) {
        if (h->group >= groups_) continue;
        (route == AM_ROUTE_FTP ? h->archiveToFtp : h->archiveToUsb) = r.rate[h->group] != 0 ? 1 : 0;
        h->archiveRoutesKnown |= route == AM_ROUTE_FTP ? kDreAttrFtp : kDreAttrUsb;
        rate += h->dataRate;
    }
    unlockHistory();
    f64 capacity = services_.history_capacity != nullptr ? services_.history_capacity(services_.context) : 0;
    if (route == AM_ROUTE_USB && mediaSize_ != 0 && capacity >= mediaSize_) capacity = mediaSize_;
    bool tooSlow = false;
    // Works on a copy so that the configured rates survive; automatic then marks the groups whose
    // rate was changed to 6 only in the copy.
    std::vector<u8> rates = r.rate;
    const u8 s = autoStrategy(rates, rate, capacity, &tooSlow);
    for (u16 g = 0; g < groups_; ++g) r.automatic[g] = rates[g] == 6 && r.rate[g] != 6 ? 1 : 0;
    if (tooSlow) r.tooSlow = 1;
    return s;
}

void AM_Archiver::initialiseArchiving(u8 route, f64 now) {
    AM_RouteArchive& r = routes_[route];
    const u8 s = calculateAutoStrategy(route);
    // Read before it is overwritten at the end, because groups on the automatic rate are first
    // planned with the old period. If it goes from 3 to 2, they get kind 3 and are forced at once.
    const u8 old = r.strategy;
    for (u16 g = 0; g < groups_; ++g) {
        r.unattended[g].reset();
        const u8 rate = r.effectiveRate(g);
        u8 kind = 0;
        bool force = false;
        if (rate >= 1 && rate <= 5) {
            kind = rate;
        } else if (rate == 6 && old != 0) {
            kind = old;
            force = old != s;
        } else if (rate == 6) {
            kind = s;
        }
        // Rate 0, or an automatic rate without a strategy, leaves the group with no unattended
        // archive.
        if (kind == 0) continue;
        r.unattended[g] =
            std::make_unique<AM_UnattendedArchive>(static_cast<u8>(g), this, route, kind, now, zoneOffsetMs_);
        if (force || firstPlanning_ != 0) r.unattended[g]->forceImmediate(now);
    }
    r.strategy = s;
}
