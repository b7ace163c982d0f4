#pragma once
// One maths-failure flag per virtual channel, set by the channel's calculation and read by the
// system health block. Any task may read; the engine task writes.
#include "base/types.h"

// Sets (set != 0) or clears the flag of the instance; an instance beyond the class changes nothing.
void virtualchan_update_math_failure_flags(u8 instance, u8 set);
// True while any virtual channel reports a maths failure.
bool virtualchan_any_math_failure();
