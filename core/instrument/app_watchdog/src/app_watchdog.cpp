/*
 * Arms the hardware watchdog and starts the two pats that keep it from firing, one run by the
 * backplane scheduler and one by an endless task. The power-fail routine has to be stored
 * beforehand, because installation reads it once. Installation stops with -1 at the first step
 * that fails and leaves the earlier steps in place.
 */
#include "app_watchdog/app_watchdog.h"

#include <cstdint>

#include "board/spi_scheduler.h"
#include "board/ticks.h"
#include "board/watchdog.h"
#include "engine/engine.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"

namespace {

constexpr int kApplicationPeriodUs = 125000;
constexpr int kIdlePatDelayTicks = 5;

// The backplane scheduler's slots of the application pat: twice per 128-slot cycle, every 62.5 ms.
// They are taken before the I/O task fills the other slots.
constexpr unsigned kPatSlots[] = {1, 65};

BoardHook g_power_fail_routine = nullptr;

void applicationPat(unsigned long) { sysQuillmereWatchdogPat(); }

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
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    if (scheduler == nullptr) return -1;
    for (unsigned slot : kPatSlots) {
        // Zero means failure for this call, whereas the period and hook calls report success with
        // zero.
        if (scheduler->scheduleCommand(slot, applicationPat, 0) == 0) return -1;
    }
    if (sysQuillmereFpgaRTCPtiHookAdd(checkFBExecution) != 0) return -1;
    return 0;
}
