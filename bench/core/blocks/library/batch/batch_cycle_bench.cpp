// The batches of one engine cycle: 30 active instances, each writing its Duration to its FRAM
// slot, beside 30 direct Duration writes to the same slots. The goal: at most twice the direct
// writes.
#include <benchmark/benchmark.h>

#include "batch/batch.h"
#include "bench/memory_nvol.h"
#include "blockgen/batch.h"
#include "instrument/instrument_records.h"
#include "model/instances.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "systime/system_ticks.h"

namespace {

u8* ram(u8 i) { return exe_get_RAM_data(make_block_key(batch_CLASS_ID, i)); }
u8* nv(u8 i) { return exe_get_nv_data(make_block_key(batch_CLASS_ID, i)); }

// Every batch active in its own group's scope, started at time 0.
void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    bench::startMemoryNvol();
    batch_block::set_history_ready([] { return true; });
    instrument_nv()->batch_scope = 1;
    for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) {
        auto* n = reinterpret_cast<batch_nv_t*>(nv(i));
        n->mode = 0;
        n->nv_active = 1;
        n->start_time_secs = 0;
        batch_execute(0x01, ram(i), nv(i), nullptr, i);
    }
    nvol_generate_checksums();
}

void BM_DirectDurationWrites(benchmark::State& state) {
    set_up();
    i32 v = 0;
    for (auto _ : state) {
        v += 1000;
        for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) {
            auto* n = reinterpret_cast<batch_nv_t*>(nv(i));
            benchmark::DoNotOptimize(nvol_write_time32_m(v, reinterpret_cast<u8*>(&n->duration), 0));
        }
    }
}

void BM_BatchCycle(benchmark::State& state) {
    set_up();
    for (auto _ : state) {
        maintain_system_ticks(8);  // a second later: every Duration changes
        for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) batch_execute(0, ram(i), nv(i), nullptr, i);
    }
    state.SetLabel("vs:BM_DirectDurationWrites max:2");
}

}  // namespace

BENCHMARK(BM_DirectDurationWrites);
BENCHMARK(BM_BatchCycle);
