#pragma once
// The power-fail task. When the supply fails, or the watchdog is about to restart the board, the
// board's hook wakes it; it lets the non-volatile storage task finish the FRAM write it is in, keeps
// every later FRAM write from starting, prints "#" and stops the processor. The next start finds
// every value committed before the failure.
#include "kernel/kernel.h"
#include "tasks/os_task.h"

// Given by power_fail_isr; created by the task's constructor.
extern SEM_ID power_fail_sem;

class power_fail_task : public OSRunnableTask {
public:
    // Creates power_fail_sem and installs power_fail_isr as the board's power-fail hook.
    power_fail_task();
    // Waits for the first event, then stops the unit (power_fail_stop); never looks at the stop flag.
    void runTask() override;
};

// The hook of the board's power-fail interrupt and of the watchdog: gives power_fail_sem when it
// exists, nothing else (safe at interrupt level). Returns 0.
int power_fail_isr();

// The stop itself: pats both hardware watchdogs, raises "nvol" (when it exists) to priority 2 and
// waits until no FRAM access is in progress, keeping fram_power_fail_sem for good, prints "#" and
// halts the processor with interrupts locked. Returns only when the halted processor is let go (a
// stopping process, or a test's halt handler).
void power_fail_stop();

// The task's body, made by create_power_fail_task; nullptr before.
extern power_fail_task* ppower_fail_task;

// Constructs the task and starts it as "power_fail" (priority 1, stack 5000). Once per start-up.
void create_power_fail_task();
