// One ordinary engine cycle over the whole execution list with all 1000 wires in use: wire copies,
// execute calls and the semaphore hand-off after every instance. The budget is one 125 ms I/O
// cycle; the target is under 1% of it.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "kernel/clock.h"
#include "model/registry.h"
#include "param/rules.h"
#include "wire_fixture.h"
#include "wiring/exec_order.h"
#include "wiring/wire_table.h"
#include "wiring/wiring.h"

namespace {

constexpr u8 kParams[] = {fixture::BYTE, fixture::SHORT, fixture::FLOAT_S, fixture::LONG};

void load_full_table() {
    u16 slot = 0;
    for (u8 i = 0; i < 250; ++i) {
        for (u8 p : kParams) {
            // each instance is fed by the one before it: a chain through every fixture instance
            const u8 from = static_cast<u8>(i == 0 ? 249 : i - 1);
            write_wire_slot(slot++, fixture::param(from, fixture::OUT), fixture::param(i, p), 0);
        }
    }
    exe_set_wiring_state(WIRING_VALID);
    exe_validate_and_rebuild();
}

void BM_EngineCycle(benchmark::State& state) {
    kernel::clockStart(kernel::ClockMode::Manual);
    g_ParameterDBSem = nullptr;
    create_ParameterDBSem();
    exe_engine_reset();
    fixture::reset();
    load_full_table();
    if (exe_wiring_state() != WIRING_VALID || !exe_wires_used_up()) {
        state.SkipWithError("the wire table did not validate");
        kernel::clockShutdown();
        return;
    }
    const auto instances = static_cast<double>(exe_execution_list().size());
    get_ParameterDBSem();
    for (auto _ : state) exe_run_fblocks();
    release_ParameterDBSem();
    state.counters["instances"] = instances;
    state.counters["per_instance"] =
        benchmark::Counter(instances, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // percent of the 125 ms cycle one engine cycle takes
    state.counters["budget_pct"] =
        benchmark::Counter(0.125 / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    kernel::clockShutdown();
}

}  // namespace

BENCHMARK(BM_EngineCycle)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
