// Parameter writes per second through the storage layer: mirror only, FRAM slot, journalled
// EEPROM write. The devices are plain memory, so the figures are the layer's own cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel/clock.h"
#include "model/registry.h"
#include "nvol/nvol.h"
#include "nvol/nvol_devices.h"
#include "nvol/runtime_table.h"
#include "param/rules.h"

namespace {

std::vector<u8> g_eeprom(0x80000);
std::vector<u8> g_fram(0x8000);
u8 g_buf[1024];

int eeprom_write(u32 offset, const void* source, u32 length) {
    std::memcpy(g_eeprom.data() + offset, source, length);
    return 0;
}
const u8* eeprom_read(u32 offset, u32 length) {
    std::memcpy(g_buf, g_eeprom.data() + offset, length);
    return g_buf;
}
int fram_write(u32 offset, const void* source, u32 length) {
    std::memcpy(g_fram.data() + offset, source, length);
    return 0;
}
const u8* fram_read(u8, u32 offset, u32 length) {
    std::memcpy(g_buf, g_fram.data() + offset, length);
    return g_buf;
}

void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    kernel::clockStart(kernel::ClockMode::Manual);
    create_ParameterDBSem();
    nvol::set_devices(NvolDevices{eeprom_write, eeprom_read, fram_write, fram_read});
    nvol_allocate_memory();
    nvol_populate_runtime_nvol_table();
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
