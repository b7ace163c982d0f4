#pragma once
#include <cstdint>

namespace hw {

// The host's calendar time in seconds since 1970: the clock chip's seed when a board is built.
std::int64_t hostCalendarSeconds();

}  // namespace hw
