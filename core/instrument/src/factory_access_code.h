#pragma once
// The factory access code: the one place that holds it. It is compared, never logged, printed or
// returned by any accessor.
#include "base/types.h"

inline constexpr u16 kFactoryAccessCode = 583;
// Wrong codes accepted before the check refuses every code until the access is cleared.
inline constexpr u8 kFactoryAccessMaxWrongCodes = 3;
