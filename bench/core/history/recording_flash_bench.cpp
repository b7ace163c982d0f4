// Flash bytes programmed per sample byte: the recording load for a simulated hour of cycles onto the
// history drive on the board's NOR flash (files started, flushed, sliced and ended, the oldest
// removed when the drive fills, the drive's collector copying what stays), beside the bytes the
// codec makes of the same samples in the same run (BM_CodecCycle). Goal: at most 1.3.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "base/power_gate.h"
#include "hffs/hffs_vx_driver.h"
#include "nvmem/nv_map.h"
#include "recording_load.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

using namespace recordingload;

constexpr u64 kCyclesPerHour = 3600 * 8;

// Counts the words programmed into the NOR chip; erases pass the gate as whole sectors.
class ProgramCounter : public power_gate::Gate {
public:
    power_gate::Verdict write(const char* device, std::uint64_t, std::uint32_t length) override {
        if (length == 2 && std::strcmp(device, "nor") == 0) programmed += 2;
        return {};
    }
    void synced(const char*, std::uint64_t) override {}
    [[noreturn]] void cut() override { std::abort(); }
    std::atomic<u64> programmed{0};
};

// The hour on a new 128 MB chip; the bytes programmed per cycle, 0 when the drive did not come up.
f64 programmedPerCycle() {
    testsupport::TempDir dir;
    testboard::Options options;
    options.boardToml = "[memory]\nnor_size = 134217728\n";
    testboard::TestBoard board(dir.str(), options);
    if (!board.ok()) return 0;
    ProgramCounter counter;
    f64 perCycle = 0;
    board.runInTask(
        [&] {
            static std::atomic<u8> corrupt{0};
            hffsDrvInit(nullptr, nullptr, nullptr, 0);
            if (hffsDriveCreate(84, 4000, &corrupt, 2, get_HFFS_non_vol_memory_region_addr(), kHffsRegionSize,
                                "/history", "/", "/system", true) != 0)
                return;
            {
                RecordingPipe pipe;
                power_gate::install(&counter);
                for (u64 c = 0; c < kCyclesPerHour; ++c) {
                    pipe.cycle();
                    pipe.task().serviceQueue(false);
                }
                pipe.task().serviceQueue(true);
                pipe.task().stop();
                power_gate::install(nullptr);
            }
            hffs::shutdownDriver();
            perCycle = static_cast<f64>(counter.programmed.load()) / static_cast<f64>(kCyclesPerHour);
        },
        u64{1} << 40);  // manual time runs on as long as the hour takes; nothing here waits on it
    return perCycle;
}

void BM_RecordingFlashBytes(benchmark::State& state) {
    f64 perCycle = 0;
    for (auto _ : state) perCycle = programmedPerCycle();
    if (perCycle == 0) state.SkipWithError("the history drive did not come up");
    state.counters["bytes"] = perCycle;
    state.SetLabel("vs:BM_CodecCycle max:1.3 metric:bytes");
}
// One simulated hour is minutes of work, and its figure is the same in every run.
BENCHMARK(BM_RecordingFlashBytes)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
