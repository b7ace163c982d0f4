// The Modbus Master block's engine cycle over all 232 instances with every data item a cyclic read
// or write (its devices idle: no slave is Online, so nothing goes on the wire), beside the same
// cycle with every item Off, measured in the same run. Goals: at most 3 times the idle cycle, under
// 1 ms.
#include <benchmark/benchmark.h>

#include "blockgen/ModbusDevice.h"
#include "kernel/clock.h"
#include "master/mc_device.h"
#include "master_block/modbus_device.h"
#include "model/instances.h"
#include "nvol/nvol.h"

namespace {

constexpr u8 kSlaves = 32;

u8* ramOf(u8 i) { return exe_get_RAM_data(make_block_key(ModbusDevice_CLASS_ID, i)); }
u8* nvOf(u8 i) { return exe_get_nv_data(make_block_key(ModbusDevice_CLASS_ID, i)); }

void engineCycle(u8 mode) {
    for (u8 i = 0; i < ModbusDevice_MAX_INSTANCES; ++i) ModbusDevice_execute(mode, ramOf(i), nvOf(i), nullptr, i);
}

// Every instance cold-started and configured; with busy, each item reads (even) or writes (odd)
// a register of slave item % 32 at a cyclic priority.
void setUp(bool busy) {
    static const bool started = [] {
        kernel::clockStart(kernel::ClockMode::Manual);
        s_cold_start.store(1);  // the set-up's writes stay in the mirror
        mc_deviceRunnable::setNumberOfDevices(kSlaves);
        return true;
    }();
    (void)started;
    ModbusDevice_reset_state();
    for (u8 i = 0; i < ModbusDevice_MAX_INSTANCES; ++i) ModbusDevice_cold_start(0, ramOf(i), nvOf(i), i);
    for (u8 i = kSlaves; busy && i < ModbusDevice_MAX_INSTANCES; ++i) {
        auto* nv = reinterpret_cast<ModbusDevice_nv_t*>(nvOf(i));
        nv->slave = static_cast<u8>(i % kSlaves);
        nv->param_list = 250;  // User Defined
        nv->function_code = i % 2 == 0 ? 3 : 16;
        nv->data_type = 0;
        nv->priority = static_cast<u8>(i % 3);
        nv->modbus_address = static_cast<f32>(2 * i);
        nv->value = 12.5f;
    }
    engineCycle(FBLOCK_MODE_CONFIG | FBLOCK_MODE_START);
    engineCycle(0);
    engineCycle(0);
}

void BM_ModbusDeviceItemsOff(benchmark::State& state) {
    setUp(false);
    for (auto _ : state) engineCycle(0);
}
BENCHMARK(BM_ModbusDeviceItemsOff)->Unit(benchmark::kMicrosecond);

// Argument 0 is held against the cycle with every item Off, argument 1 against the budget.
void BM_ModbusDeviceItemsCyclic(benchmark::State& state) {
    setUp(true);
    for (auto _ : state) engineCycle(0);
    state.SetLabel(state.range(0) == 0 ? "vs:BM_ModbusDeviceItemsOff max:3" : "max:1ms");
}
BENCHMARK(BM_ModbusDeviceItemsCyclic)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
