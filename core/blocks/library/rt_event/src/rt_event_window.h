#pragma once
// The window of a real-time event against the local time now.
#include "base/types.h"
#include "blockgen/rt_event.h"
#include "systime/time_conversion.h"

namespace rt_event_detail {
constexpr i32 kMsPerDay = 86400000;
// Days of month 1..12 in a year without 29 February, as the date limits take them.
u8 common_days(u8 month);
}  // namespace rt_event_detail

// True for on <= now < off; for on > off (the window wraps) now >= on or now < off; never for on = off.
bool isTimeInRange(u32 on, u32 off, u32 now);
// Weekly and yearly windows; now is local time (month 0-11).
bool resolveTimeDay(const rt_event_nv_t* nv, const BrokenDownTime& now);
bool resolveTimeDate(const rt_event_nv_t* nv, const BrokenDownTime& now);
