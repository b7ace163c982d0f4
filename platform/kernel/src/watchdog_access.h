#pragma once
// What the executor needs of the watchdog timer table (kernel mutex held).
#include "kernel_state.h"

namespace kernel::detail {

// The job to run for a watchdog expiry, or nullopt when it was cancelled, restarted or deleted.
std::optional<Job> watchdogFired(KernelWatchdog* wd, std::uint64_t generation);
// True while the expiry `generation` of wd has been neither cancelled nor replaced.
bool watchdogStillDue(KernelWatchdog* wd, std::uint64_t generation);

}  // namespace kernel::detail
