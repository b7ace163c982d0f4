// Throughput of reads and writes on the fixture class, and a sweep reading every parameter of all
// instances once (what one refresh of a fieldbus value cache costs at most). Run with
// --benchmark_repetitions=N --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>

#include "fixture_class.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "param/write.h"

namespace {

void BM_PA_Get_Value(benchmark::State& state) {
    const CISP c = fx::at(3, 0, fx::FLOAT);
    for (auto _ : state) benchmark::DoNotOptimize(PA_Get_Value(c));
}
BENCHMARK(BM_PA_Get_Value)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_pa_write_value(benchmark::State& state) {
    const CISP c = fx::at(3, 0, fx::FLOAT);
    ParamValue v;
    f32 x = 0;
    for (auto _ : state) {
        v.f32v = x;
        x = x > 900 ? 0 : x + 1;
        benchmark::DoNotOptimize(pa_write_value(v, PT_F32, c, WS_COMMS, 0, CONN_INTERNAL));
    }
}
BENCHMARK(BM_pa_write_value)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReadEveryParameterOfEveryInstance(benchmark::State& state) {
    std::size_t reads = 0;
    for (auto _ : state) {
        reads = 0;
        for (u16 node = 0; node < INSTANCE_COUNT; ++node) {
            const BlockKey key = inst_tab[node];
            const ClassInfo* info = class_info(block_key_class(key));
            for (u8 sub = 0; sub < info->subclass_count; ++sub) {
                for (u8 par = 0; par < info->subclasses[sub].count; ++par) {
                    benchmark::DoNotOptimize(
                        PA_Get_Value(make_cisp(block_key_class(key), block_key_instance(key), sub, par)));
                    ++reads;
                }
            }
        }
    }
    state.counters["parameters"] = static_cast<double>(reads);
}
BENCHMARK(BM_ReadEveryParameterOfEveryInstance)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
