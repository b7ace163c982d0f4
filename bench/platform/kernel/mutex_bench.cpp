// Cost of the kernel's FIFO mutex on the real clock, beside the host's own primitives measured in
// the same run: alone (against a std::mutex lock/unlock), and handed from one task to another
// (against a mutex + condition-variable ping-pong, which hands over twice per round).
#include "kernel/clock.h"
#include "kernel/kernel.h"

#include <benchmark/benchmark.h>

#include <atomic>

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

struct Contest {
    SEM_ID mutex = nullptr;
    std::atomic<bool> stop{false};
    int lastOwner = 0;  // changed only by the holder
    long handoffs = 0;
};

void takeTurn(Contest& c, int me) {
    semTake(c.mutex, WAIT_FOREVER);
    if (c.lastOwner != me) {
        ++c.handoffs;
        c.lastOwner = me;
    }
    semGive(c.mutex);
}

void contender(std::intptr_t arg) {
    auto* c = reinterpret_cast<Contest*>(arg);
    while (!c->stop.load(std::memory_order_relaxed)) takeTurn(*c, 2);
}

// Both sides take and give as fast as they can; only the rounds in which ownership really passed
// to the other side count as hand-offs, and the time is reported per hand-off.
void BM_MutexHandOff(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Real);
    Contest c;
    c.mutex = semMCreate(SEM_Q_FIFO);
    taskSpawn("contender", 100, 0, 4096, contender, reinterpret_cast<std::intptr_t>(&c));
    for (auto _ : state) takeTurn(c, 1);
    c.stop = true;
    kernel::clockShutdown();
    const auto handoffs = static_cast<double>(c.handoffs);
    state.counters["handoffs"] = benchmark::Counter(handoffs);
    state.counters["ns_per_handoff"] =
        benchmark::Counter(handoffs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel("vs:BM_CondVarPingPong metric:ns_per_handoff");
}
BENCHMARK(BM_MutexHandOff)->UseRealTime();

}  // namespace
