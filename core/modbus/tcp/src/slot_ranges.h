#pragma once
// Which slots take whom (connection_manager.h).
#include "base/types.h"

namespace mbtcp::slots {
inline constexpr u8 kFirstLoopback = 0;
inline constexpr u8 kLastLoopback = 4;
inline constexpr u8 kPreferredMaster = 5;
inline constexpr u8 kFirstOther = 7;
inline constexpr u8 kLastOther = 10;
}  // namespace mbtcp::slots
