#pragma once
// The hooks through which the I/O task drives the engine every 125 ms.
#include "base/types.h"

// The engine's last cycle has finished: the I/O task may latch module data and wake it.
bool checkExecEngineComplete(u8 unused);
// Advances system time by the ticks accumulated since the last wake-up (the engine services'
// maintain_system_ticks), then wakes the engine.
void runExecEngine(u8 unused, u32 ticks);
// Only the time step of runExecEngine: system time goes on while the engine is not woken.
void keepSystemTime(u8 unused, u32 ticks);
