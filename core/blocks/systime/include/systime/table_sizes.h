#pragma once
// Sizes of the generated tables, offered beside the time constants.
#include "base/types.h"

// Block classes; also the index of the shared text table.
inline constexpr u32 GetMaxClasses() { return 49; }
// Entries of the Modbus register map.
inline constexpr u32 GetModbusTabSize() { return 15132; }
