// The recording path at its heaviest: 30 groups of 16 points sampled every 125 ms cycle. Measured
// per engine cycle: the engine block's update step (messages into "DREQ"), and the recording
// task's service of those messages into files on an in-memory volume, each beside the codec encoding
// the same samples into memory in the same run, and both together against the goal (3 times the
// codec; a cycle is 125 ms, of which they must take under a tenth). Counter: how many such cycles "DREQ" holds, which
// bounds how long a reader or the archiver may hold the history lock before messages are lost.
#include <benchmark/benchmark.h>

#include <memory>

#include "history/fb_dre.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "queues/queue_set.h"
#include "systime/system_ticks.h"
#include "testsupport/fake_volume.h"

namespace {

constexpr u8 kGroups = 30;
constexpr u8 kPoints = 16;
constexpr u32 kSpy = 999;
const u8 kMac[6] = {0x00, 0x0E, 0x8C, 0x12, 0x34, 0x56};

u64 g_cycle = 0;

DreBlockData blockData() {
    DreBlockData d;
    d.group_enabled = [](void*, u8 g) { return g < kGroups; };
    d.interval_ms = [](void*, u8, bool) { return 125; };
    // Group g records channels 1..16 of module g % 16 + 1.
    d.point_reference = [](void*, u8 g, u8 i) -> u16 {
        return i < kPoints ? static_cast<u16>((g % 16 + 1) << 8 | (i + 1)) : 0;
    };
    d.channel_value = [](void*, u16 slot, f64* v, u8* status, u8* state) {
        *v = 20.0 + static_cast<f64>((slot * 7 + g_cycle) % 50) / 10.0;  // a slow saw on every channel
        *status = 0;
        *state = 0;
        return true;
    };
    d.mac = kMac;
    d.dre_queue = &g_dreQ;
    d.group_queues = g_groupQ;
    d.history_services.utcSeconds = [] { return 1704067200u; };
    return d;
}

class Recording {
public:
    Recording() {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
        ios::iosReset();
        volume_->totalBlocks = volume_->freeBlocks = 1u << 22;  // 2 GB: nothing is deleted
        ios::iosDevAdd("/history", volume_);
        create_queues();
        task_attach_to_read_queue(&g_dreQ, kSpy);
        block_ = std::make_unique<fb_dre>(blockData());
        block_->recreate();
        task_ = std::make_unique<DreTask>("/history", kDreDefaultMemSizeGuide, 400000, 5000);
        task_->attach(block_->headerSetForTask(), &g_dreQ, 16384, kDreGroups);
        cycle();
        task_->request(ExchangeMessage{{DRE_REQ_CREATE_MANAGER, 0, 0, 0}});
        task_->serviceQueue(true);
    }
    ~Recording() {
        task_.reset();
        block_.reset();
        ios::iosReset();
        kernel::clockShutdown();
    }
    void cycle() {
        ++g_cycle;
        maintain_system_ticks(1);
        block_->update();
    }
    void drainSpy() {
        std::vector<u8> b(0x8000);
        u16 got = 0;
        while (read_q(g_dreQ.queue, b.data(), 0x8000, &got, kSpy) == QUEUE_OK) {
        }
    }
    DreTask& task() { return *task_; }

private:
    std::shared_ptr<historytest::FakeVolume> volume_ = std::make_shared<historytest::FakeVolume>();
    std::unique_ptr<fb_dre> block_;
    std::unique_ptr<DreTask> task_;
};

// Baseline: the codec encoding one cycle's samples (30 groups of 16 values) into memory.
void BM_CodecCycle(benchmark::State& state) {
    std::vector<history::UhhPointHeader> points(kPoints);
    const history::UhhLayout layout = history::UhhLayout::from(points);
    std::vector<history::UhhFileEncoder> encoders(kGroups, history::UhhFileEncoder(layout, false));
    std::vector<history::UhhValueIn> values(kPoints);
    f64 t = 1e10;
    for (auto& e : encoders) e.begin({history::kUhhNumber, t, 1, 0, 0, 0}, {}, nullptr, 1);
    u64 cycle = 0;
    for (auto _ : state) {
        ++cycle;
        t += 1;
        for (u8 g = 0; g < kGroups; ++g) {
            for (u16 p = 0; p < kPoints; ++p)
                values[p] = {20.0 + static_cast<f64>(((g % 16) * 16 + p) * 7 % 50 + cycle % 50) / 10.0, 0, 4};
            encoders[g].sample(t, values);
            benchmark::DoNotOptimize(encoders[g].pending().data());
            encoders[g].markTaken();
        }
    }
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
