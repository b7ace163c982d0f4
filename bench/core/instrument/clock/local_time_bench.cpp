// Local time conversions with daylight saving, as message lists, CSV exports and the web server
// convert every stored time.
#include <benchmark/benchmark.h>

#include "blockgen/qv_instrument.h"
#include "clock/local_time.h"
#include "model/instances.h"

namespace {

// Writes the settings straight into the instrument block's instance 0, so both benchmarks call it
// before their first conversion.
void configure_uk() {
    auto* nv = reinterpret_cast<qv_instrument_nv_t*>(exe_get_nv_data(make_block_key(qv_instrument_CLASS_ID, 0)));
    nv->time_zone = 13;
    nv->dst_enable = 1;
    nv->start_time = 3600000;
    nv->start_on = 4;
    nv->start_day = 0;
    nv->start_month = 2;
    nv->end_time = 7200000;
    nv->end_on = 4;
    nv->end_day = 0;
    nv->end_month = 9;
}

void BM_EpochToLocal(benchmark::State& state) {
    configure_uk();
    u32 t = 1700000000;
    BrokenDownTime r{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(instrument_conv_epoch_to_datetime(t, &r, 1));
        // An hour and seven seconds a step varies the time of day, and about 8743 steps cross a
        // year. The unsigned value wraps to near zero after some 719000 steps and carries on.
        t += 3607;
    }
}
BENCHMARK(BM_EpochToLocal);

void BM_LocalToEpoch(benchmark::State& state) {
    configure_uk();
    u32 t = 1700000000;
    BrokenDownTime r{};
    for (auto _ : state) {
        // Supplies a valid local time to convert back, so the figure covers both directions;
        // BM_EpochToLocal shows the share of this half.
        instrument_conv_epoch_to_datetime(t, &r, 1);
        benchmark::DoNotOptimize(instrument_conv_datetime_to_epoch(&r, 1));
        t += 3607;
    }
}
BENCHMARK(BM_LocalToEpoch);

}  // namespace
