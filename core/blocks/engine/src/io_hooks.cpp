// The I/O task's engine hooks and the 125 ms stand-in driver on the kernel clock.
#include "engine/io_hooks.h"

#include <atomic>

#include "engine/engine.h"
#include "kernel/clock.h"
#include "kernel/task_table.h"

namespace {

constexpr std::uint64_t kCycleNs = 125000000;

std::atomic<MaintainTicksFn> g_maintain{nullptr};
std::atomic<u32> g_cycle_ticks{0};
SEM_ID g_cycle_sem = nullptr;

void cycle_tick(void*) {
    g_cycle_ticks.fetch_add(1);
    semGive(g_cycle_sem);
}

void driver_task(std::intptr_t) {
    u32 accumulated = 0;
    for (;;) {
        if (semTake(g_cycle_sem, WAIT_FOREVER) != OK) return;
        accumulated += g_cycle_ticks.exchange(0);
        // while the engine is busy the ticks accumulate: one slow cycle gives a longer sample period
        if (!checkExecEngineComplete(0)) continue;
        runExecEngine(0, accumulated);
        accumulated = 0;
    }
}

}  // namespace

bool checkExecEngineComplete(u8) { return fb_exec_engine_ready(); }

void runExecEngine(u8, u32 ticks) {
    const MaintainTicksFn maintain = g_maintain.load();
    if (maintain != nullptr) maintain(static_cast<u16>(ticks > 0xFFFF ? 0xFFFF : ticks));
    signalFBExecutionEngine();
}

void set_maintain_system_ticks(MaintainTicksFn fn) { g_maintain.store(fn); }

TASK_ID engine_host_driver_start() {
    g_cycle_sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (g_cycle_sem == nullptr) return ERROR;
    g_cycle_ticks.store(0);
    const TASK_ID tid = taskSpawn(task_table::kIoCycle, driver_task, 0);
    if (tid != ERROR) kernel::sourceAddPeriodic("iocycle", kCycleNs, 1, cycle_tick, nullptr);
    return tid;
}
