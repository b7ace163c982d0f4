// Number and duration texts, as every displayed value, CSV cell and audit record makes them.
#include <benchmark/benchmark.h>

#include "format/duration_text.h"
#include "format/number_text.h"

namespace {

void BM_FloatToAscii(benchmark::State& state) {
    char out[32];
    f32 v = 1.0f;
    for (auto _ : state) {
        float_to_ascii(out, static_cast<u8>(state.range(0)), 20, v);
        benchmark::DoNotOptimize(out);
        v = v * 1.37f + 0.11f;
        // The input runs 1, 1.48, 2.1376 and so on, so successive conversions differ in magnitude;
        // restarting above 1e12 keeps it from reaching infinity.
        if (v > 1e12f) v = 1.0f;
    }
}
BENCHMARK(BM_FloatToAscii)->Arg(0)->Arg(2)->Arg(7);

void BM_SignificantThenTrimmed(benchmark::State& state) {
    char out[32];
    f32 v = 0.001f;
    for (auto _ : state) {
        float_to_significant_ascii(out, 6, v);
        // Trimming edits the buffer just filled, so each iteration times both steps together.
        remove_trailing_zeroes(out, 0);
        benchmark::DoNotOptimize(out);
        v = v * 1.91f;
        // Growing by 1.91 from 0.001 passes 1e7 after 36 steps, then the same sweep repeats.
        if (v > 1e7f) v = 0.001f;
    }
}
BENCHMARK(BM_SignificantThenTrimmed);

void BM_DurationText(benchmark::State& state) {
    i32 ms = -1800000000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ui_duration_to_str(ms, static_cast<u8>(state.range(0))));
        ms += 7777777;
    }
}
BENCHMARK(BM_DurationText)->DenseRange(0, 4);

}  // namespace
