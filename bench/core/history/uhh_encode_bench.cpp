// Encoding a 30-group, 16-point sample stream into .uhh records, beside a plain copy of the same
// values (the 16-byte engine records) measured in the same run: tools/bench.sh prints the ratio.
// Counters: sample records per second and bytes per value.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "history/dre_messages.h"
#include "history/uhh_file_codec.h"

namespace {

constexpr int kGroups = 30;
constexpr int kPoints = 16;
constexpr int kSamples = 200;  // per group and iteration

struct Stream {
    std::vector<std::vector<history::UhhValueIn>> samples;  // [sample * groups + group][point]
};

Stream makeStream(std::mt19937& rng) {
    Stream s;
    std::vector<f64> level(kGroups * kPoints);
    for (auto& l : level) l = static_cast<f64>(rng() % 1000) / 10.0;
    for (int i = 0; i < kSamples; ++i) {
        for (int g = 0; g < kGroups; ++g) {
            std::vector<history::UhhValueIn> values(kPoints);
            for (int p = 0; p < kPoints; ++p) {
                f64& l = level[g * kPoints + p];
                if (rng() % 4 == 0) l += static_cast<f64>(static_cast<int>(rng() % 21) - 10) / 100.0;  // slow drift
                values[p] = {l, static_cast<u8>(rng() % 500 == 0 ? 1 : 0), 4};
            }
            s.samples.push_back(std::move(values));
        }
    }
    return s;
}

const Stream& stream() {
    static const Stream s = [] {
        std::mt19937 rng(26);
        return makeStream(rng);
    }();
    return s;
}

// Baseline: the same values copied as the engine's 16-byte records.
void BM_PlainCopySampleStream(benchmark::State& state) {
    const Stream& s = stream();
    std::vector<DRE_MSG_PV_ETC_T> copy(s.samples.size() * kPoints);
    for (auto _ : state) {
        std::size_t k = 0;
        for (const auto& sample : s.samples) {
            for (const auto& v : sample) {
                DRE_MSG_PV_ETC_T& out = copy[k++];
                out.value = v.value;
                out.status = v.status;
                out.pointState = v.pointState;
            }
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<f64>(s.samples.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_value"] = static_cast<f64>(sizeof(DRE_MSG_PV_ETC_T));
}
BENCHMARK(BM_PlainCopySampleStream)->Unit(benchmark::kMicrosecond);

// Every sample of the stream encoded by one file encoder per group (Normal compression: 4 stored
// bytes; High: 3 bytes and an offset).
void BM_EncodeSampleStream(benchmark::State& state) {
    const bool high = state.range(0) != 0;
    const Stream& s = stream();
    std::vector<history::UhhPointHeader> points(kPoints);
    for (auto& p : points) {
        p.storage.n = high ? 3 : 4;
        p.offset = high ? 50.0 : 0.0;
    }
    const history::UhhLayout layout = history::UhhLayout::from(points);
    std::vector<history::UhhFileEncoder> encoders(kGroups, history::UhhFileEncoder(layout, false));
    u64 bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& e : encoders) {
            e.loadState(s.samples[0], {});
            e.begin({history::kUhhNumber, 1e10, 8, 0, 0, 0}, {}, nullptr, 8);
            e.take();
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < s.samples.size(); ++i) {
            encoders[i % kGroups].sample(1e10 + 8.0 * static_cast<f64>(i / kGroups + 1), s.samples[i]);
        }
        for (auto& e : encoders) bytes += e.take().size();
    }
    state.SetLabel("vs:BM_PlainCopySampleStream");
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<f64>(s.samples.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes_per_value"] =
        static_cast<f64>(bytes) / (static_cast<f64>(state.iterations()) * static_cast<f64>(s.samples.size()) * kPoints);
}
BENCHMARK(BM_EncodeSampleStream)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
