// Parameter writes per second through the storage layer: mirror only, FRAM slot, journalled
// EEPROM write. The devices are plain memory, so the figures are the layer's own cost.
#include <benchmark/benchmark.h>

#include "bench/memory_nvol.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "nvol/runtime_table.h"

namespace {

void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    bench::startMemoryNvol();
    nvol_generate_checksums();
}

// Alternating values so that every write changes the bytes.
void write_loop(benchmark::State& state, u8* dest, u8 source) {
    set_up();
    i32 v = 0;
    for (auto _ : state) benchmark::DoNotOptimize(nvol_write_int32_m(++v, dest, source));
    state.SetItemsProcessed(state.iterations());
}

void BM_MirrorOnlyWrite(benchmark::State& state) { write_loop(state, g_nv_mirror + 420000, 4); }

void BM_FramSlotWrite(benchmark::State& state) {
    set_up();
    write_loop(state, runtime_nvol()[NVOL_RUNTIME_ENTRIES - 1].slots[0].storage, 0);
}

void BM_JournalledEepromWrite(benchmark::State& state) { write_loop(state, g_nv_mirror + 420000, 2); }

}  // namespace

BENCHMARK(BM_MirrorOnlyWrite);
BENCHMARK(BM_FramSlotWrite);
BENCHMARK(BM_JournalledEepromWrite);
