// The per-cycle clock step and the conversions its readers run on the result.
#include <benchmark/benchmark.h>

#include "kernel/clock.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace {

// Ties the kernel clock to a benchmark's scope: each run of a function holding one starts the
// clock before its loop and shuts it down on return.
class ManualClock {
public:
    ManualClock() { kernel::clockStart(kernel::ClockMode::Manual); }
    ~ManualClock() { kernel::clockShutdown(); }
};

void BM_MaintainSystemTicks(benchmark::State& state) {
    ManualClock clock;
    for (auto _ : state) {
        maintain_system_ticks(1);
        benchmark::DoNotOptimize(get_ticks());
    }
}

void BM_MaintainAndConvert(benchmark::State& state) {
    ManualClock clock;
    BrokenDownTime bd{};
    f64 utc = 0;
    for (auto _ : state) {
        maintain_system_ticks(1);
        const f64 ticks = get_ticks();
        // The shift is in seconds times 8, the tick unit used here; it moves only the calendar
        // conversion, while the UTC one takes the unshifted count.
        ticks_to_time(bd, ticks + 1704067200.0 * 8);
        ticks_to_utc(&utc, ticks);
        // Converts back what ticks_to_time has just filled in, so the order of these calls
        // matters.
        benchmark::DoNotOptimize(time_to_ticks(bd));
        benchmark::DoNotOptimize(utc);
    }
}

// Needs no clock, since the input is a plain number.
void BM_TicksToTime(benchmark::State& state) {
    BrokenDownTime bd{};
    f64 ticks = 946684800.0 * 8;
    for (auto _ : state) {
        ticks_to_time(bd, ticks);
        // One day plus 3 ticks, 691,203 in all, so both date and time of day change; from the
        // start value the 36,525th step passes the limit and restarts at 0.
        ticks += 8 * 86400 + 3;
        if (ticks > 4102444799.0 * 8) ticks = 0;
        benchmark::DoNotOptimize(bd);
    }
}

void BM_TimeToTicks(benchmark::State& state) {
    BrokenDownTime bd{5, 4, 3, 1, 0, 0, 1970};
    for (auto _ : state) {
        benchmark::DoNotOptimize(time_to_ticks(bd));
        bd.year = static_cast<i16>(bd.year == 2099 ? 1970 : bd.year + 1);
        // Month runs 0 to 11. With 130 years against 12 months, the pairs repeat after 780 passes.
        bd.month = static_cast<u8>((bd.month + 1) % 12);
    }
}

void BM_MillisecondsToTime(benchmark::State& state) {
    BrokenDownTime bd{};
    f64 ms = 0;
    for (auto _ : state) {
        milliseconds_to_time(bd, ms);
        // 17 days and 5 ms a step: the 2,794th passes the limit.
        ms += 86400000.0 * 17 + 5;
        if (ms > 4102444799000.0) ms = 0;
        benchmark::DoNotOptimize(bd);
    }
}

BENCHMARK(BM_MaintainSystemTicks);
BENCHMARK(BM_MaintainAndConvert);
BENCHMARK(BM_TicksToTime);
BENCHMARK(BM_TimeToTicks);
BENCHMARK(BM_MillisecondsToTime);

}  // namespace
