// The recording path at its heaviest: 30 groups of 16 points sampled every 125 ms cycle. Measured
// per engine cycle: the engine block's update step (messages into "DREQ"), and the recording
// task's service of those messages into files on an in-memory volume, each beside the codec encoding
// the same samples into memory in the same run, and both together against the goal (3 times the
// codec; a cycle is 125 ms, of which they must take under a tenth). Counter: how many such cycles "DREQ" holds, which
// bounds how long a reader or the archiver may hold the history lock before messages are lost.
#include <benchmark/benchmark.h>

#include <memory>

#include "ios/ios.h"
#include "kernel/clock.h"
#include "recording_load.h"
#include "testsupport/fake_volume.h"

namespace {

using namespace recordingload;

constexpr u32 kSpy = 999;

// The load on an in-memory volume, with a reader of "DREQ" beside the task so that the block's
// share can be measured alone.
class Recording {
public:
    Recording() {
        kernel::clockStart(kernel::ClockMode::Manual);
        ios::iosReset();
        volume_->totalBlocks = volume_->freeBlocks = 1u << 22;  // 2 GB: nothing is deleted
        ios::iosDevAdd("/history", volume_);
        pipe_ = std::make_unique<RecordingPipe>();
        task_attach_to_read_queue(&g_dreQ, kSpy);
    }
    ~Recording() {
        task_detach_queue(&g_dreQ, kSpy);
        pipe_.reset();
        ios::iosReset();
        kernel::clockShutdown();
    }
    void cycle() { pipe_->cycle(); }
    void drainSpy() {
        std::vector<u8> b(0x8000);
        u16 got = 0;
        while (read_q(g_dreQ.queue, b.data(), 0x8000, &got, kSpy) == QUEUE_OK) {
        }
    }
    DreTask& task() { return pipe_->task(); }

private:
    std::shared_ptr<historytest::FakeVolume> volume_ = std::make_shared<historytest::FakeVolume>();
    std::unique_ptr<RecordingPipe> pipe_;
};

// Baseline: the codec encoding one cycle's samples (30 groups of 16 values) into memory. Counter:
// the sample bytes it makes per cycle.
void BM_CodecCycle(benchmark::State& state) {
    std::vector<history::UhhPointHeader> points(kPoints);
    const history::UhhLayout layout = history::UhhLayout::from(points);
    std::vector<history::UhhFileEncoder> encoders(kGroups, history::UhhFileEncoder(layout, false));
    std::vector<history::UhhValueIn> values(kPoints);
    f64 t = 1e10;
    for (auto& e : encoders) e.begin({history::kUhhNumber, t, 1, 0, 0, 0}, {}, nullptr, 1);
    u64 cycle = 0;
    u64 bytes = 0;
    for (auto _ : state) {
        ++cycle;
        t += 1;
        for (u8 g = 0; g < kGroups; ++g) {
            for (u16 p = 0; p < kPoints; ++p) values[p] = {valueAt(slotOf(g, static_cast<u8>(p)), cycle), 0, 4};
            encoders[g].sample(t, values);
            benchmark::DoNotOptimize(encoders[g].pending().data());
            bytes += encoders[g].pending().size();
            encoders[g].markTaken();
        }
    }
    state.counters["bytes"] = static_cast<f64>(bytes) / static_cast<f64>(state.iterations());
}
BENCHMARK(BM_CodecCycle)->Unit(benchmark::kMicrosecond);

// The engine block's share of one cycle.
void BM_EngineBlockCycle(benchmark::State& state) {
    Recording r;
    for (auto _ : state) {
        r.cycle();
        state.PauseTiming();
        r.task().serviceQueue(false);
        r.drainSpy();
        state.ResumeTiming();
    }
    state.SetLabel("vs:BM_CodecCycle");
    state.counters["queue_cycles"] =
        static_cast<f64>(kDreQueueSize) / static_cast<f64>(kGroups * (dreSampleLength(kPoints) + 2));
}
BENCHMARK(BM_EngineBlockCycle)->Unit(benchmark::kMicrosecond);

// The recording task's share of one cycle: the cycle's messages into the files.
void BM_RecordingTaskCycle(benchmark::State& state) {
    Recording r;
    for (auto _ : state) {
        state.PauseTiming();
        r.cycle();
        r.drainSpy();
        state.ResumeTiming();
        r.task().serviceQueue(false);
    }
    state.SetLabel("vs:BM_CodecCycle");
}
BENCHMARK(BM_RecordingTaskCycle)->Unit(benchmark::kMicrosecond);

// Both together, against the goal.
void BM_RecordingCycle(benchmark::State& state) {
    Recording r;
    for (auto _ : state) {
        r.cycle();
        state.PauseTiming();
        r.drainSpy();
        state.ResumeTiming();
        r.task().serviceQueue(false);
    }
    state.SetLabel("vs:BM_CodecCycle max:3");
}
BENCHMARK(BM_RecordingCycle)->Unit(benchmark::kMicrosecond);

}  // namespace
