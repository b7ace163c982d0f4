#pragma once
// The system health block and the alarm engine's seams: created and installed once at start-up.
#include "health/fb_system.h"

// Creates fb_system (once) and hands its steps to the engine.
void create_system_block();
// The block, or null before it is created.
extern fb_system* g_pSystemFB;
// The alarm summary's view of the I/O points and the channel alarm layouts the groups read.
void install_alarm_hooks();
// alm_summary_update_system_flags in the form the raisers' hook tables take.
void raise_system_alarm(u32 number, u32 active);
