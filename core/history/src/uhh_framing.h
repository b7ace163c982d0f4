#pragma once
// The bytes that frame a group history's records in its stream.
#include "base/types.h"

namespace history {

inline constexpr u8 kEscape = 0xFE;
inline constexpr u8 kChecksumSeed = 43;  // a record's checksum starts from it

}  // namespace history
