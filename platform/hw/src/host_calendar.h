#pragma once
#include <cstdint>

namespace hw {

struct HostCalendarTime {
    std::int64_t seconds = 0;  // since 1970
    std::uint32_t nanoseconds = 0;
};

// The host's calendar time: the clock chip's seed when a board is built.
HostCalendarTime hostCalendarTime();

}  // namespace hw
