// The interrupt executor: one thread that runs interrupt routines (source firings, watchdog timers,
// raised interrupts) under the interrupt lock. In real mode it also follows the deadline queue on the
// host's monotonic clock; in manual mode clockAdvance walks the queue and hands it the routines.
#include "kernel_state.h"
#include "source_schedule.h"
#include "watchdog_access.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <limits>

namespace kernel::detail {

namespace {

FiringGrid gridOf(const Source& s) { return FiringGrid{s.startNs, s.periodNum, s.periodDen}; }

void reschedule(SourceId id, Source& s) {
    s.event = schedule(gridOf(s).deadline(s.nextIndex), Event{EventKind::Source, nullptr, id});
}

void dispatchSource(Lock& lk, SourceId id, std::uint64_t now, bool realMode) {
    Kernel& k = kernelState();
    auto it = k.sources.find(id);
    if (it == k.sources.end()) return;
    Source& s = it->second;
    s.event.reset();
    const Job job{s.routine, s.arg, nullptr, 0, id};
    if (!s.periodic) {
        dispatchJob(lk, job);
        return;
    }
    // In real mode a stall is caught up boundedly; manual time handles every firing as its own event.
    const FiringGrid grid = gridOf(s);
    const CatchUp plan = realMode ? planCatchUp(grid, s.nextIndex, now, firingsWithin(grid, kBatchNs) + kMaxCatchUp)
                                  : CatchUp{1, s.nextIndex + 1};
    s.nextIndex = plan.nextIndex;
    for (std::uint64_t i = 0; i < plan.runs; ++i) dispatchJob(lk, job);
    reschedule(id, s);
}

void runJob(Lock& lk, const Job& job) {
    Kernel& k = kernelState();
    ThreadCtx& self = k.execCtx;
    acquireGlobal(lk, k.intLockState, self);
    // Checked once the lock is held: a removal or cancel made meanwhile still takes effect.
    bool due = true;
    if (job.source != 0) {
        auto it = k.sources.find(job.source);
        due = it != k.sources.end();
        if (due && !it->second.periodic) removeSourceLocked(it);
    }
    if (job.watchdog != nullptr) due = watchdogStillDue(job.watchdog, job.generation);
    if (!due) {
        releaseGlobal(k.intLockState, self, true);
        return;
    }
    setInInterrupt(true);
    lk.unlock();
    try {
        if (job.isr != nullptr) job.isr(job.isrArg);
        if (job.wdRoutine != nullptr) job.wdRoutine(job.wdArg);
    } catch (...) {
        std::fprintf(stderr, "kernel: exception escaped an interrupt routine\n");
    }
    lk.lock();
    setInInterrupt(false);
    // An interrupt lock level never outlives the routine that took it. A task that queued for the
    // lock meanwhile (a short section, such as cancelling a timer) gets it now and runs at once,
    // instead of waiting for the rest of the batch as the other wake-ups do.
    const bool handedOver = !k.intLockState.waiters.empty();
    releaseGlobal(k.intLockState, self, true);
    if (handedOver) signalHeldWakes();
}

// What may wait for the batch: periodic firings and timer steps. A timed wait ends at its tick, as
// the tick interrupt ends it on the target: held for the batch, a one-tick delay lasted up to two
// ticks. Time-outs lie on the system-clock grid, so they wake the host at most once a tick.
bool batchable(const Event& e) {
    if (e.kind != EventKind::Source) return false;
    const auto& sources = kernelState().sources;
    auto it = sources.find(e.source);
    return it != sources.end() && (it->second.periodic || it->second.batched);
}

// Real mode: every task blocked in the kernel (the executor being the one thing running) and a
// short wait for a one-shot event: the clock moves on to it (clock_skip.h).
bool skipTo(const WakePlan& wake, std::uint64_t now) {
    Kernel& k = kernelState();
    const bool onlyExecutor = k.runnable == 1 && k.execCtx.contributing;
    if (!wake.exact || !onlyExecutor || !k.skip.allows(wake.at - now)) return false;
    k.skip.skippedNs += wake.at - now;
    publishTimeBaseLocked();
    return true;
}

// The tasks the last batch woke are signalled first, with the kernel mutex free, so that none of
// them wakes only to wait for it; the executor then returns without waiting and looks at the queue
// again, since it changed meanwhile.
void waitForWork(Lock& lk, std::optional<WakePlan> realWake = std::nullopt) {
    Kernel& k = kernelState();
    if (hasMarkedWakes()) {
        lk.unlock();
        flushMarkedWakes();
        lk.lock();
        return;
    }
    k.execCtx.idle = true;
    recount(k.execCtx);
    flushMarkedWakes();
    // On its own wake-up word, as a task waits: a condition variable would take the mutex back
    // marked as contended, and every later release of it would cost a system call.
    WakeCell& cell = *k.execCtx.cell;
    const std::uint32_t seen = cell.word.load();
    if (realWake) {
        // Woken early (recount) once every task blocks, so the wait can still be skipped.
        k.execSleepsForSkippable = realWake->exact && k.skip.allows(realWake->at - nowNsLocked());
        k.execWakeAt = realWake->at;
        const auto until = k.epoch + std::chrono::nanoseconds(realWake->at - k.skip.skippedNs);
        lk.unlock();
        sleepUntilMarkedOr(cell, seen, until);
        lk.lock();
        k.execSleepsForSkippable = false;
    } else {
        k.execWakeAt = std::numeric_limits<std::uint64_t>::max();
        lk.unlock();
        sleepUntilMarked(cell, seen);
        lk.lock();
    }
    k.execWakeAt = 0;
    if (realWake) holdMarkedWakes();
    k.execCtx.idle = false;
    recount(k.execCtx);
}

// `generation` tells an executor left behind by a stuck shutdown that it has been replaced.
void executorMain(std::uint64_t generation) {
    // One-shot sources are due at their instant: the host's default timer slack (50 us) would make
    // each exact wake-up late by as much (a serial frame's end, timed on the Modbus timer).
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    pthread_setname_np(pthread_self(), "executor");  // told apart from the tasks when profiling
    Kernel& k = kernelState();
    setCurrentCtx(&k.execCtx);
    Lock lk(k.m);
    while (!k.stopExecutor && k.executorGeneration == generation) {
        if (!k.jobs.empty()) {
            const Job job = k.jobs.front();
            k.jobs.pop_front();
            runJob(lk, job);
            continue;
        }
        if (k.mode != ClockMode::Real) {
            waitForWork(lk);
            continue;
        }
        if (k.events.empty()) {
            waitForWork(lk);
            continue;
        }
        const std::uint64_t now = nowNsLocked();
        auto first = k.events.begin();
        if (first->first.first > now) {
            const WakePlan wake = planWake(
                k.events, [](const Event& e) { return !batchable(e); }, kBatchNs,
                [](std::uint64_t ns) { return nsAtTickLocked(ticksAtLocked(ns)); });
            if (wake.at > now && !skipTo(wake, now)) {
                waitForWork(lk, wake);
                continue;
            }
        }
        const Event e = first->second;
        unschedule(first);
        handleEvent(lk, e, now, true);
    }
    flushMarkedWakes();
    if (k.executorGeneration != generation) return;
    k.executorRunning = false;
    k.execCtx.idle = true;
    recount(k.execCtx);
    k.goneCv.notify_all();
}

}  // namespace

EventQueue::iterator schedule(std::uint64_t deadlineNs, const Event& e) {
    Kernel& k = kernelState();
    const EventKey key{deadlineNs, k.eventSeq++};
    EventQueue::iterator it;
    if (k.spareEvents.empty()) {
        it = k.events.emplace(key, e).first;
    } else {
        EventQueue::node_type node = std::move(k.spareEvents.back());
        k.spareEvents.pop_back();
        node.key() = key;
        node.mapped() = e;
        it = k.events.insert(std::move(node)).position;
    }
    // A waiting executor is woken only when its planned wake would be too late for this event. A
    // batchable event that comes due just ahead of the planned batch joins it: a task that waits
    // again right after its batch woke it would otherwise wake the executor to move its wake by a
    // fraction of a millisecond.
    const std::uint64_t latest = batchable(e) ? deadlineNs + kBatchNs + kBatchSlackNs : deadlineNs;
    if (k.mode == ClockMode::Real && latest < k.execWakeAt) wakeExecutor();
    return it;
}

void unschedule(EventQueue::iterator it) {
    Kernel& k = kernelState();
    k.spareEvents.push_back(k.events.extract(it));
}

std::map<SourceId, Source>::iterator addSourceLocked(SourceId id, Source&& s) {
    Kernel& k = kernelState();
    if (k.spareSources.empty()) return k.sources.emplace(id, std::move(s)).first;
    auto node = std::move(k.spareSources.back());
    k.spareSources.pop_back();
    node.key() = id;
    node.mapped() = std::move(s);
    return k.sources.insert(std::move(node)).position;
}

void removeSourceLocked(std::map<SourceId, Source>::iterator it) {
    Kernel& k = kernelState();
    if (it->second.event) unschedule(*it->second.event);
    k.spareSources.push_back(k.sources.extract(it));
}

void pushJob(Lock& lk, const Job& job) {
    Kernel& k = kernelState();
    ensureStarted(lk);
    k.jobs.push_back(job);
    // A running executor looks at its jobs before it waits again: only an idle one is woken (the
    // executor's own routines queue jobs at every firing).
    if (!k.execCtx.idle) return;
    k.execCtx.idle = false;
    recount(k.execCtx);
    wakeExecutor();
}

void wakeExecutor() { markWake(*kernelState().execCtx.cell); }

void dispatchJob(Lock& lk, const Job& job) {
    Kernel& k = kernelState();
    const bool executorFree = k.jobs.empty() && k.execCtx.idle && k.intLockState.owner == nullptr;
    if (k.mode != ClockMode::Manual || !executorFree) {
        pushJob(lk, job);
        return;
    }
    // Lockstep time: the advancing thread stands in for the idle executor, which saves two thread
    // switches per event. It runs the routine as the executor, so intContext() and intLock behave the same.
    ThreadCtx* caller = &currentCtx();
    setCurrentCtx(&k.execCtx);
    runJob(lk, job);
    setCurrentCtx(caller);
}

void handleEvent(Lock& lk, const Event& e, std::uint64_t now, bool realMode) {
    switch (e.kind) {
        case EventKind::WaiterTimeout:
            e.waiter->timeout.reset();
            wake(*e.waiter, WakeReason::Timeout);
            break;
        case EventKind::Source: dispatchSource(lk, e.source, now, realMode); break;
        case EventKind::Watchdog:
            if (auto job = watchdogFired(e.watchdog, e.generation)) dispatchJob(lk, *job);
            break;
    }
}

void startExecutor(Lock& /*lk*/) {
    Kernel& k = kernelState();
    k.stopExecutor = false;
    k.executorRunning = true;
    k.execCtx.counted = true;
    k.execCtx.idle = false;
    recount(k.execCtx);
    k.executor = std::thread(executorMain, ++k.executorGeneration);
}

void stopExecutor(std::chrono::milliseconds bound) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    if (!k.executor.joinable()) return;
    k.stopExecutor = true;
    wakeExecutor();
    signalMarkedWakes();
    const bool ended = k.goneCv.wait_for(lk, bound, [&] { return !k.executorRunning; });
    std::thread t = std::move(k.executor);
    lk.unlock();
    if (ended) {
        t.join();
    } else {
        std::fprintf(stderr, "kernel: interrupt executor did not stop (an interrupt routine is stuck)\n");
        t.detach();
    }
}

}  // namespace kernel::detail
