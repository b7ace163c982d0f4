#pragma once
// The front panel's clock-failure message, for the system time's fault flag and file.
#include "base/be.h"

// The text the front panel pops up while the clock is at fault (the flag or the file), else null.
const char16be* system_ticks_is_clock_fault_popup_required();
