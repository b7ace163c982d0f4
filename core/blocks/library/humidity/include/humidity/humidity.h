#pragma once
// The psychrometric functions of the humidity block, on an instance's RAM record: each takes its
// argument from the record's working field and leaves its result there too. Single precision.
#include "base/types.h"

// Saturation vapour pressure (bar) of the temperature (deg C) in the record's svp_temperature.
f32 humidity_svp(u8* ram);
// Dew point (deg C) of the vapour pressure (bar) in the record's invsvp_pressure. The caller
// passes a pressure of 0 or more: the first range's denominator vanishes just below 0.
f32 humidity_invsvp(u8* ram);
