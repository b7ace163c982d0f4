#pragma once
// The battery-backed clock chip through its board driver, in broken-down time (month 0-11, full
// year). The driver keeps years 2000-2099 and refuses others.
#include "systime/time_conversion.h"

namespace rtc_access {

bool oscillatorStopped();
// The driver's result: 0 when read.
int read(BrokenDownTime& bd);
// The driver's result: 0 when written.
int write(const BrokenDownTime& bd);
// The seconds register alone: 0 when read.
int seconds(int* value);

}  // namespace rtc_access
