// The alarms of one engine cycle: both alarms of 250 virtual channels and 256 I/O points evaluated
// (level, band and rate of change, with dwell) and the alarm summary's cycle, beside the same cycle
// with every alarm Off. The goals: at most twice the Off cycle, and under 1% of the 125 ms cycle.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "alarm/alm_summary.h"
#include "alarm_internal.h"
#include "blockgen/alm_summary.h"
#include "model/instances.h"

namespace {

using namespace alarm_engine;

constexpr std::size_t kChannels = 250 + 256;
constexpr u8 kTypes[] = {ALM_TYPE_ABS_HIGH, ALM_TYPE_DEV_BAND, ALM_TYPE_RISE_ROC,
                         ALM_TYPE_ABS_LOW,  ALM_TYPE_DEV_HIGH, ALM_TYPE_FALL_ROC};

struct Channel {
    std::array<ALM_NV_DATA_T, 2> nv{};
    std::array<ALM_RAM_DATA_T, 2> ram{};
};

std::vector<Channel> channels(bool on) {
    std::vector<Channel> out(kChannels);
    for (std::size_t c = 0; c < kChannels; ++c) {
        for (std::size_t k = 0; k < 2; ++k) {
            ALM_NV_DATA_T& n = out[c].nv[k];
            n.type = on ? kTypes[(2 * c + k) % std::size(kTypes)] : ALM_TYPE_OFF;
            n.latch = ALM_LATCH_AUTO;
            n.threshold = 50.0f;
            n.hysteresis = 1.0f;
            n.reference = 50.0f;
            n.deviation = 10.0f;
            n.amount = 5.0f;
            n.average_time = 2000;
            n.dwell = 1000;
            out[c].ram[k].inactive = 1;
            out[c].ram[k].threshold_source = out[c].ram[k].reference_source = out[c].ram[k].amount_source = -1;
            out[c].ram[k].rate_phase = kRatePhaseRestart;
        }
    }
    return out;
}

void cycle(benchmark::State& state, bool on) {
    std::vector<Channel> all = channels(on);
    u8* summaryRam = exe_get_RAM_data(make_block_key(alm_summary_CLASS_ID, 0));
    u8* summaryNv = exe_get_nv_data(make_block_key(alm_summary_CLASS_ID, 0));
    Clock clock{0, 1, 0};
    f32 v = 0.0f;
    for (auto _ : state) {
        ++clock.now;
        // A wave that crosses every level, band and rate now and then.
        v = v > 100.0f ? 0.0f : v + 0.7f;
        for (std::size_t c = 0; c < kChannels; ++c) {
            const ALM_CHANNEL_VALUE_T value{v + static_cast<f32>(c % 7), 0};
            for (std::size_t k = 0; k < 2; ++k) evaluate(all[c].nv[k], all[c].ram[k], value, clock);
        }
        alm_summary_execute(0, summaryRam, summaryNv, nullptr, 0);
        benchmark::DoNotOptimize(all.data());
    }
}

void AlarmCycleAllOff(benchmark::State& state) { cycle(state, false); }
void AlarmCycleEvaluated(benchmark::State& state) {
    cycle(state, true);
    state.SetLabel("vs:AlarmCycleAllOff max:2");
}
void AlarmCycleBudget(benchmark::State& state) {
    cycle(state, true);
    state.SetLabel("max:1.25ms");
}

}  // namespace

BENCHMARK(AlarmCycleAllOff);
BENCHMARK(AlarmCycleEvaluated);
BENCHMARK(AlarmCycleBudget);
