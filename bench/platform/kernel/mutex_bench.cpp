// Cost of the kernel's FIFO mutex on the real clock, beside the host's own primitives measured in
// the same run: alone (against a std::mutex lock/unlock), and handed from one task to another
// whenever the other wants it (against a mutex + condition-variable ping-pong, per hand-off).
#include "kernel/clock.h"
#include "kernel/kernel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/baselines.h"

namespace {

BENCHMARK(benchbase::stdMutexLockUnlock)->Name("BM_StdMutexLockUnlock");

void BM_MutexTakeGiveUncontended(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Real);
    SEM_ID mutex = semMCreate(SEM_Q_FIFO);
    for (auto _ : state) {
        semTake(mutex, WAIT_FOREVER);
        semGive(mutex);
        benchmark::ClobberMemory();
    }
    kernel::clockShutdown();
    state.SetLabel("vs:BM_StdMutexLockUnlock max:1.5");
}
BENCHMARK(BM_MutexTakeGiveUncontended);

BENCHMARK(benchbase::condVarPingPong)->Name("BM_CondVarPingPong")->UseRealTime();

// Two tasks hand the mutex to each other: each says it wants the mutex before taking it, and the
// holder gives only once the other wants it, so nearly every give finds the other queued and hands
// the mutex straight to it (arrival order). No side takes the mutex only to give it back (two
// threads cycling the fast paths against each other measure their race, not the hand-off). Only a
// take that follows the other side's hold is counted; a side that gets the mutex back first (the
// other wanted it but had not queued yet) costs time but counts nothing.
struct Contenders {
    SEM_ID mutex = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> wants[2] = {false, false};
    int lastHolder = -1;     // changed only by the holder
    long long handOffs = 0;  // idem
};

void holdOnce(Contenders& c, int me) {
    const int other = 1 - me;
    c.wants[me].store(true);
    semTake(c.mutex, WAIT_FOREVER);
    c.wants[me].store(false);
    if (c.lastHolder != me) {
        if (c.lastHolder >= 0) ++c.handOffs;
        c.lastHolder = me;
    }
    while (!c.wants[other].load() && !c.stop.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
    }
    semGive(c.mutex);
}

void partner(std::intptr_t arg) {
    auto* c = reinterpret_cast<Contenders*>(arg);
    while (!c->stop.load(std::memory_order_relaxed)) holdOnce(*c, 1);
}

void BM_MutexHandOff(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Real);
    Contenders c;
    c.mutex = semMCreate(SEM_Q_FIFO);
    taskSpawn("partner", 100, 0, 4096, partner, reinterpret_cast<std::intptr_t>(&c));
    for (auto _ : state) holdOnce(c, 0);
    c.stop = true;
    kernel::clockShutdown();
    // Read once the partner has ended. A run too short for one hand-off is charged as one, which
    // only overstates the cost.
    const double handOffs = static_cast<double>(std::max(c.handOffs, 1LL));
    state.counters["ns_per_handoff"] =
        benchmark::Counter(handOffs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["handoffs_per_iteration"] = handOffs / static_cast<double>(state.iterations());
    state.SetLabel("vs:BM_CondVarPingPong metric:ns_per_handoff");
}
BENCHMARK(BM_MutexHandOff)->UseRealTime();

}  // namespace
