// The interrupt executor: one thread that runs interrupt routines (source firings, watchdog timers,
// raised interrupts) under the interrupt lock. In real mode it also follows the deadline queue on the
// host's monotonic clock; in manual mode clockAdvance walks the queue and hands it the routines.
#include "kernel_state.h"
#include "source_schedule.h"
#include "watchdog_access.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace kernel::detail {

namespace {

FiringGrid gridOf(const Source& s) { return FiringGrid{s.startNs, s.periodNum, s.periodDen}; }

void reschedule(SourceId id, Source& s) { s.event = schedule(gridOf(s).deadline(s.nextIndex), sourceEvent(id, s)); }

void dispatchSource(Lock& lk, SourceId id, std::uint64_t now, bool lapses) {
    Kernel& k = kernelState();
    auto it = k.sources.find(id);
    if (it == k.sources.end()) return;
    Source& s = it->second;
    s.event.reset();
    Job job{s.routine, s.arg};
    job.source = id;
    if (!s.periodic) {
        // A timer step owed: its lapse takes the routine's place, and the timer re-arms from now.
        if (lapses && s.batched && s.lapse != nullptr && owedAt(s.startNs, now)) {
            job.isr = nullptr;
            job.lapse = s.lapse;
            job.lapseValue = now;
        }
        dispatchJob(lk, job);
        return;
    }
    // Manual time handles every firing as its own event, unless it models a stall.
    const FiringRun plan = lapses ? planFirings(gridOf(s), s.nextIndex, now) : FiringRun{1, s.nextIndex + 1};
    s.nextIndex = plan.nextIndex;
    if (plan.lapsed != 0 && s.lapse != nullptr) {
        // The lapse and the firing after it, in one turn of the interrupt lock.
        Job first = job;
        first.lapse = s.lapse;
        first.lapseValue = plan.lapsed;
        dispatchJob(lk, first);
    } else {
        dispatchJob(lk, job);
    }
    for (std::uint64_t i = 1; i < plan.runs; ++i) dispatchJob(lk, job);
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
        if (job.lapse != nullptr) job.lapse(job.isrArg, job.lapseValue);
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
bool batchable(const Event& e) { return e.kind == EventKind::Source && e.batched; }

// A time-out its own thread wakes for; one armed before the clock last skipped is woken for on time
// by the executor instead, since the thread's host deadline no longer matches the clock.
bool selfServed(const Event& e) {
    return e.kind == EventKind::WaiterTimeout && e.waiter->selfServed &&
           e.waiter->skippedAtArm == kernelState().skip.skippedNs;
}

// Whether another self-served time-out has this deadline.
bool selfServedAt(std::uint64_t deadlineNs) {
    Kernel& k = kernelState();
    for (auto it = k.events.lower_bound(EventKey{deadlineNs, 0}); it != k.events.end() && it->first.first == deadlineNs;
         ++it) {
        if (selfServed(it->second)) return true;
    }
    return false;
}

// The first event due at `now`.
std::optional<EventQueue::iterator> nextDueEvent(std::uint64_t now) {
    Kernel& k = kernelState();
    if (k.events.empty() || k.events.begin()->first.first > now) return std::nullopt;
    return k.events.begin();
}

WakeNeed needOf(const Event& e) {
    if (selfServed(e)) return WakeNeed::SelfServed;
    if (e.kind == EventKind::Watchdog) return WakeNeed::OnTick;
    return batchable(e) ? WakeNeed::Batch : WakeNeed::Exact;
}

std::optional<WakePlan> planExecutorWake() {
    const Kernel& k = kernelState();
    if (k.events.empty()) return std::nullopt;
    return planWake(
        k.events, [](std::uint64_t, const Event& e) { return needOf(e); }, kBatchNs,
        [](std::uint64_t ns) { return nsAtTickLocked(ticksAtLocked(ns)); });
}

// The waiting executor's timer follows its plan; nothing armed when it has none.
void setExecutorWake(const std::optional<WakePlan>& wake) {
    Kernel& k = kernelState();
    if (!wake) {
        k.execWakesOnceTasksBlock = false;
        if (k.execWakeAt != std::numeric_limits<std::uint64_t>::max()) k.execTimer.disarm();
        k.execWakeAt = std::numeric_limits<std::uint64_t>::max();
        return;
    }
    // Woken early (recount) once every task blocks, so the wait for a one-shot can still be skipped.
    const std::uint64_t now = nowNsLocked();
    k.execWakesOnceTasksBlock = wake->exact && wake->at > now && k.skip.allows(wake->at - now);
    if (k.execWakeAt != wake->at) k.execTimer.armAt(hostTimeAtLocked(wake->at));
    k.execWakeAt = wake->at;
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
// again, since it changed meanwhile. On the real clock it sleeps on its timer, which other threads
// move (replanExecutor) rather than wake it only to plan again.
void waitForWork(Lock& lk, const std::optional<WakePlan>& realWake = std::nullopt) {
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
    const bool real = k.mode == ClockMode::Real;
    if (real) {
        setExecutorWake(realWake);
        lk.unlock();
        sleepUntilMarkedOrTimer(cell, seen, k.execTimer.fd());
        lk.lock();
        k.execWakesOnceTasksBlock = false;
        holdMarkedWakes();
    } else {
        k.execWakeAt = std::numeric_limits<std::uint64_t>::max();
        lk.unlock();
        sleepUntilMarked(cell, seen);
        lk.lock();
    }
    k.execWakeAt = 0;
    k.execCtx.idle = false;
    recount(k.execCtx);
}

void runFirstJob(Lock& lk) {
    Kernel& k = kernelState();
    const Job job = k.jobs.front();
    k.jobs.pop_front();
    runJob(lk, job);
}

// An event of the queue, due at `now`, on the real clock.
void handleDueEvent(Lock& lk, EventQueue::iterator due, std::uint64_t now) {
    const Event e = due->second;
    unschedule(due);
    handleEvent(lk, e, now, true);
}

// Everything due now, run by a thread standing in for the executor: up to the first interrupt
// routine that would have to wait for the interrupt lock, which the executor is left to run.
void runDueWork(Lock& lk) {
    Kernel& k = kernelState();
    while (k.intLockState.owner == nullptr && !k.stopExecutor && !k.shuttingDown) {
        if (!k.jobs.empty()) {
            runFirstJob(lk);
            continue;
        }
        const std::uint64_t now = nowNsLocked();
        const std::optional<EventQueue::iterator> due = nextDueEvent(now);
        if (!due) return;
        handleDueEvent(lk, *due, now);
    }
}

// The executor's timer after a change of the queue, while it waits: at once when it is due.
void replanExecutor() {
    Kernel& k = kernelState();
    if (k.mode != ClockMode::Real || k.standIn || k.execWakeAt == 0 || !k.executorRunning) return;
    const std::optional<WakePlan> wake = planExecutorWake();
    if (wake && wake->at <= nowNsLocked()) {
        wakeExecutor();
        return;
    }
    setExecutorWake(wake);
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
        if (k.standIn) {
            waitForWork(lk);
            continue;
        }
        if (!k.jobs.empty()) {
            runFirstJob(lk);
            continue;
        }
        if (k.mode != ClockMode::Real || k.events.empty()) {
            waitForWork(lk);
            continue;
        }
        const std::uint64_t now = nowNsLocked();
        if (const std::optional<EventQueue::iterator> due = nextDueEvent(now)) {
            handleDueEvent(lk, *due, now);
            continue;
        }
        const std::optional<WakePlan> wake = planExecutorWake();
        if (!wake || (wake->at > now && !skipTo(*wake, now))) waitForWork(lk, wake);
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
    // A waiting executor's plan changes only when its planned wake would be too late for this
    // event, or when a self-served time-out may now stand in for it. A batchable event that comes
    // due just ahead of the planned batch joins it: a task that waits again right after its batch
    // woke it would otherwise move the executor's wake by a fraction of a millisecond.
    if (k.mode == ClockMode::Real && k.execWakeAt != 0) {
        // A self-served time-out can only put the wake off: nothing to do when none is planned.
        const bool planned = k.execWakeAt != std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t latest = batchable(e) ? deadlineNs + kBatchNs + kBatchSlackNs : deadlineNs;
        if (selfServed(e) ? planned && deadlineNs <= k.execWakeAt : latest < k.execWakeAt) replanExecutor();
    }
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
    if (k.standIn) return;  // the thread standing in runs it before it ends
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
    if (k.standIn && &currentCtx() == &k.execCtx) {
        // Standing in: at once, unless a routine queued before it or the interrupt lock is held.
        if (k.jobs.empty() && k.intLockState.owner == nullptr) {
            runJob(lk, job);
        } else {
            k.jobs.push_back(job);
        }
        return;
    }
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

void handleEvent(Lock& lk, const Event& e, std::uint64_t now, bool lapses) {
    switch (e.kind) {
        case EventKind::WaiterTimeout:
            e.waiter->timeout.reset();
            wake(*e.waiter, WakeReason::Timeout);
            break;
        case EventKind::Source: dispatchSource(lk, e.source, now, lapses); break;
        case EventKind::Watchdog:
            if (auto job = watchdogFired(e.watchdog, e.generation)) dispatchJob(lk, *job);
            break;
    }
}

void scheduleTimeout(Waiter& w, std::uint64_t deadlineNs) {
    Kernel& k = kernelState();
    w.selfServed = k.mode == ClockMode::Real;
    w.skippedAtArm = k.skip.skippedNs;
    w.lagNs = w.selfServed && selfServedAt(deadlineNs) ? kSelfServedLagNs : 0;
    w.timeout = schedule(deadlineNs, Event{EventKind::WaiterTimeout, &w});
}

Event sourceEvent(SourceId id, const Source& s) {
    Event e{EventKind::Source, nullptr, id};
    e.batched = s.periodic || s.batched;
    return e;
}

void selfServedTimeoutRemoved(std::uint64_t deadlineNs) {
    if (deadlineNs < kernelState().execWakeAt) replanExecutor();
}

void standInForExecutor(Lock& lk, Waiter& w) {
    Kernel& k = kernelState();
    // What is running the interrupt work already ends this time-out too: a thread standing in
    // (between two routines) or the executor.
    if (k.standIn || !k.execCtx.idle) {
        w.selfServed = false;
        return;
    }
    const bool free =
        k.mode == ClockMode::Real && k.executorRunning && !k.stopExecutor && !k.shuttingDown && k.jobs.empty();
    if (free) {
        k.standIn = true;
        ThreadCtx* caller = &currentCtx();
        // The routines' error numbers are not the waiting task's.
        const int callerErrno = currentErrno();
        setCurrentCtx(&k.execCtx);
        // As the executor does for a batch: the tasks it wakes are signalled once it is done.
        holdMarkedWakes();
        runDueWork(lk);
        stopHoldingMarkedWakes();
        setCurrentCtx(caller);
        setErrno(callerErrno);
        k.standIn = false;
    }
    if (!w.pending) {
        if (k.jobs.empty()) {
            replanExecutor();
        } else {
            wakeExecutor();
        }
        return;
    }
    // The executor ends the time-out: woken now.
    w.selfServed = false;
    wakeExecutor();
}

std::chrono::steady_clock::time_point hostTimeAtLocked(std::uint64_t ns) {
    const Kernel& k = kernelState();
    const std::uint64_t hostNs = ns > k.skip.skippedNs ? ns - k.skip.skippedNs : 0;
    return k.epoch + std::chrono::nanoseconds(hostNs);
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
