#pragma once
// The instrument's clock display, refreshed by the instrument block once per engine cycle: the
// "Date" text, the "Time" of day and the "DST" state, and the time of the last change of the
// daylight-saving state.
#include "base/types.h"

namespace instrument_block {
// One step at the current system time (UTC seconds, e.g. ticks_to_utc(get_ticks()) / 1000).
// Stores the daylight-saving state of that instant in "DST"; when it differs from the state the
// previous step saw (and that one was known), the change time becomes now in milliseconds. Then
// writes "Date" in the Date Format and "Time" (milliseconds of the local day).
void clock_step(f64 utc_seconds);

// Forgets the state seen by earlier steps and the change time (start-up): the next step only
// records the state.
void clock_reset();
}  // namespace instrument_block

// UTC milliseconds of the last daylight-saving change the clock step saw; 0 until it sees one.
// Safe to read from any task.
f64 getDstChangeTime();
