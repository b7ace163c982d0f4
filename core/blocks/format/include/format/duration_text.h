#pragma once
// Durations in milliseconds as text, by a time parameter's display format.
#include "base/be.h"
#include "base/types.h"

enum TimeFormat : u8 {
    TIME_SECONDS_TENTHS = 0,  // "65.3": whole seconds and tenths
    TIME_MINUTES_TENTHS = 1,  // "1.0": whole minutes and tenths of a minute
    TIME_HH_MM = 2,           // "00:01"
    TIME_HH_MM_SS = 3,        // "00:01:05", "HHHH" / "LLLL" beyond +-1800000000 ms
    TIME_HH_MM_LIMITED = 4,   // "00:01", with the same limits
};

// Negative durations carry a leading '-'. The larger units are never dropped: the seconds of
// format 0 and the minutes of format 1 count the whole duration, and hours run past 24. Any other
// format gives the empty text. The limit texts come from the shared table; any other text lives in a
// per-thread buffer that the thread's next call overwrites.
const char16be* ui_duration_to_str(i32 milliseconds, u8 time_format);
