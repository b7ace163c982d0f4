#pragma once
// The frequency input module's supply and debounce settings: what can be set, and the code the
// module is sent for each. A requested value is mapped to the nearest supply and rounded down to a
// listed debounce time.
#include <array>

#include "base/types.h"

inline constexpr std::array<i32, 3> qioQ5100FI2PSUValuesmV{8000, 12000, 24000};
inline constexpr std::array<u8, 3> qioQ5100FI2PSUCodes{0, 1, 3};
inline constexpr std::array<u32, 5> qioQ5100FI2DebounceValuesus{0, 5000, 10000, 20000, 50000};
inline constexpr std::array<u8, 5> qioQ5100FI2DebounceCodes{60, 16, 12, 8, 4};  // 60: no debounce

// Index into the supply tables: 0 below 10000 mV, 1 below 18000 mV, else 2. A value that is not a
// number asks for the lowest supply.
u32 qioQ5100FI2GetPSUEnum(f32 millivolts);
// Index into the debounce tables: the greatest listed time not above the request.
u32 qioQ5100FI2GetDebounceEnum(u32 microseconds);
