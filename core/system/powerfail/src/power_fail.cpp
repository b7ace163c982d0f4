#include "powerfail/power_fail.h"

#include <cstdio>

#include "board/watchdog.h"
#include "kernel/task_table.h"
#include "nvmem/fram.h"

SEM_ID power_fail_sem = nullptr;
power_fail_task* ppower_fail_task = nullptr;

namespace {

constexpr int kNvolFinishingPriority = 2;  // just below this task

// Created once and never freed: the task lives until the process ends.
OSTask* g_powerFailOSTask = nullptr;

}  // namespace

power_fail_task::power_fail_task() {
    power_fail_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    sysQuillmerePfiHookAdd(power_fail_isr);
}

int power_fail_isr() {
    if (SEM_ID sem = power_fail_sem) semGive(sem);
    return 0;
}

void power_fail_stop() {
    SysQuillmereWatchdogPowerPat();
    const TASK_ID nvol = taskNameToId(task_table::kNvol.name);
    if (nvol != ERROR && nvol != 0) {
        taskPrioritySet(nvol, kNvolFinishingPriority);
        // Never given back: a FRAM write that has not started by now never starts.
        if (fram_power_fail_sem != nullptr) semTake(fram_power_fail_sem, WAIT_FOREVER);
    }
    std::printf("#");
    std::fflush(stdout);
    const int key = intLock();
    sysQuillmereProcessorHalt();
    intUnlock(key);
}

void power_fail_task::runTask() {
    semTake(power_fail_sem, WAIT_FOREVER);
    power_fail_stop();
    // A later event changes nothing: the unit has stopped already.
    for (;;) semTake(power_fail_sem, WAIT_FOREVER);
}

void create_power_fail_task() {
    if (ppower_fail_task != nullptr) return;
    ppower_fail_task = new power_fail_task;
    g_powerFailOSTask = new OSTask(task_table::kPowerFail, ppower_fail_task);
    g_powerFailOSTask->start();
}
