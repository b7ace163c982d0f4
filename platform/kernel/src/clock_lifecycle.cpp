// Starting the clock in a mode, and shutting everything down so the next start is clean.
#include "kernel_state.h"

#include <cstdio>

namespace kernel {

using namespace detail;

namespace {

constexpr std::chrono::milliseconds kJoinBound{5000};

// Asks every task to end and waits (bounded) until they have.
void endAllTasks() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    for (auto& [id, task] : k.tasks) requestDelete(task->ctx);
    signalMarkedWakes();
    if (k.goneCv.wait_for(lk, kJoinBound, [&] { return k.tasks.empty(); })) return;
    for (const auto& [id, task] : k.tasks) {
        std::fprintf(stderr, "kernel: task %s (id %d) did not end; left behind\n", task->name, id);
        task->ctx.ended = true;
        recount(task->ctx);
    }
    k.tasks.clear();
}

void resetState() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    destroyAllSemaphores();
    destroyAllMessageQueues();
    destroyAllWatchdogs();
    while (!k.events.empty()) {
        const Event e = k.events.begin()->second;
        unschedule(k.events.begin());
        if (e.kind != EventKind::WaiterTimeout) continue;
        e.waiter->timeout.reset();
        wake(*e.waiter, WakeReason::ObjectDeleted);
    }
    k.sources.clear();
    k.raised.clear();
    k.jobs.clear();
    for (GlobalLock* g : {&k.taskLockState, &k.intLockState}) {
        g->owner = nullptr;
        g->depth = 0;
        while (!g->waiters.empty()) wake(*g->waiters.front(), WakeReason::Granted);
    }
    k.manualNow = 0;
    k.ticks1024Remainder = 0;
    k.clkRate = 60;
    k.tickBase = 0;
    k.tickBaseNs = 0;
    k.realtimeBase = 0;
    k.realtimeBaseTick = 0;
    k.injectedSpawnErrno = 0;
    k.started = false;
    k.shuttingDown = false;
    publishTimeBaseLocked();
}

}  // namespace

void clockShutdown() {
    Kernel& k = kernelState();
    std::lock_guard control(k.control);
    {
        Lock lk(k.m);
        k.shuttingDown = true;
    }
    endAllTasks();
    joinEndedThreads();
    stopExecutor(kJoinBound);
    resetState();
}

void clockStart(ClockMode mode) {
    Kernel& k = kernelState();
    bool running = false;
    {
        Lock lk(k.m);
        running = k.started;
    }
    if (running) clockShutdown();
    std::lock_guard control(k.control);
    Lock lk(k.m);
    setModeLocked(mode);
    k.started = true;
    k.epoch = std::chrono::steady_clock::now();
    k.skip = SkipAllowance{};
    k.catchUp = CatchUpSteps{};
    latchFirstTickLocked();
    publishTimeBaseLocked();
    startExecutor(lk);
}

}  // namespace kernel
