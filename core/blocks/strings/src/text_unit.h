#pragma once
// One character of either text kind as a 16-bit value, so one loop serves 8-bit and 16-bit sources.
#include "base/be.h"

inline u16 unitOf(char16be c) { return c.get(); }
inline u16 unitOf(char c) { return static_cast<u8>(c); }
