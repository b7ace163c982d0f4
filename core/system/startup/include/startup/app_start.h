#pragma once
// The application's start-up: the task "qv_main" brings the subsystems up in the instrument's fixed
// order (startup/startup_steps.h), prints "INIT COMPLETE" and then sleeps for ever. This module
// also owns the start-up's global state, the fitted-module listing and the common restart routine
// (the diagnostics key check: startup/diagnostics_key.h).
#include <atomic>

#include "base/types.h"
#include "kernel/kernel.h"

// The instrument's Ethernet MAC address, copied from the board before anything uses it; rewritten
// when a new MAC address is applied.
extern u8 g_macAddress[6];
// The first four MAC bytes as one big-endian word; 0 or 0xFFFFFFFF means no valid MAC address.
extern u32 g_macAddress_ul;
// Product serial number: MAC byte 4 in the high byte, byte 5 in the low byte.
extern u16 g_fs_serial;
// 1 when a valid diagnostics key was present at start-up. It enables diagnostics mode only and
// grants no login by itself.
extern std::atomic<u8> c_in_diagnostics_mode;
// 1 while the Ethernet receive-storm protection is active.
extern std::atomic<u8> g_broadcastStormActive;

// True when g_macAddress_ul holds a usable MAC address.
bool mac_address_valid();

// Spawns "qv_main" (priority 99, stack 10000). The board must already be up.
TASK_ID usrAppInit();
// The task body: the start-up sequence, then sleep for ever.
void qv_main();

// The start-up sequence itself over the instrument's services (the body of qv_main before it goes
// to sleep). 0 when it printed "INIT COMPLETE", else the number of the step that stopped it.
int qv_main_startup();
// True once the start-up sequence has printed "INIT COMPLETE".
bool qv_main_complete();
// True once the start-up sequence has ended, complete or stopped by a step.
bool qv_main_ended();
// True while the start-up waits in the RS-485 user menu, for as long as someone uses it. The menu
// only reads, so a stop need not wait for the start-up's end.
bool qv_main_in_user_menu();

// Before a stop of the process ends the tasks: the recording task writes out what the engine has
// queued and every record it still holds. False when a recording task did not answer within
// timeout system clock ticks; true also when nothing records.
bool app_prepare_stop(u32 timeout);

// Prints "Rebooting System...", waits 300 ticks and restarts the board through the watchdog. Returns
// only to a test whose reset handler returns, after another 300 ticks of nothing.
void rebootProduct();

// Starts the task "upgrade" (g_pUpgradeTask), whose requests come from the instrument's Upgrade
// settings. Once per run.
void create_tasks();

// Lists the fitted I/O modules on the console once every slot's identity has been read. The
// backplane's slot count, each slot's module type and whether its identity has been read come from
// the I/O module system (set_io_module_query); without one there are no slots.
void IOModulesFitted();
void set_io_module_query(int (*slot_count)(), int (*module_type)(int slot), bool (*identity_read)(int slot));

// The storm protection's application hook: stores flag (1 protection started, 0 ended).
void etherRateProtection(int flag);
