// Cost of the kernel's FIFO mutex on the real clock, beside the host's own primitives measured in
// the same run: alone (against a std::mutex lock/unlock), and handed from one task to another
// in strict turns (against a mutex + condition-variable ping-pong; both hand over twice per round).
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

// Two tasks take turns through the mutex: each round the turn passes to the other side and back,
// so every round is exactly two real hand-offs. A side that gets the mutex out of turn (the other
// had not queued yet) gives it back and queues again; that only costs time, which is counted.
struct Turns {
    SEM_ID mutex = nullptr;
    std::atomic<bool> stop{false};
    int turn = 1;  // changed only by the holder
};

void takeTurnOf(Turns& t, int me, int other) {
    for (;;) {
        semTake(t.mutex, WAIT_FOREVER);
        if (t.turn == me || t.stop.load(std::memory_order_relaxed)) break;
        semGive(t.mutex);
    }
    t.turn = other;
    semGive(t.mutex);
}

void partner(std::intptr_t arg) {
    auto* t = reinterpret_cast<Turns*>(arg);
    while (!t->stop.load(std::memory_order_relaxed)) takeTurnOf(*t, 2, 1);
}

void BM_MutexHandOff(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Real);
    Turns t;
    t.mutex = semMCreate(SEM_Q_FIFO);
    taskSpawn("partner", 100, 0, 4096, partner, reinterpret_cast<std::intptr_t>(&t));
    for (auto _ : state) takeTurnOf(t, 1, 2);
    t.stop = true;
    kernel::clockShutdown();
    const double handoffs = 2.0 * static_cast<double>(state.iterations());
    state.counters["ns_per_handoff"] =
        benchmark::Counter(handoffs * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel("vs:BM_CondVarPingPong metric:ns_per_handoff");
}
BENCHMARK(BM_MutexHandOff)->UseRealTime();

}  // namespace
