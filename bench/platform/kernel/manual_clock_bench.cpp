// Cost of lockstep time: one second of manual time with a 1024 Hz source (1024 events, each settled).
#include "kernel/clock.h"
#include "kernel/kernel.h"

#include <benchmark/benchmark.h>

#include <atomic>

namespace {

void countFiring(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1, std::memory_order_relaxed); }

void BM_ManualSecondWith1024HzSource(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Manual);
    std::atomic<int> firings{0};
    kernel::sourceAddPeriodic("tick", 1000000000ULL, 1024, countFiring, &firings);
    for (auto _ : state) kernel::clockAdvance(1000000000ULL);
    kernel::clockShutdown();
}
BENCHMARK(BM_ManualSecondWith1024HzSource)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
