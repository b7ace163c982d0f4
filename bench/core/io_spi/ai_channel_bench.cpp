// The analogue input channel's value path (AI_FB's execute) over 128 points, 8 in each of the 16
// slots: type K 0..1000 C with the internal cold junction (two table lookups a point) beside the
// same points as linear mV, measured in the same run. Goal: the thermocouples at most twice the
// linear inputs.
#include <benchmark/benchmark.h>

#include <cstring>

#include "io_bench_board.h"
#include "io_module_internal.h"

namespace {

constexpr u8 kSlots = 16;
constexpr u8 kPoints = 8;
constexpr u8 kThermocouple = 2, kMillivolts = 3;
constexpr u8 kLinK = 6, kLinLinear = 29;
constexpr u8 kCjInternal = 1;

// 128 analogue points on a backplane of 16 slots, set up and holding a good measurement (no
// driver runs: the clock stands still, so the records stay as written).
class AiPoints {
public:
    explicit AiPoints(bool thermocouple) {
        for (u8 m = 0; m < kSlots; ++m) {
            for (u8 p = 0; p < kPoints; ++p) {
                IoRam* ram = ioPointRam(m, p);
                IoNv* nv = ioPointNv(m, p);
                std::memset(ram, 0, sizeof(IoRam));
                std::memset(nv, 0, sizeof(IoNv));
                ram->module = m;
                ram->point = p;
                ram->channel_base = static_cast<u16>(16 * m);
                nv->module_expected = 10;  // AI8-TC
                AI_FB_cold_start(ram, nv);
                nv->type_in = thermocouple ? kThermocouple : kMillivolts;
                nv->lin_type = thermocouple ? kLinK : kLinLinear;
                nv->cj_type = kCjInternal;
                nv->range_high = 1000.0f;
                nv->scale_high = 1000.0f;
                ram->push_request = 1;
                AI_FB_execute(0, ram, nv);
                QioAIMeasuredValueRecord* r = qioQ5100AIMeasuredValueData(m, p);
                r->value = thermocouple ? 20.0f + 0.1f * p : 5.0f + 0.1f * p;
                r->secondValue = 25.0f + 0.5f * m;  // each module its own junction
                r->status = QIO_AI_GOOD;
                r->secondStatus = QIO_AI2_GOOD;
            }
        }
    }
    static void cycle() {
        for (u8 m = 0; m < kSlots; ++m) {
            for (u8 p = 0; p < kPoints; ++p) AI_FB_execute(0, ioPointRam(m, p), ioPointNv(m, p));
        }
    }
    static u8 status() { return ioPointRam(0, 0)->pv_status; }

private:
    IoBenchBoard board_;
};

void BM_AiExecuteLinearMv(benchmark::State& state) {
    AiPoints points(false);
    for (auto _ : state) AiPoints::cycle();
    if (AiPoints::status() != 0) state.SkipWithError("the points hold no good value");
}
BENCHMARK(BM_AiExecuteLinearMv)->Unit(benchmark::kMicrosecond);

void BM_AiExecuteThermocoupleK(benchmark::State& state) {
    AiPoints points(true);
    for (auto _ : state) AiPoints::cycle();
    if (AiPoints::status() != 0) state.SkipWithError("the points hold no good value");
    state.SetLabel("vs:BM_AiExecuteLinearMv max:2");
}
BENCHMARK(BM_AiExecuteThermocoupleK)->Unit(benchmark::kMicrosecond);

}  // namespace
