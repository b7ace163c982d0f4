#pragma once
// The time zone a history file was recorded in: its offset and its daylight-saving rules, turning
// UTC seconds into local seconds on the instrument's one calendar.
#include <string>

#include "base/types.h"

struct AM_DSTData {
    i16 month = 0;       // 0..11
    u16 weekday = 0;     // 0..6, 0 Sunday
    i16 occurrence = 1;  // 1..4 from the first, -1 the last, -2 the second last
    i32 second = 0;      // of the day; an end rule may be negative

    // "month,occurrence,weekday,milliseconds" (weekday 1..7); false when a field is missing or out
    // of its range.
    bool unpackFromString(const std::string& text, i32 shift);
    // Sign of (t - this rule's moment in t's year), t in local seconds.
    int compareWithTime(u32 t) const;
    static u8 getNoOfDaysInMonth(i64 year, u8 month);
};

class AM_Timezone {
public:
    // offsetMs: the zone's offset; the rule texts and the enable byte as the file holds them. A rule
    // out of its ranges, or both rules in one month, switch daylight saving off.
    void set(const std::string& id, i32 offsetMs, const std::string& dstStart, const std::string& dstEnd, bool dst);
    u32 utcToLocal(u32 t) const;
    const std::string& id() const { return id_; }
    bool useDst() const { return useDst_; }

private:
    void expandDSTRules(const std::string& dstStart, const std::string& dstEnd, bool dst);

    i32 offset_ = 0;  // seconds
    std::string id_;
    bool useDst_ = false;
    AM_DSTData start_, end_;
    i32 shift_ = 3600;
    bool startBeforeEnd_ = true;
};
