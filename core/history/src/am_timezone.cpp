// Local time of a history file: offset plus the daylight-saving rules, on the one calendar.
#include "history/am_timezone.h"

#include <cstdio>

#include "systime/time_conversion.h"

namespace {

// Turns UTC seconds into local seconds by a fixed offset and, where valid rules exist, a
// daylight-saving shift. set stores the offset and parses both rules; utcToLocal then compares the
// standard local time with each rule and adds the shift inside the daylight-saving period. Rules
// carry no year, so each comparison works out the rule's day in the month of the time given.
constexpr i32 kSecondsPerDay = 86400;

int sign(i64 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

u8 AM_DSTData::getNoOfDaysInMonth(i64 year, u8 month) { return calendar::days_in_month(year, month); }

// Reads month, occurrence, weekday and milliseconds of the day. The trailing %c catches text after
// the fourth number, which makes the count 5 and refuses the rule. The fields change only when all
// checks pass.
bool AM_DSTData::unpackFromString(const std::string& text, i32 shift) {
    long m = 0, occ = 0, wd = 0, ms = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%ld,%ld,%ld,%ld%c", &m, &occ, &wd, &ms, &tail) != 4) return false;
    const bool occOk = (occ >= 1 && occ <= 4) || occ == -1 || occ == -2;
    if (m < 0 || m > 11 || !occOk || wd < 1 || wd > 7 || ms < 0 || ms >= 86400000L) return false;
    month = static_cast<i16>(m);
    occurrence = static_cast<i16>(occ);
    weekday = static_cast<u16>(wd - 1);
    second = static_cast<i32>((ms / 1000) % kSecondsPerDay) + shift;
    return true;
}

// Negative before the rule's moment in that year, 0 at its second, positive after it.
int AM_DSTData::compareWithTime(u32 t) const {
    BrokenDownTime bd{};
    calendar::seconds_to_time(bd, t);
    if (bd.month != month) return sign(static_cast<i64>(bd.month) - month);
    // Weekday of the 1st, then the rule's day counted from the first or the last day.
    const int first = (bd.weekday - (bd.day - 1) % 7 + 7) % 7;
    const int days = getNoOfDaysInMonth(bd.year, bd.month);
    int day = 0;
    if (occurrence > 0) {
        // If the 1st is weekday 3, the second weekday 0 is day 1 + 4 + 7 = 12.
        day = 1 + (static_cast<int>(weekday) - first + 7) % 7 + (occurrence - 1) * 7;
    } else {
        const int lastWeekday = (first + days - 1) % 7;
        // Occurrence -1 is the last such weekday and -2 the one a week earlier. With 31 days
        // ending on weekday 5, weekday 0 gives 26 or 19.
        day = days - (lastWeekday - static_cast<int>(weekday) + 7) % 7 + (occurrence + 1) * 7;
    }
    if (bd.day != day) return sign(static_cast<i64>(bd.day) - day);
    return sign(static_cast<i64>(t % kSecondsPerDay) - second);
}

void AM_Timezone::set(const std::string& id, i32 offsetMs, const std::string& dstStart, const std::string& dstEnd,
                      bool dst) {
    id_ = id;
    offset_ = offsetMs / 1000;
    expandDSTRules(dstStart, dstEnd, dst);
}

void AM_Timezone::expandDSTRules(const std::string& dstStart, const std::string& dstEnd, bool dst) {
    // The end rule is given in daylight-saving time.
    useDst_ = dst && start_.unpackFromString(dstStart, 0) && end_.unpackFromString(dstEnd, -shift_) &&
              start_.month != end_.month;
    // Compares months only, which is why rules in the same month switch daylight saving off.
    startBeforeEnd_ = start_.month < end_.month;
}

u32 AM_Timezone::utcToLocal(u32 t) const {
    const u32 l = calendar::clamp_epoch_seconds(static_cast<i64>(t) + offset_);
    if (!useDst_) return l;
    const int s = start_.compareWithTime(l), e = end_.compareWithTime(l);
    // When the start month comes after the end month, daylight saving spans the new year, so the
    // standard-time stretch between end and start is tested and negated.
    const bool dst = startBeforeEnd_ ? (s > 0 && e <= 0) : !(e > 0 && s <= 0);
    return dst ? calendar::clamp_epoch_seconds(static_cast<i64>(l) + shift_) : l;
}
