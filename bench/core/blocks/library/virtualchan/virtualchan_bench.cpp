// The group statistics of one engine cycle: 250 virtual channels on Group Avg, each over a full
// group of 240 points (60,000 point values and statuses), beside the same 60,000 reads of a value
// and status through exe_get_RAM_data. The goal: at most 1.5 times the plain reads.
#include <benchmark/benchmark.h>

#include "blockgen/qv_group.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "virtualchan_internal.h"

namespace {

constexpr u8 kChannels = virtualchan_MAX_INSTANCES;
constexpr u8 kGroups = 30;
constexpr u8 kPoints = 240;
constexpr u8 kVirtualSource = 33;

// Every group full of references to the virtual channels; channel i averages group i mod 30 + 1.
void setUp() {
    s_cold_start.store(1);  // the mirror only: the cycle's arithmetic, not the storage, is measured
    for (u8 g = 0; g < kGroups; ++g) {
        auto* group = reinterpret_cast<qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, g)));
        for (u8 k = 0; k < kPoints; ++k)
            group->point[k] = static_cast<u16>(kVirtualSource << 8 | ((g * kPoints + k) % kChannels + 1));
    }
    for (u8 i = 0; i < kChannels; ++i) {
        auto* nv = reinterpret_cast<VcNv*>(exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, i)));
        nv->type = vc::TYPE_MATH;
        nv->operation = vc::OP_GROUP_AVG;
        nv->group = static_cast<u8>(i % kGroups + 1);
        nv->pv = static_cast<f32>(i);
        nv->pv_status = 0;
    }
}

void GroupAvgReads(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        f64 sum = 0.0;
        u32 good = 0;
        for (u8 i = 0; i < kChannels; ++i) {
            const u8 g = static_cast<u8>(i % kGroups);
            const auto* group =
                reinterpret_cast<const qv_group_nv_t*>(exe_get_nv_data(make_block_key(qv_group_CLASS_ID, g)));
            for (u8 k = 0; k < kPoints; ++k) {
                const u16 ref = group->point[k];
                const auto* ram = reinterpret_cast<const VcRam*>(
                    exe_get_RAM_data(make_block_key(virtualchan_CLASS_ID, static_cast<u8>((ref & 0xFF) - 1))));
                const f32 value = ram->modbus_input;
                if (ram->trigger == 0) {
                    sum += value;
                    ++good;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(good);
    }
    s_cold_start.store(0);
}

void GroupAvgCycle(benchmark::State& state) {
    setUp();
    for (auto _ : state) {
        for (u8 i = 0; i < kChannels; ++i) {
            auto* ram = reinterpret_cast<VcRam*>(exe_get_RAM_data(make_block_key(virtualchan_CLASS_ID, i)));
            auto* nv = reinterpret_cast<VcNv*>(exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, i)));
            math_update(*ram, *nv, 1);
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel("vs:GroupAvgReads max:1.5");
    s_cold_start.store(0);
}

}  // namespace

BENCHMARK(GroupAvgReads);
BENCHMARK(GroupAvgCycle);
