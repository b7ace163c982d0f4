#pragma once
// The display format of a parameter: its decimal places (or, for a time, its time format) and a
// secondary value (units selector), possibly taken from the parameter it is wired from or from
// the parameters of its class's format-group table.
#include "base/types.h"
#include "model/cisp.h"

// Steps a format chain may take before it counts as too long.
inline constexpr int DISPLAY_FORMAT_MAX_STEPS = 8;

// Fills the outputs that are given (any may be null): units first becomes 0xFFFFFFFF and then the
// parameter that gives the units, if any. Bits: decimals = the bit number; texts: decimals = the
// buffer length; addresses and edges: both 0; numbers and times: the format chains. False only
// when a chain is too long and the front panel may alter the parameter (its decimals are then 1).
bool PA_Get_Display_Format(CISP cisp, u8* decimals, u8* secondary, CISP* units);
