// Encoding a 30-group, 16-point sample stream into .uhh records, beside a plain copy of the same
// values (the 16-byte engine records) measured in the same iterations. Counters: records per
// second, encoded bytes per value, and the time ratio encode / copy.
#include <benchmark/benchmark.h>

#include <chrono>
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

void BM_EncodeSampleStream(benchmark::State& state) {
    const bool high = state.range(0) != 0;  // High compression: 3 stored bytes and an offset
    std::mt19937 rng(26);
    const Stream stream = makeStream(rng);
    std::vector<history::UhhPointHeader> points(kPoints);
    for (auto& p : points) {
        p.storage.n = high ? 3 : 4;
        p.offset = high ? 50.0 : 0.0;
    }
    const history::UhhLayout layout = history::UhhLayout::from(points);
    std::vector<DRE_MSG_PV_ETC_T> copy(static_cast<std::size_t>(kGroups) * kSamples * kPoints);
    f64 encodeSeconds = 0, copySeconds = 0;
    u64 records = 0, bytes = 0;
    for (auto _ : state) {
        std::vector<history::UhhFileEncoder> encoders(kGroups, history::UhhFileEncoder(layout, false));
        for (auto& e : encoders) {
            e.loadState(stream.samples[0], {});
            e.begin({history::kUhhNumber, 1e10, 8, 0, 0, 0}, {}, nullptr, 8);
            e.take();
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < stream.samples.size(); ++i) {
            const int g = static_cast<int>(i % kGroups);
            encoders[g].sample(1e10 + 8.0 * static_cast<f64>(i / kGroups + 1), stream.samples[i]);
        }
        for (auto& e : encoders) bytes += e.take().size();
        const auto t1 = std::chrono::steady_clock::now();
        std::size_t k = 0;
        for (const auto& sample : stream.samples) {
            for (const auto& v : sample) {
                DRE_MSG_PV_ETC_T& out = copy[k++];
                out.value = v.value;
                out.status = v.status;
                out.pointState = v.pointState;
            }
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        encodeSeconds += std::chrono::duration<f64>(t1 - t0).count();
        copySeconds += std::chrono::duration<f64>(t2 - t1).count();
        records += stream.samples.size();
        state.SetIterationTime(std::chrono::duration<f64>(t1 - t0).count());
    }
    const f64 values = static_cast<f64>(records) * kPoints;
    state.counters["records_per_s"] = benchmark::Counter(static_cast<f64>(records) / encodeSeconds);
    state.counters["bytes_per_value"] = static_cast<f64>(bytes) / values;
    state.counters["copy_bytes_per_value"] = static_cast<f64>(sizeof(DRE_MSG_PV_ETC_T));
    state.counters["encode_to_copy_time"] = copySeconds > 0 ? encodeSeconds / copySeconds : 0;
}
BENCHMARK(BM_EncodeSampleStream)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
