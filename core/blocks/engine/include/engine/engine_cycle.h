#pragma once
// One engine cycle and the steps around it; run by task "fbexec" with g_ParameterDBSem held.
#include "base/types.h"
#include "model/cisp.h"

// Carries out the pending wiring action, resolves the mode, measures the sample period, runs every
// instance of the execution list (copying its wires, executing it, clipping it in configuration
// cycles and letting other tasks at the semaphore after it), applies the pending wire edit, sets up
// NV edge destinations in the start cycle and drives the system blocks.
void exe_run_fblocks();
// The mode byte of the coming cycle from the requests.
void exe_resolve_FBblock_Mode();
namespace engine {
// Sets the time base of the sample period (the engine task does it at its start).
void reset_cycle_time();
// Back to power-on: start and recreate phases 0, mode byte 0, no requests.
void reset_cycle_state();
}  // namespace engine

// Every alterable parameter of the instance clipped to its limits (no effects, write source 0).
void pa_clip_instance_to_limits(BlockKey key);

// Wiring machinery back to its initial state (validated and rebuilt), plus one configuration cycle.
void exe_init_exec();
// Empties the wire table (durably) and puts the wiring back to its initial state.
void exe_cold_start_wiring();
// Every block's defaults and an empty wire table, while the database is being rebuilt.
void do_cold_start();

// Leaving configuration (instrument mode write: from_front_panel 0; front panel leaving Engineer:
// 1): revisions, a rewrite of the configuration image when it differs, and the recreate request.
void exit_from_configuration(u8 from_front_panel, u8 force);
void hmi_logged_out_actions();
// Start-up report of NV parameters writable in operation that would wear the EEPROM; true when one
// was found.
bool invalid_nvol_parameter_storage();
