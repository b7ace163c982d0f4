#pragma once
// The application watchdog: the board's hardware watchdog is patted from the 1024 Hz tick (the
// application pat, twice per 125 ms cycle) and from the lowest-priority application task (the idle
// pat), so the board restarts when either the I/O timing stops or the processor is starved. The
// engine's stall detector runs on the same tick.

// The power-fail handler run when the watchdog fires or a restart is forced (it wakes the
// power-fail task). The start-up task sets it before installing the watchdog; without one no
// hook is added.
void applicationWatchdogSetPowerFailRoutine(int (*routine)());

// Called once by the start-up task, after the MAC address is copied and before FRAM and the I/O
// task are initialised; the backplane scheduler must exist. 0, or -1 when a hook, the task or the
// pat's scheduler slots (1 and 65) could not be installed.
int installApplicationWatchdog();

// Body of the task "AWDG": the idle pat every 5 system-clock ticks, for ever.
void applicationWatchdogTask();
