#pragma once
// The combined status of a calculation's inputs, taken in the block's order.
#include <initializer_list>

#include "base/types.h"
#include "model/cisp.h"

namespace process {

inline constexpr u8 kStatusOk = 0;
inline constexpr u8 kStatusError = 7;
inline constexpr u8 kStatusNoData = 9;
// The value a calculation block shows for an output it cannot compute.
inline constexpr f32 kNoValue = -9999.0f;

// An input that is no wire destination counts as good whatever its status; a wired one gives its
// status byte. 0 when all are 0; 9 while only 5 (Ranging) or 9 (No Data) were met; 7 at the first
// other status, which ends the scan.
u8 input_status(std::initializer_list<CISP> inputs);

}  // namespace process
