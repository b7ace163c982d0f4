// The engine's PROFINET device cycle with a controller connected: 16 sixteen-channel modules (eight
// input, eight output) and the four virtual slots plugged, beside the same cycle with every I/O
// slot empty, measured in the same run. Goals: at most 10 times the empty cycle, under 0.5 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "param/rules.h"
#include "testsupport/profinet_kit.h"

namespace {

constexpr u8 kDi16 = 6;
constexpr u8 kDo16 = 7;

// The device running with an AR connected, the I/O slots holding the modules given.
class ConnectedDevice {
public:
    explicit ConnectedDevice(bool fitted) {
        if (!pn_kit::install()) std::abort();
        for (u8 slot = 0; fitted && slot < 16; ++slot) pn_kit::fake().codes[slot] = slot < 8 ? kDi16 : kDo16;
        if (!pn_kit::startDevice() || pn_kit::openAr() == 0 || !pn_kit::cycle(16)) std::abort();
    }
    ~ConnectedDevice() { pn_kit::uninstall(); }

    static void engineCycle() {
        semTake(g_ParameterDBSem, WAIT_FOREVER);
        ProfinetIO_device_execute();
        semGive(g_ParameterDBSem);
    }
};

void BM_ProfinetDeviceSlotsEmpty(benchmark::State& state) {
    ConnectedDevice device(false);
    for (auto _ : state) ConnectedDevice::engineCycle();
}
BENCHMARK(BM_ProfinetDeviceSlotsEmpty)->Unit(benchmark::kMicrosecond);

// Argument 0 is held against the empty cycle, argument 1 against the budget.
void BM_ProfinetDeviceSixteenModules(benchmark::State& state) {
    ConnectedDevice device(true);
    for (auto _ : state) ConnectedDevice::engineCycle();
    state.SetLabel(state.range(0) == 0 ? "vs:BM_ProfinetDeviceSlotsEmpty max:10" : "max:0.5ms");
}
BENCHMARK(BM_ProfinetDeviceSixteenModules)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
