#pragma once
// The block engine: task "fbexec" runs every block instance once per I/O cycle, in the order derived
// from the wiring, under the parameter-database semaphore.
#include <atomic>

#include "base/types.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "model/cisp.h"

// Mode requests (g_Requested_FBlock_Mode). Set from other tasks; the engine resolves them into the
// cycle's mode byte (Actual_FBlock_Mode, model/instances.h) once per cycle.
constexpr u16 FBLOCK_REQUEST_CONFIG = 0x01;    // one configuration cycle
constexpr u16 FBLOCK_REQUEST_RECREATE = 0x02;  // recreate the system blocks (left configuration)
constexpr u16 FBLOCK_REQUEST_START = 0x40;     // the start sequence
constexpr u16 FBLOCK_REQUEST_FACTORY = 0x80;   // factory mode
extern std::atomic<u16> g_Requested_FBlock_Mode;
namespace engine {
void set_mode_request(u16 bits);
void clear_mode_request(u16 bits);
}  // namespace engine

// Engine state: 1 created, 3 running a cycle, 4 idle waiting for the next wake-up.
constexpr u8 ENGINE_CREATED = 1;
constexpr u8 ENGINE_RUNNING = 3;
constexpr u8 ENGINE_IDLE = 4;
namespace engine {
u8 state();
// No block runs again until the process restarts (the I/O test mode takes the engine's place);
// returns once a cycle under way has ended, so nothing the caller changes next reaches a block.
void stop_until_restart();
// Forgets all engine state, as at power-on (a new process; tests model a restart with it). The
// task itself must be gone.
void reset();
}  // namespace engine

// Given by the engine once it is created; created by the start-up sequence before the engine.
extern SEM_ID g_FBEngineStartedSem;

// Creates the wake-up semaphore and the parameter-database semaphore, gives g_FBEngineStartedSem
// (when it exists) and spawns "fbexec" (priority 102). Answers the task id (ERROR on failure).
TASK_ID CreateFBExecutionEngine();
// The engine is idle: the I/O task may latch module data and wake it.
bool fb_exec_engine_ready();
// Wakes the engine for one cycle; a wake-up during a cycle starts the next one at once.
void signalFBExecutionEngine();

// Seconds between the last two cycles (0.125 when the engine keeps pace), and the ticks between them.
f32 exe_get_sample_period();
i32 exe_get_ticks_since_last_exec();

// ---- Stall detector --------------------------------------------------------------------------
// Stall state: 0 never armed, 1 armed at engine start, 2 disabled, 3 waiting for a cycle, 4 cycle seen.
constexpr u8 STALL_NEVER_ARMED = 0;
constexpr u8 STALL_ARMED = 1;
constexpr u8 STALL_DISABLED = 2;
constexpr u8 STALL_WAITING = 3;
constexpr u8 STALL_CYCLE_SEEN = 4;
constexpr u16 STALL_CHECK_TICKS = static_cast<u16>(5 * kernel::boardTickRate());  // 5 s of FPGA ticks
namespace engine {
u8 stall_state();
}  // namespace engine
// The 1024 Hz check (interrupt level): restarts the board through the watchdog when no ordinary
// cycle completed between two checks.
void checkFBExecution();
// true: never restart (an upgrade is running); false: re-armed, a cycle must complete within the
// next check window.
void checkFBExecutionDisable(bool off);
