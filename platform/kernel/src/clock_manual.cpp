// Manual (lockstep) time: nothing moves until advanced; each event is followed by a settle, which
// returns once every task is blocked on a kernel primitive, inside a BlockingRegion, or ended.
#include "kernel_state.h"

#include <cstdio>

namespace kernel::detail {

namespace {

void reportUnsettled() {
    Kernel& k = kernelState();
    for (const auto& [id, task] : k.tasks) {
        if (task->ctx.contributing) std::fprintf(stderr, "kernel: task %s (id %d) did not block\n", task->name, id);
    }
    if (k.execCtx.contributing) std::fprintf(stderr, "kernel: an interrupt routine did not return\n");
}

bool callerIsTask() {
    if (currentCtx().task == nullptr && !inInterrupt()) return false;
    std::fprintf(stderr, "kernel: the clock can only be advanced or settled from outside the tasks\n");
    return true;
}

// Moves the clock to `target`, handling every event due on the way at its own time; or, for a
// stall, jumps there first and handles them all at `target`, as the real clock does after one.
bool advanceTo(Lock& lk, std::uint64_t target, bool stall = false) {
    Kernel& k = kernelState();
    if (k.mode != ClockMode::Manual) {
        std::fprintf(stderr, "kernel: clockAdvance needs the manual clock\n");
        return false;
    }
    if (!settleLocked(lk)) return false;
    if (stall) k.manualNow = std::max(k.manualNow, target);
    while (!k.events.empty() && k.events.begin()->first.first <= target) {
        auto first = k.events.begin();
        const Event e = first->second;
        k.manualNow = std::max(k.manualNow, first->first.first);
        unschedule(first);
        handleEvent(lk, e, k.manualNow, stall);
        if (!settleLocked(lk)) return false;
    }
    k.manualNow = std::max(k.manualNow, target);
    return true;
}

}  // namespace

bool settleLocked(Lock& lk) {
    Kernel& k = kernelState();
    const auto guardEnd = std::chrono::steady_clock::now() + k.settleGuard;
    for (;;) {
        while (!k.raised.empty()) {
            const Job job = k.raised.front();
            k.raised.pop_front();
            dispatchJob(lk, job);
        }
        signalMarkedWakes();
        const bool settled = k.settleCv.wait_until(lk, guardEnd, [&] { return k.runnable == 0 || !k.raised.empty(); });
        if (!settled) {
            reportUnsettled();
            return false;
        }
        if (k.raised.empty()) return true;
    }
}

}  // namespace kernel::detail

namespace kernel {

using namespace detail;

bool clockAdvance(std::uint64_t ns) {
    if (callerIsTask()) return false;
    Kernel& k = kernelState();
    std::lock_guard control(k.control);
    Lock lk(k.m);
    ensureStarted(lk);
    return advanceTo(lk, k.manualNow + ns);
}

bool clockStall(std::uint64_t ns) {
    if (callerIsTask()) return false;
    Kernel& k = kernelState();
    std::lock_guard control(k.control);
    Lock lk(k.m);
    ensureStarted(lk);
    return advanceTo(lk, k.manualNow + ns, true);
}

bool clockAdvanceTicks1024(std::uint64_t n) {
    if (callerIsTask()) return false;
    Kernel& k = kernelState();
    std::lock_guard control(k.control);
    Lock lk(k.m);
    ensureStarted(lk);
    // Periods of 976562.5 ns: carry the remainder so that n calls of 1 equal one call of n.
    const auto total = static_cast<unsigned __int128>(n) * 1000000000ULL + k.ticks1024Remainder;
    const auto step = static_cast<std::uint64_t>(total / boardTickRate());
    k.ticks1024Remainder = static_cast<std::uint64_t>(total % boardTickRate());
    return advanceTo(lk, k.manualNow + step);
}

bool clockAdvanceSysTicks(std::uint64_t n) {
    if (callerIsTask()) return false;
    Kernel& k = kernelState();
    std::lock_guard control(k.control);
    Lock lk(k.m);
    ensureStarted(lk);
    // To the n-th system tick boundary from now, where a delay of n ticks started now ends.
    return advanceTo(lk, nsAtTickLocked(ticksAtLocked(k.manualNow) + n));
}

bool clockSettle() {
    if (callerIsTask()) return false;
    Kernel& k = kernelState();
    std::lock_guard control(k.control);
    Lock lk(k.m);
    ensureStarted(lk);
    return settleLocked(lk);
}

void clockSetSettleGuard(std::uint32_t ms) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    k.settleGuard = std::chrono::milliseconds(ms);
}

BlockingRegion::BlockingRegion(WakeRoutine wake, void* arg) {
    Lock lk(kernelState().m);
    ThreadCtx& self = currentCtx();
    outerWake_ = self.regionWake;
    outerArg_ = self.regionWakeArg;
    if (wake != nullptr) {
        unwindIfDeleted(self);  // a delete already asked for ends the task here
        self.regionWake = wake;
        self.regionWakeArg = arg;
    }
    ++self.regionDepth;
    self.regionWoken = false;
    recount(self);
}

BlockingRegion::~BlockingRegion() {
    Lock lk(kernelState().m);
    ThreadCtx& self = currentCtx();
    self.regionWake = outerWake_;
    self.regionWakeArg = outerArg_;
    --self.regionDepth;
    self.regionWoken = false;
    recount(self);
}

void BlockingRegion::announceWake(void* arg) {
    Kernel& k = kernelState();
    if (!k.manualMode.load(std::memory_order_relaxed)) return;
    Lock lk(k.m);
    for (auto& [id, task] : k.tasks) {
        ThreadCtx& ctx = task->ctx;
        if (ctx.regionWake != nullptr && ctx.regionWakeArg == arg) markRegionWoken(ctx);
    }
}

}  // namespace kernel
