#pragma once
// Correction of the system time by a server time, both in 125 ms ticks.
#include "base/types.h"

// Small differences (at most 2 s) become a drift correction; larger ones step the instrument's
// clock. Answers true for a step.
bool sntp_correct(f64 server_ticks, f64 system_ticks, void (*set_time_slip_offset)(i32 milliseconds));
