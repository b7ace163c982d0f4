// Cost of the FIFO mutex on the real clock: alone, and handed back and forth between two threads.
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
#include "kernel/clock.h"
#include "kernel/kernel.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

void BM_MutexTakeGiveUncontended(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Real);
    SEM_ID mutex = semMCreate(SEM_Q_FIFO);
    for (auto _ : state) {
        semTake(mutex, WAIT_FOREVER);
        semGive(mutex);
    }
    kernel::clockShutdown();
}
BENCHMARK(BM_MutexTakeGiveUncontended)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

struct PingPong {
    SEM_ID mutex;
    std::atomic<bool> stop{false};
};

void partner(std::intptr_t arg) {
    auto* p = reinterpret_cast<PingPong*>(arg);
    while (!p->stop.load()) {
        semTake(p->mutex, WAIT_FOREVER);
        semGive(p->mutex);
    }
}

// Every give finds the other side waiting, so each iteration is two hand-offs.
void BM_MutexHandOffWithOneWaiter(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Real);
    PingPong p;
    p.mutex = semMCreate(SEM_Q_FIFO);
    semTake(p.mutex, WAIT_FOREVER);
    taskSpawn("partner", 100, 0, 4096, partner, reinterpret_cast<std::intptr_t>(&p));
    semGive(p.mutex);
    for (auto _ : state) {
        semTake(p.mutex, WAIT_FOREVER);
        semGive(p.mutex);
    }
    p.stop = true;
    kernel::clockShutdown();
}
BENCHMARK(BM_MutexHandOffWithOneWaiter)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
