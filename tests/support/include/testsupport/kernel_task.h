#pragma once
// Test code run as a kernel task, for the calls that must wait on kernel primitives.
//
//   TASK_ID id = testsupport::spawnTask([&] { semTake(sem, WAIT_FOREVER); }, "tReader");
//   ASSERT_TRUE(testsupport::runInTask([&] { rc = sysRtcGet(&t); }));  // manual clock only
#include <cstdint>
#include <functional>

#include "kernel/kernel.h"

namespace testsupport {

// Spawns a kernel task running body; its id, or ERROR. The body stays allocated until the test
// program ends, so a task that is deleted, or still blocked when its test ends, never uses freed memory.
TASK_ID spawnTask(std::function<void()> body, const char* name = "tTest", int priority = 100, int stackSize = 65536);

// On the manual clock: runs body in a kernel task, settles, and advances time 1/1024 s at a time
// until it has returned; false when it did not return within maxTicks1024 ticks and 30 s of real
// time after them. Each step returns once the task has blocked again (a time-out that ends a wait
// outside the kernel included), and runInTask once it has ended or, answering false, blocked.
bool runInTask(std::function<void()> body, std::uint64_t maxTicks1024 = 60 * 1024);

}  // namespace testsupport
