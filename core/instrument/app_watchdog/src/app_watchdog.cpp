#include "app_watchdog/app_watchdog.h"

#include <cstdint>

#include "board/ticks.h"
#include "board/watchdog.h"
#include "engine/engine.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"

namespace {

constexpr int kApplicationPeriodUs = 125000;
constexpr int kIdlePatDelayTicks = 5;

// The I/O module system's 128-slot scheduler runs the application pat on slots 1 and 65. Until it
// exists, a kernel source at the same rate (every 64 slots, 62.5 ms) runs it.
constexpr std::uint64_t kPatPeriodNs = 62500000;

BoardHook g_power_fail_routine = nullptr;

void applicationPat(void*) { sysQuillmereWatchdogPat(); }

void awdgEntry(std::intptr_t) { applicationWatchdogTask(); }

}  // namespace

void applicationWatchdogTask() {
    for (;;) {
        sysQuillmereWatchdogIdlePat();
        taskDelay(kIdlePatDelayTicks);
    }
}

void applicationWatchdogSetPowerFailRoutine(int (*routine)()) { g_power_fail_routine = routine; }

int installApplicationWatchdog() {
    if (g_power_fail_routine != nullptr) sysQuillmereWatchdogHookAdd(g_power_fail_routine);
    if (sysQuillmereWatchdogSetPeriod(kApplicationPeriodUs) != 0) return -1;
    if (taskSpawn(task_table::kAppWatchdog, awdgEntry, 0) == ERROR) return -1;
    if (kernel::sourceAddPeriodic("appPat", kPatPeriodNs, 1, applicationPat, nullptr) < 0) return -1;
    if (sysQuillmereFpgaRTCPtiHookAdd(checkFBExecution) != 0) return -1;
    return 0;
}
