// The parameter path: a read of a float parameter (of the wire fixture class) beside a plain array
// index of the same value (the goal's baseline) and beside one address resolution, a write beside
// one resolution, a sweep reading every parameter of all instances
// once (what one refresh of a fieldbus value cache costs at most), and finding the last instance.
#include <benchmark/benchmark.h>

#include "model/instances.h"
#include "model/registry.h"
#include "model/resolve.h"
#include "param/param_access.h"
#include "param/rules.h"
#include "param/write.h"
#include "testsupport/wire_fixture.h"

namespace {

// Calls fn(cisp) for every parameter of every instance until it answers true; the CISP or CISP_NONE.
template <typename Fn>
CISP find_parameter(Fn fn) {
    for (u16 node = 0; node < INSTANCE_COUNT; ++node) {
        const BlockKey key = inst_tab[node];
        const ClassInfo* info = class_info(block_key_class(key));
        for (u8 sub = 0; info != nullptr && sub < info->subclass_count; ++sub) {
            for (u8 par = 0; par < info->subclasses[sub].count; ++par) {
                const CISP c = make_cisp(block_key_class(key), block_key_instance(key), sub, par);
                if (fn(c)) return c;
            }
        }
    }
    return CISP_NONE;
}

const CISP kFloat = fixture::param(3, fixture::FLOAT);

// What a read costs at the least: the value at a run-time index of a plain array.
void BM_PlainArrayIndex(benchmark::State& state) {
    static f32 values[256];
    values[3] = 1.5f;
    std::size_t index = 3;
    benchmark::DoNotOptimize(index);
    for (auto _ : state) {
        benchmark::DoNotOptimize(index);
        benchmark::DoNotOptimize(values[index]);
    }
}
BENCHMARK(BM_PlainArrayIndex);

void BM_OneResolution(benchmark::State& state) {
    const CISP c = kFloat;
    ResolvedParam p{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(resolve_cisp(c, &p));
        benchmark::DoNotOptimize(p);
    }
    state.SetLabel("vs:BM_PlainArrayIndex");
}
BENCHMARK(BM_OneResolution);

void BM_PA_Get_Value(benchmark::State& state) {
    const CISP c = kFloat;
    for (auto _ : state) benchmark::DoNotOptimize(PA_Get_Value(c));
    state.SetLabel("vs:BM_PlainArrayIndex max:10");
}
BENCHMARK(BM_PA_Get_Value);

void BM_pa_write_value(benchmark::State& state) {
    create_ParameterDBSem();
    const CISP c = kFloat;
    ParamValue v;
    f32 x = 0;
    for (auto _ : state) {
        v.f32v = x;
        x = x >= 9 ? 0 : x + 1;  // within the parameter's limits, 0 to 10
        if (pa_write_value(v, PT_F32, c, WS_COMMS, 0, CONN_INTERNAL) != WRITE_OK) {
            state.SkipWithError("the write was refused");
            break;
        }
        // The fixture records every Effects call; emptied each time it stays one cached entry.
        fixture::effects().clear();
    }
    state.SetLabel("vs:BM_OneResolution");
}
BENCHMARK(BM_pa_write_value);

void BM_ReadEveryParameterOfEveryInstance(benchmark::State& state) {
    std::size_t reads = 0;
    for (auto _ : state) {
        reads = 0;
        find_parameter([&reads](CISP c) {
            benchmark::DoNotOptimize(PA_Get_Value(c));
            ++reads;
            return false;
        });
    }
    state.counters["parameters"] = static_cast<double>(reads);
}
BENCHMARK(BM_ReadEveryParameterOfEveryInstance)->Unit(benchmark::kMicrosecond);

void BM_FindExecOfTheLastInstance(benchmark::State& state) {
    const BlockKey last = inst_tab[INSTANCE_COUNT - 1];
    for (auto _ : state) benchmark::DoNotOptimize(find_exec(last));
    state.SetLabel("vs:BM_OneResolution max:1");
}
BENCHMARK(BM_FindExecOfTheLastInstance);

}  // namespace
