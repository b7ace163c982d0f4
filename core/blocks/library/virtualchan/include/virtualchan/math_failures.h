#pragma once
// One maths-failure flag per virtual channel, set by the channel's calculation and read by the
// system health block. Any task may read; the engine task writes.
#include "base/types.h"

void virtualchan_set_math_failure(u8 channel, bool failed);
// True while any virtual channel reports a maths failure.
bool virtualchan_any_math_failure();
