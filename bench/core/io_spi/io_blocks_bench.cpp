// One engine cycle of the 16 I/O module classes over all 256 points: every slot holding a DI16
// (each point reading its input), beside the same cycle with every slot Not Fitted, measured in
// the same run. Goals: the fitted cycle at most twice the empty one, and under 1 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "instrument/instrument_records.h"
#include "io_bench_board.h"
#include "model/instances.h"

namespace {

constexpr u8 kFirstClass = 0x8E;
constexpr u8 kSlots = 16;
constexpr u8 kPoints = 16;
constexpr u8 kConfigStart = 0x41;
constexpr u8 kDi16 = 6;

// The I/O system on a board of 16 slots, each with a DI16 or all empty, and the points after
// their first (configuration) cycle.
class IoModules {
public:
    explicit IoModules(bool fitted) : board_(fitted ? di16Slots() : "") {
        std::memset(instrument_nv()->mod_expected, fitted ? kDi16 : 0, sizeof instrument_nv()->mod_expected);
        for (u8 s = 0; s < kSlots; ++s) {
            const ClassInfo* info = class_info(static_cast<u8>(kFirstClass + s));
            std::memset(info->ram, 0, std::size_t{info->ram_bytes} * kPoints);
            std::memset(info->nv, 0, std::size_t{info->nv_bytes} * kPoints);
        }
        cycle(kConfigStart);
    }

    static void cycle(u8 mode) {
        for (u8 s = 0; s < kSlots; ++s) {
            const ClassInfo* info = class_info(static_cast<u8>(kFirstClass + s));
            for (u8 p = 0; p < kPoints; ++p) {
                info->execute(mode, info->ram + std::size_t{p} * info->ram_bytes,
                              info->nv + std::size_t{p} * info->nv_bytes, info->nv, p);
            }
        }
    }

private:
    static std::string di16Slots() {
        std::string slots;
        for (int s = 0; s < kSlots; ++s) {
            slots += "[slot_" + std::to_string(s) + "]\nident = 8\nversion = 200\ninputs = 0x5555\n";
        }
        return slots;
    }
    IoBenchBoard board_;
};

void BM_IoModulesNotFitted(benchmark::State& state) {
    IoModules modules(false);
    for (auto _ : state) IoModules::cycle(0);
    state.SetLabel("max:1ms");
}
BENCHMARK(BM_IoModulesNotFitted)->Unit(benchmark::kMicrosecond);

// Argument 0 is held against the empty cycle, argument 1 against the budget.
void BM_IoModulesDi16(benchmark::State& state) {
    IoModules modules(true);
    for (auto _ : state) IoModules::cycle(0);
    state.SetLabel(state.range(0) == 0 ? "vs:BM_IoModulesNotFitted max:2" : "max:1ms");
}
BENCHMARK(BM_IoModulesDi16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
