// The MKT block's engine cycle at its widest: 30 instances in group mode, each over a recording
// group of 240 points (modules 1..15, channels 1..16), beside reading those 7,200 values and
// statuses straight from the parameter database in the same run (goal: at most 3 times). And the
// same cycle with a window of 60 samples beside one of 1 (goal: at most 1.1 times): the ring's
// length must not cost the cycle.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "blockgen/mkt.h"
#include "blockgen/qv_group.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "nvmem/fram.h"
#include "param/param_access.h"
#include "param/write.h"
#include "systime/system_ticks.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

constexpr u8 kInstances = 30;
constexpr u8 kPoints = 240;
constexpr u8 kChannelsPerModule = 16;
constexpr u8 kIoChannelClassBase = 0x8D;  // + module 1..16
constexpr u8 kChannelPv = 5;

CISP channelPv(u8 point) {
    const u8 module = static_cast<u8>(point / kChannelsPerModule + 1);
    return make_cisp(static_cast<u8>(kIoChannelClassBase + module), static_cast<u8>(point % kChannelsPerModule), 1,
                     kChannelPv);
}

// A fresh board whose channels all read a good temperature and whose 30 MKT instances each watch a
// group of every channel.
class Plant {
public:
    explicit Plant(u8 samples) {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        fram_initialise();
        board_->runInTask([] { initialise_system_ticks(); });
        for (u8 p = 0; p < kPoints; ++p) {
            pa_write_f32_s_conn(channelPv(p), 290.0f + static_cast<f32>(p % 20), 0, WS_WIRE, 0, CONN_INTERNAL);
        }
        for (u8 g = 0; g < kInstances; ++g) {
            auto* group = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, g)));
            for (u8 p = 0; p < kPoints; ++p) {
                group->point[p] = static_cast<u16>((p / kChannelsPerModule + 1) << 8 | (p % kChannelsPerModule + 1));
            }
        }
        for (u8 i = 0; i < kInstances; ++i) {
            mkt_cold_start(0, ram(i), nv(i), i);
            auto* n = reinterpret_cast<mkt_nv_t*>(nv(i));
            n->enable = 1;
            n->type = 1;  // Group
            n->group = static_cast<u8>(i + 1);
            n->num_samples = samples;
            n->sample_interval = 1;  // an interval closes every 8 cycles
        }
        for (u8 i = 0; i < kInstances; ++i) mkt_execute(1, ram(i), nv(i), nullptr, i);
    }
    void cycle() {
        maintain_system_ticks(1);
        for (u8 i = 0; i < kInstances; ++i) mkt_execute(0, ram(i), nv(i), nullptr, i);
    }
    // Every instance shows a good result: the windows really ran over their groups.
    bool allGood() const {
        for (u8 i = 0; i < kInstances; ++i) {
            if (reinterpret_cast<const mkt_ram_t*>(ram(i))->status != 0) return false;
        }
        return true;
    }

private:
    static u8* ram(u8 i) { return exe_get_RAM_data(make_block_key(mkt_CLASS_ID, i)); }
    static u8* nv(u8 i) { return exe_get_nv_data(make_block_key(mkt_CLASS_ID, i)); }

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

// Baseline: each instance's 240 values and statuses read directly.
void BM_MktGroupReads(benchmark::State& state) {
    Plant plant(1);
    std::vector<CISP> points;
    for (u8 p = 0; p < kPoints; ++p) points.push_back(channelPv(p));
    for (auto _ : state) {
        maintain_system_ticks(1);
        for (u8 i = 0; i < kInstances; ++i) {
            for (const CISP c : points) {
                ParamValue value;
                get_parameter_value(c, &value);
                benchmark::DoNotOptimize(value);
            }
        }
    }
}
BENCHMARK(BM_MktGroupReads)->Unit(benchmark::kMicrosecond);

void BM_MktGroupCycle(benchmark::State& state) {
    Plant plant(static_cast<u8>(state.range(0)));
    for (auto _ : state) plant.cycle();
    if (!plant.allGood()) state.SkipWithError("an MKT instance has no good result");
    state.SetLabel(state.range(0) == 1 ? "vs:BM_MktGroupReads max:3" : "vs:BM_MktGroupCycle/1 max:1.1");
}
BENCHMARK(BM_MktGroupCycle)->Arg(1)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace
