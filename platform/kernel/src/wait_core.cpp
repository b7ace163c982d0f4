// Per-thread context, runnable accounting, and the one blocking/waking path every primitive uses.
#include "kernel_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kernel::detail {

std::uint32_t newThreadNumber() {
    // Numbers fit the 31 bits a mutex keeps for its owner; after 2^31 threads they start again.
    static std::atomic<std::uint32_t> last{0};
    const std::uint32_t n = (last.fetch_add(1, std::memory_order_relaxed) + 1) & 0x7FFFFFFFu;
    return n == 0 ? 1 : n;
}

Kernel& kernelState() {
    // Never destroyed: detached task threads may still finish after main returns.
    static Kernel* k = [] {
        auto* state = new Kernel;
        state->nextFirstTick = firstTickFromEnvironment();
        // The executor sleeps on its timer as well as its word: both are descriptors.
        if (!attachEventDescriptor(*state->execCtx.cell) || state->execTimer.fd() < 0) {
            std::perror("kernel: the interrupt executor's descriptors");
            std::abort();
        }
        return state;
    }();
    return *k;
}

namespace {
// The context of a thread that is not a kernel task. When the thread ends, what it still holds is
// released, so no lock or mutex stays with a thread that is gone.
struct ForeignThreadCtx {
    ThreadCtx ctx;
    ~ForeignThreadCtx() {
        Kernel& k = kernelState();
        Lock lk(k.m);
        releaseGlobal(k.taskLockState, ctx, true);
        releaseGlobal(k.intLockState, ctx, true);
        releaseOwnedMutexes(ctx);
    }
};
}  // namespace

ThreadCtx& foreignThreadCtx() {
    thread_local ForeignThreadCtx own;
    thread_state::ctx = &own.ctx;
    return own.ctx;
}

void unwindIfDeleted(ThreadCtx& self) {
    if (unwindDue(self)) unwindNow(self);
}

void unwindNow(ThreadCtx& self) {
    self.unwinding = true;
    throw TaskUnwind{};
}

void WaitQueue::push_back(Waiter* w) {
    w->prev = tail_;
    w->next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = w;
    } else {
        head_ = w;
    }
    tail_ = w;
}

void WaitQueue::remove(Waiter* w) {
    if (w->prev != nullptr) {
        w->prev->next = w->next;
    } else {
        head_ = w->next;
    }
    if (w->next != nullptr) {
        w->next->prev = w->prev;
    } else {
        tail_ = w->prev;
    }
    w->prev = w->next = nullptr;
}

void recount(ThreadCtx& ctx) {
    Kernel& k = kernelState();
    const bool outsideWait = ctx.regionDepth > 0 && !ctx.regionWoken;
    const bool want = ctx.counted && !ctx.ended && ctx.waiting == nullptr && !outsideWait && !ctx.idle;
    if (want == ctx.contributing) return;
    ctx.contributing = want;
    k.runnable += want ? 1 : -1;
    if (k.runnable != 0) return;
    k.settleCv.notify_all();
    if (k.execWakesOnceTasksBlock) wakeExecutor();
}

void markRegionWoken(ThreadCtx& ctx) {
    if (kernelState().mode != ClockMode::Manual || ctx.regionDepth == 0) return;
    ctx.regionWoken = true;
    recount(ctx);
}

WakeReason blockRaw(Lock& lk, Waiter& w, WaitQueue* queue, std::optional<std::uint64_t> deadlineNs) {
    ThreadCtx& self = *w.ctx;
    // A delete that came after the caller's unlocked check found nothing waiting to wake.
    if (w.interruptible && unwindDue(self)) {
        w.reason = WakeReason::TaskDeleted;
        w.pending = false;
        return w.reason;
    }
    if (queue != nullptr) {
        queue->push_back(&w);
        w.queue = queue;
    }
    if (deadlineNs) scheduleTimeout(w, *deadlineNs);
    self.waiting = &w;
    ++self.waitsBegun;
    recount(self);
    while (w.pending) {
        const std::uint32_t seen = self.cell->word.load();
        const bool timed = w.selfServed;
        const auto until = timed ? hostTimeAtLocked(*deadlineNs + w.lagNs) : std::chrono::steady_clock::time_point{};
        lk.unlock();
        flushMarkedWakes();
        bool marked = true;
        if (timed) {
            marked = sleepUntilMarkedOr(*self.cell, seen, until);
        } else {
            sleepUntilMarked(*self.cell, seen);
        }
        lk.lock();
        if (!marked && w.pending && w.selfServed && nowNsLocked() >= *deadlineNs) standInForExecutor(lk, w);
    }
    return w.reason;
}

namespace {
int takeOff(GlobalLock& g, ThreadCtx& self) {
    if (g.owner != &self) return 0;
    const int depth = g.depth;
    releaseGlobal(g, self, true);
    return depth;
}

void restore(Lock& lk, GlobalLock& g, ThreadCtx& self, int depth) {
    if (depth == 0) return;
    acquireGlobal(lk, g, self);
    g.depth = depth;
}

// Interrupt routines run holding the interrupt lock: passing through it waits for the one running.
void awaitInterruptExit(Lock& lk, GlobalLock& g, ThreadCtx& self) {
    if (g.owner == nullptr || g.owner == &self) return;
    acquireGlobal(lk, g, self);
    releaseGlobal(g, self, false);
}
}  // namespace

WakeReason blockOn(Lock& lk, Waiter& w, WaitQueue* queue, std::optional<std::uint64_t> deadlineNs) {
    // A task that pends gives up its preemption and interrupt locks and gets them back on resuming.
    Kernel& k = kernelState();
    ThreadCtx& self = *w.ctx;
    const int taskDepth = takeOff(k.taskLockState, self);
    const int intDepth = takeOff(k.intLockState, self);
    const WakeReason reason = blockRaw(lk, w, queue, deadlineNs);
    if (reason != WakeReason::TaskDeleted) {
        restore(lk, k.taskLockState, self, taskDepth);
        restore(lk, k.intLockState, self, intDepth);
        if (w.byInterrupt) awaitInterruptExit(lk, k.intLockState, self);
    }
    return reason;
}

namespace {
// Takes the waiter off its queue and its time-out off the schedule.
void detachWaiter(Waiter& w) {
    if (w.queue != nullptr) {
        w.queue->remove(&w);
        w.queue = nullptr;
    }
    if (w.timeout) {
        const std::uint64_t deadlineNs = (*w.timeout)->first.first;
        unschedule(*w.timeout);
        w.timeout.reset();
        if (w.selfServed) selfServedTimeoutRemoved(deadlineNs);
    }
}
}  // namespace

void holdInWait(ThreadCtx& ctx) {
    Waiter& w = *ctx.waiting;
    detachWaiter(w);
    w.selfServed = false;  // it stands in for the executor no more: it sleeps until marked, and stays pending
}

void wake(Waiter& w, WakeReason reason) {
    detachWaiter(w);
    w.reason = reason;
    w.pending = false;
    w.byInterrupt = inInterrupt();
    ThreadCtx& ctx = *w.ctx;
    ctx.waiting = nullptr;
    recount(ctx);
    markWake(*ctx.cell);
}

void requestDelete(ThreadCtx& ctx) {
    ctx.deleteRequested = true;
    if (ctx.deleteSafeDepth.load() > 0) return;  // it ends at its first blocking call once unsafe
    if (ctx.waiting != nullptr && ctx.waiting->interruptible) wake(*ctx.waiting, WakeReason::TaskDeleted);
    if (ctx.regionWake == nullptr) return;
    markRegionWoken(ctx);
    ctx.regionWake(ctx.regionWakeArg);
}

STATUS finishWait(ThreadCtx& self, WakeReason reason) {
    switch (reason) {
        case WakeReason::Granted:
        case WakeReason::Flushed: return OK;
        case WakeReason::Timeout: setErrno(S_objLib_OBJ_TIMEOUT); return ERROR;
        case WakeReason::ObjectDeleted: setErrno(S_objLib_OBJ_DELETED); return ERROR;
        case WakeReason::TaskDeleted: unwindNow(self);
    }
    return ERROR;
}

void acquireGlobal(Lock& lk, GlobalLock& g, ThreadCtx& self) {
    if (g.owner == nullptr || g.owner == &self) {
        g.owner = &self;
        ++g.depth;
        return;
    }
    Waiter w(&self);
    w.interruptible = false;
    blockRaw(lk, w, &g.waiters, std::nullopt);  // the releaser made us owner at depth 1
}

void releaseGlobal(GlobalLock& g, ThreadCtx& self, bool all) {
    if (g.owner != &self) return;
    g.depth = all ? 0 : g.depth - 1;
    if (g.depth > 0) return;
    g.owner = nullptr;
    if (g.waiters.empty()) return;
    Waiter* next = g.waiters.front();
    g.owner = next->ctx;
    g.depth = 1;
    wake(*next, WakeReason::Granted);
}

}  // namespace kernel::detail

using namespace kernel::detail;

int errnoGet() { return currentErrno(); }
void errnoSet(int value) { setErrno(value); }
