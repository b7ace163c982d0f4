#pragma once
// The application's start-up: the task "qv_main" brings the subsystems up in the instrument's fixed
// order, prints "INIT COMPLETE" and then sleeps for ever.
#include "base/types.h"
#include "kernel/kernel.h"

// The instrument's Ethernet MAC address, copied from the board before anything uses it.
extern u8 g_macAddress[6];

// Spawns "qv_main" (priority 99, stack 10000). The board must already be up.
TASK_ID usrAppInit();

// The start-up sequence itself (the body of qv_main before it goes to sleep). 0 when every step
// succeeded, else the number of the first step that failed (its reason is on the console).
int qv_main_startup();

// True once the start-up sequence has run to its end.
bool qv_main_complete();
