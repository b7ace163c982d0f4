// Starting the clock in a mode, and shutting everything down so the next start is clean.
#include "kernel_state.h"

#include <cstdint>
#include <cstdio>
#include <map>

namespace kernel {

using namespace detail;

namespace {

constexpr std::chrono::milliseconds kJoinBound{5000};
// How long a delete-safe task is given to leave its safe section before the stop ends it there.
constexpr std::chrono::milliseconds kSafeGrace{2000};

// Ends a task in the kernel's books while it stays in its wait for good. It is not unwound there:
// delete-safe sections guard destructors, and an unwind thrown through one ends the process. Its
// thread never returns from the wait and is let go instead of joined.
void endInItsWait(Task& t) {
    holdInWait(t.ctx);
    t.ctx.ended = true;
    recount(t.ctx);
    t.thread.detach();
}

// Asks every task to end and waits (bounded) until they have. A delete-safe task that is still in
// the wait it was in when asked, after the grace, may wait for what never comes (a halted board keeps
// the semaphore of the memories' writers for good while the engine waits for it holding the
// parameter database): it is ended in that wait. One that makes progress finishes its safe section.
void endAllTasks() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    const auto allGone = [&] { return k.tasks.empty(); };
    std::map<TASK_ID, std::uint64_t> waitsWhenAsked;
    for (auto& [id, task] : k.tasks) {
        requestDelete(task->ctx);
        if (task->ctx.waiting != nullptr) waitsWhenAsked[id] = task->ctx.waitsBegun;
    }
    signalMarkedWakes();
    if (k.goneCv.wait_for(lk, kSafeGrace, allGone)) return;
    for (auto it = k.tasks.begin(); it != k.tasks.end();) {
        const ThreadCtx& ctx = it->second->ctx;
        const auto asked = waitsWhenAsked.find(it->first);
        const bool heldSince = ctx.waiting != nullptr && ctx.waiting->interruptible && asked != waitsWhenAsked.end() &&
                               asked->second == ctx.waitsBegun;
        if (!heldSince) {
            ++it;
            continue;
        }
        endInItsWait(*it->second);
        it = k.tasks.erase(it);
    }
    if (k.goneCv.wait_for(lk, kJoinBound, allGone)) return;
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

void joinEndedTasks() { joinEndedThreads(); }

void letTaskThreadsGo() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    k.letEndedThreadsGo = true;
    for (std::thread& thread : k.endedThreads) thread.detach();
    k.endedThreads.clear();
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
    startLocked(lk, mode);
}

}  // namespace kernel
