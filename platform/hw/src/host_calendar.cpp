#include "host_calendar.h"

#include <ctime>

namespace hw {

// The one host clock read outside the kernel: a real clock chip keeps calendar time across power-off,
// so the simulated one starts from the host's date; it is never read again after that.
std::int64_t hostCalendarSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

}  // namespace hw
