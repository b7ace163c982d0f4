// Reading history back, each figure beside a baseline measured in the same run: positioning by
// time anywhere in 150 files of 400 kB (16 points at 1 s) beside one 5,000-byte read and its
// decoding by the codec from the same volume; a forward walk of a 400 kB file beside the codec's
// decoder over the same bytes; and a refresh after one appended sample beside the first refresh
// of the 150 files.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <memory>
#include <random>

#include "exchange/exchange.h"
#include "history/uhh_walker.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "testsupport/uhh_history_builder.h"

using namespace history;
using namespace historytest;

namespace {

constexpr int kFiles = 150;
constexpr u64 kFileSize = 400000;
constexpr u8 kWalkGroup = 5;  // a group of one file, for the walk
// Bytes per baseline read; the buffer must hold this many before each iosRead.
constexpr std::size_t kReadSize = 5000;

std::vector<UhhPointHeader> sixteenPoints() {
    std::vector<UhhPointHeader> points(16);
    for (std::size_t i = 0; i < points.size(); ++i) points[i].number = static_cast<u16>(i);
    return points;
}

// The file of the history's index-th position (sequence index + 1).
FileSpec fileAt(int index, int samples, bool terminated) {
    FileSpec spec;
    spec.sequence = static_cast<u32>(index + 1);
    // Pseudo-time counts 8 units a second, so at one sample a second each file starts where the
    // one before it ends: with 1000 samples a file, index 2 starts 16000 units after index 0.
    // firstSample advances in step, so the sample numbering also runs on across files.
    spec.start = 8.0 * 1704067200 + 8.0 * samples * index;
    spec.firstSample = static_cast<long>(samples) * index;
    spec.samples = samples;
    spec.terminated = terminated;
    return spec;
}

// The history that the benchmarks share. The constructor resets the I/O system before adding the
// device, and needs samplesPerFile before it can lay out the files, since every start time depends
// on it.
struct Volume {
    std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
    std::unique_ptr<HistoryBuilder> builder;
    std::vector<u8> walkFile;
    int samplesPerFile = 0;
    f64 first = 0, last = 0;  // pseudo-time span of the history

    Volume() {
        kernel::clockStart(kernel::ClockMode::Real);
        initialise_x();
        ios::iosReset();
        ios::iosDevAdd("/history", volume);
        builder = std::make_unique<HistoryBuilder>(volume, sixteenPoints());
        const FileSpec probe = fileAt(0, 1000, true);
        // A 1000-sample probe gives the bytes per sample, from which the count for a file of about
        // kFileSize follows: a probe of 50000 bytes would give 1000 * 400000 / 50000 = 8000
        // samples. The division truncates.
        samplesPerFile = static_cast<int>(1000 * kFileSize / builder->build(probe, kReferenceSpacing).size());
        for (int i = 0; i < kFiles; ++i) {
            // Every file but the last is terminated; the open one is the file that
            // BM_RefreshAfterOneSample extends.
            builder->put(fileAt(i, samplesPerFile, i + 1 < kFiles), kReferenceSpacing);
        }
        // The bytes stay in memory as well as on the volume, so BM_DecodeWholeFile and
        // BM_WalkWholeFile work on identical data.
        walkFile = builder->build(fileAt(0, samplesPerFile, true), kReferenceSpacing);
        volume->put(HistoryBuilder::path(1, kWalkGroup), walkFile);
    }
};

// Built on first use and kept for the whole run, so the cost of writing the files falls outside
// the timed loops as long as a benchmark calls this before its loop.
Volume& volume() {
    static Volume v;
    return v;
}

void BM_ReadAndDecodeOneBlock(benchmark::State& state) {
    Volume& v = volume();
    std::mt19937 rng(7);
    std::vector<u8> bytes(kReadSize);
    for (auto _ : state) {
        // Sequence numbers start at 1, so the remainder 0..149 becomes 1..150. The fixed seed
        // repeats the same choice of files in every run.
        const std::string path = "/history/" + HistoryBuilder::path(1 + rng() % kFiles);
        const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
        ios::iosLseek(fd, 0, SEEK_SET);
        // Shrinking to the count actually read keeps the decoder off bytes left over from an
        // earlier file.
        bytes.resize(static_cast<std::size_t>(ios::iosRead(fd, reinterpret_cast<char*>(bytes.data()), kReadSize)));
        ios::iosClose(fd);
        UhhFileDecoder d(bytes);
        UhhRecord r;
        int records = 0;
        while (d.next(&r) == HistError::Ok) ++records;
        benchmark::DoNotOptimize(records);
        // Back to full size, because the next read writes up to kReadSize bytes straight into the
        // buffer.
        bytes.resize(kReadSize);
    }
    (void)v;
}
BENCHMARK(BM_ReadAndDecodeOneBlock)->Unit(benchmark::kMicrosecond);

void BM_SetTixAnywhere(benchmark::State& state) {
    Volume& v = volume();
    UhhGroupHist hist(nullptr, "/history", kInstrument, 0, 0xFF, kGroup);
    // The refresh has to come before earliest() and latest(), which bound the random times below.
    hist.refresh();
    UhhDataItem item;
    UhhWalker walker(&hist, &item, false);
    std::mt19937 rng(11);
    std::uniform_real_distribution<f64> at(hist.earliest(), hist.latest());
    int crossed = 0;
    // One walker serves all iterations, so each jump starts from wherever the previous one ended,
    // mostly in another file.
    for (auto _ : state) benchmark::DoNotOptimize(walker.setTix(&crossed, at(rng)));
    // The label names the baseline and the largest allowed ratio to it: if the block read takes 20
    // us, positioning may take 60 us.
    state.SetLabel("vs:BM_ReadAndDecodeOneBlock max:3");
    state.counters["files"] = kFiles;
    (void)v;
}
BENCHMARK(BM_SetTixAnywhere)->Unit(benchmark::kMicrosecond);

void BM_DecodeWholeFile(benchmark::State& state) {
    Volume& v = volume();
    for (auto _ : state) {
        UhhFileDecoder d(v.walkFile);
        UhhRecord r;
        int samples = 0;
        while (d.next(&r) == HistError::Ok) samples += r.id == UHH_REC_SAMPLE;
        benchmark::DoNotOptimize(samples);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * v.walkFile.size()));
}
BENCHMARK(BM_DecodeWholeFile)->Unit(benchmark::kMillisecond);

void BM_WalkWholeFile(benchmark::State& state) {
    Volume& v = volume();
    UhhGroupHist hist(nullptr, "/history", kInstrument, 0, 0xFF, kWalkGroup);
    hist.refresh();
    UhhDataItem item;
    UhhWalker walker(&hist, &item, false);
    for (auto _ : state) {
        f64 t = 0;
        // The previous pass left the walker at the end of the file, so each iteration has to
        // rewind before it can walk again.
        walker.setTixEarliest(&t);
        ENUM_UhhWalkCode code{};
        while (walker.nextDataRecord(&code, kUhhNoLimit) == UhhStatus::Ok) {
        }
        benchmark::DoNotOptimize(item.sampleCount);
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * v.walkFile.size()));
    state.SetLabel("vs:BM_DecodeWholeFile max:1.5");
}
BENCHMARK(BM_WalkWholeFile)->Unit(benchmark::kMillisecond);

void BM_FirstRefresh(benchmark::State& state) {
    volume();
    for (auto _ : state) {
        // A new object each time knows no files yet, so every refresh is a first one. Its
        // construction and destruction are timed too.
        UhhGroupHist hist(nullptr, "/history", kInstrument, 0, 0xFF, kGroup);
        benchmark::DoNotOptimize(hist.refresh());
    }
}
BENCHMARK(BM_FirstRefresh)->Unit(benchmark::kMillisecond);

void BM_RefreshAfterOneSample(benchmark::State& state) {
    Volume& v = volume();
    UhhGroupHist hist(nullptr, "/history", kInstrument, 0, 0xFF, kGroup);
    hist.refresh();
    // The newest file grows by one sample before every refresh, as the recording task extends it.
    const std::string path = "/history/" + HistoryBuilder::path(kFiles);
    FileSpec spec = fileAt(kFiles - 1, v.samplesPerFile, false);
    const std::vector<u8> base = v.builder->build(spec, kReferenceSpacing);
    spec.samples += 1;
    const std::vector<u8> grown = v.builder->build(spec, kReferenceSpacing);
    // Only the bytes past the shorter build are appended, which relies on the longer build
    // beginning with exactly the same bytes; both specs are therefore unterminated and differ only
    // in the sample count.
    const std::vector<u8> tail(grown.begin() + static_cast<long>(base.size()), grown.end());
    for (auto _ : state) {
        // Rewriting and extending the file is kept out of the measured time, leaving the refresh
        // alone.
        state.PauseTiming();
        v.volume->put(HistoryBuilder::path(kFiles), base);
        const int fd = ios::iosOpen(path.c_str(), O_WRONLY | O_APPEND);
        ios::iosWrite(fd, reinterpret_cast<const char*>(tail.data()), tail.size());
        ios::iosClose(fd);
        state.ResumeTiming();
        benchmark::DoNotOptimize(hist.refresh());
    }
    state.SetLabel("vs:BM_FirstRefresh max:0.05");
}
BENCHMARK(BM_RefreshAfterOneSample)->Unit(benchmark::kMillisecond);

}  // namespace
