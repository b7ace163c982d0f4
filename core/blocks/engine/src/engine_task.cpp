// Task "fbexec": waits for the I/O task's wake-up, runs one cycle under the parameter-database
// semaphore, then the device exchanges; and the stall detector that watches it.
#include <atomic>
#include <cstdio>

#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "engine/engine_services.h"
#include "kernel/task_table.h"
#include "model/instances.h"
#include "param/rules.h"

std::atomic<u16> g_Requested_FBlock_Mode{0};
SEM_ID g_FBEngineStartedSem = nullptr;

namespace {

std::atomic<u8> g_engine_state{0};
SEM_ID g_wake_sem = nullptr;
// Held for a whole cycle, which gives the database semaphore up between instances.
SEM_ID g_cycle_mutex = nullptr;
std::atomic<bool> g_stopped{false};
// Shared with the tick interrupt.
std::atomic<u8> g_stall_state{STALL_NEVER_ARMED};
std::atomic<u16> g_stall_ticks{0};

// An ordinary cycle completed: progress for the stall detector, unless it is switched off.
void mark_cycle_completed() {
    u8 s = g_stall_state.load();
    while (s != STALL_DISABLED && !g_stall_state.compare_exchange_weak(s, STALL_CYCLE_SEEN)) {
    }
}

void exe_engine_task(std::intptr_t) {
    u8 never = STALL_NEVER_ARMED;
    g_stall_state.compare_exchange_strong(never, STALL_ARMED);
    get_ParameterDBSem();
    exe_init_exec();
    release_ParameterDBSem();
    engine::set_mode_request(FBLOCK_REQUEST_START);
    engine::reset_cycle_time();
    g_engine_state.store(ENGINE_IDLE);
    for (;;) {
        if (semTake(g_wake_sem, WAIT_FOREVER) != OK) return;
        g_engine_state.store(ENGINE_RUNNING);
        semTake(g_cycle_mutex, WAIT_FOREVER);
        if (g_stopped.load()) {
            semGive(g_cycle_mutex);
            g_engine_state.store(ENGINE_IDLE);
            continue;
        }
        get_ParameterDBSem();
        exe_run_fblocks();
        const u8 mode = Actual_FBlock_Mode;
        if ((mode & (FBLOCK_MODE_CONFIG | FBLOCK_MODE_START)) == 0) {
            const EngineServices& s = engine_services();
            if (s.profinet_execute != nullptr) s.profinet_execute(s.context, mode);
            if (s.ethernetip_execute != nullptr) s.ethernetip_execute(s.context, mode);
            release_ParameterDBSem();
            mark_cycle_completed();
        } else {
            release_ParameterDBSem();
        }
        semGive(g_cycle_mutex);
        g_engine_state.store(ENGINE_IDLE);
    }
}

}  // namespace

void engine::set_mode_request(u16 bits) { g_Requested_FBlock_Mode.fetch_or(bits); }
void engine::clear_mode_request(u16 bits) { g_Requested_FBlock_Mode.fetch_and(static_cast<u16>(~bits)); }

u8 engine::state() { return g_engine_state.load(); }

// A cycle checks the flag under the cycle's mutex: one that took it before the flag was set has
// ended once the mutex is ours, any later one sees the flag.
void engine::stop_until_restart() {
    g_stopped.store(true);
    semTake(g_cycle_mutex, WAIT_FOREVER);
    semGive(g_cycle_mutex);
}

void engine::reset() {
    g_engine_state.store(0);
    g_wake_sem = nullptr;
    g_cycle_mutex = nullptr;
    g_stopped.store(false);
    g_stall_state.store(STALL_NEVER_ARMED);
    g_stall_ticks.store(0);
    g_Requested_FBlock_Mode.store(0);
    engine::reset_cycle_state();
}

TASK_ID CreateFBExecutionEngine() {
    g_engine_state.store(ENGINE_CREATED);
    g_wake_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    g_cycle_mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (g_wake_sem == nullptr || g_cycle_mutex == nullptr || !create_ParameterDBSem()) return ERROR;
    if (g_FBEngineStartedSem != nullptr) semGive(g_FBEngineStartedSem);
    return taskSpawn(task_table::kEngine, exe_engine_task, 0);
}

bool fb_exec_engine_ready() { return g_engine_state.load() == ENGINE_IDLE; }

void signalFBExecutionEngine() {
    if (g_wake_sem != nullptr) semGive(g_wake_sem);
}

u8 engine::stall_state() { return g_stall_state.load(); }

void checkFBExecution() {
    if (g_stall_ticks.fetch_add(1) + 1 < STALL_CHECK_TICKS) return;
    g_stall_ticks.store(0);
    u8 s = g_stall_state.load();
    switch (s) {
        case STALL_ARMED:
        case STALL_CYCLE_SEEN:
            // a cycle completing at the same moment wins: the next check looks again
            g_stall_state.compare_exchange_strong(s, s == STALL_ARMED ? STALL_CYCLE_SEEN : STALL_WAITING);
            break;
        case STALL_WAITING:
            if (const EngineServices& services = engine_services(); services.watchdog_reset_now != nullptr) {
                std::printf("fbexec: no engine cycle completed in the check window: board restart\n");
                services.watchdog_reset_now(services.context);
            }
            break;
        default: break;
    }
}

void checkFBExecutionDisable(bool off) {
    if (off) {
        g_stall_state.store(STALL_DISABLED);
    } else {
        g_stall_ticks.store(0);
        g_stall_state.store(STALL_WAITING);
    }
}
