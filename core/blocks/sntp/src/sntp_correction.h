#pragma once
// Correction of the system time by a server time, both in 125 ms ticks.
#include "base/types.h"
#include "sntp/sntp_task.h"

// Small differences (at most 2 s) become a drift correction; larger ones step the instrument's
// clock, through the hooks. Answers true for a step.
bool sntp_correct(f64 server_ticks, f64 system_ticks, const SntpHooks& hooks);
