#include "host_calendar.h"

#include <ctime>

namespace hw {

// The one host clock read outside the kernel: a real clock chip keeps calendar time across power-off,
// so the simulated one starts from the host's date, in phase with the host's second; it is never read
// again after that.
HostCalendarTime hostCalendarTime() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

}  // namespace hw
