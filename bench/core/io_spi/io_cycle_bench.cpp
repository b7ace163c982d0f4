// The I/O cycle's processor time: one simulated minute (480 cycles of 128 scheduler slots) of the
// board with 16 modules fitted, the I/O task in mode 1 and the block engine woken every cycle, in
// manual time. The figure is the process's CPU time per 125 ms cycle; the goal is at most 5% of one
// core (6.25 ms per cycle). The baseline is the same minute of the bare board: its ticks and an
// empty schedule, without the I/O system or the engine. Beside them the same minute with sixteen
// AI4 modules against sixteen AI2 modules, all on their real drivers: at most twice the AI2's. And
// sixteen RLY8 with all 128 relays time-proportioning against the same relays on/off: at most 1.5
// times, inside the 5% goal.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "board/fpga_int.h"
#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "board/ticks.h"
#include "engine/engine.h"
#include "io_spi/io_data.h"
#include "io_spi/io_task.h"
#include "io_spi/qio_module.h"
#include "kernel/clock.h"
#include "testsupport/test_board.h"

namespace {

constexpr int kCyclesPerMinute = 480;
constexpr std::uint64_t kTicksPerCycle = 128;

std::string freshStateDir() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quillmere-iobench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

enum class Rack { Mixed, Ai2, Ai4, Rly8OnOff, Rly8Tpo };

// Sixteen modules of the kinds the simulated backplane models, or sixteen of one analogue kind.
std::array<int, 16> idents(Rack rack) {
    switch (rack) {
        case Rack::Ai2: return {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64};
        case Rack::Ai4: return {69, 69, 69, 69, 69, 69, 69, 69, 69, 69, 69, 69, 69, 69, 69, 69};
        case Rack::Rly8OnOff:
        case Rack::Rly8Tpo: return {34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34, 34};
        case Rack::Mixed: break;
    }
    return {64, 69, 80, 8, 22, 34, 96, 70, 71, 72, 4, 5, 21, 64, 80, 96};
}

std::string sixteenModules(Rack rack) {
    std::string toml = "[backplane]\nsize = 16\n";
    const std::array<int, 16> fitted = idents(rack);
    for (int m = 0; m < 16; ++m) {
        toml += "[slot_" + std::to_string(m) + "]\nident = " + std::to_string(fitted[static_cast<std::size_t>(m)]) +
                "\nversion = 200\n";
        if (rack == Rack::Ai2 || rack == Rack::Ai4) toml += "point_0 = \"mV 5\"\npoint_1 = \"mV 7\"\n";
    }
    return toml;
}

// The analogue slots' real drivers (the mixed rack's AI8 modules too).
void expectAnalogue(Rack rack) {
    const std::array<int, 16> fitted = idents(rack);
    for (u8 slot = 0; slot < 16; ++slot) {
        const int ident = fitted[slot];
        if (ident == 64) QioQ5100Module::setExpectedModule(slot, QIO_MODULE_AI2, QIO_CYCLE_SLOW);
        if (ident == 69) QioQ5100Module::setExpectedModule(slot, QIO_MODULE_AI4, QIO_CYCLE_SLOW);
        if (ident >= 70 && ident <= 72) {
            const auto type = static_cast<QioModuleType>(QIO_MODULE_AI8_TC + (ident - 70));
            QioQ5100Module::setExpectedModule(slot, type, QIO_CYCLE_SLOW);
        }
    }
}

// Every relay of a relay rack on, or time-proportioning at a demand of its own.
void driveRelays(Rack rack) {
    if (rack != Rack::Rly8OnOff && rack != Rack::Rly8Tpo) return;
    for (u8 slot = 0; slot < 16; ++slot) {
        QioQ5100Module::setExpectedModule(slot, QIO_MODULE_RLY8, QIO_CYCLE_SLOW);
        for (u8 p = 0; p < 8; ++p) {
            if (rack == Rack::Rly8OnOff) {
                qioQ5100DOOOSetState(&Q5810IOSystem_16w, slot, p, 1);
                continue;
            }
            qioQ5100DOTPOSetMinimumPulseTimeuS(&Q5810IOSystem_16w, slot, p, 200000);
            qioQ5100DOTPOSetDemand(&Q5810IOSystem_16w, slot, p, 5.0f + 11.0f * p);
            qioQ5100DOSetMode(&Q5810IOSystem_16w, slot, p, QIO_DO_TPO);
        }
    }
}

double processCpuSeconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) * 1e-6;
}

// Runs one simulated minute per iteration and reports the CPU time per cycle.
void runMinutes(benchmark::State& state, bool ioSystem, Rack rack = Rack::Mixed) {
    const std::string dir = freshStateDir();
    {
        testboard::Options options;
        options.boardToml = sixteenModules(rack);
        testboard::TestBoard board(dir, options);
        sysFpgaIntInit();
        sysQuillmereRedundantInit();
        SysQuillmereRedundantSetA_PRIMARY(1);
        QioQ5100Module::resetForTest();
        bool ok = board.runInTask([ioSystem] {
            sysQuillmereSpiMessageSchedulerInit(128);
            sysQuillmereFpgaRTCPtiInit(kernel::boardTickRate());
            if (ioSystem) CreateFBExecutionEngine();
        });
        if (ok && ioSystem) {
            ok = initIoMessageScheduler() == 0;
            QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
            ok = ok && kernel::clockAdvanceTicks1024(kTicksPerCycle * 4) &&
                 QioQ5100Module::getOperatingMode() == QIO_MODE_PRIMARY;
            expectAnalogue(rack);
            driveRelays(rack);
            // So do the mixed rack's analogue outputs and digital inputs.
            for (const auto& [slot, type] : {std::pair<u8, QioModuleType>{2, QIO_MODULE_AO2},
                                             {14, QIO_MODULE_AO2},
                                             {3, QIO_MODULE_DI16},
                                             {10, QIO_MODULE_DI8_LG},
                                             {11, QIO_MODULE_DI8_CO}}) {
                if (rack == Rack::Mixed) QioQ5100Module::setExpectedModule(slot, type, QIO_CYCLE_SLOW);
            }
            ok = ok && kernel::clockAdvanceTicks1024(kTicksPerCycle * 8);
        }
        if (!ok) state.SkipWithError("the board or the I/O system did not start");
        for (auto _ : state) {
            if (!ok) break;
            const double before = processCpuSeconds();
            if (!kernel::clockAdvanceTicks1024(kTicksPerCycle * kCyclesPerMinute)) {
                state.SkipWithError("a task did not settle");
                break;
            }
            state.SetIterationTime((processCpuSeconds() - before) / kCyclesPerMinute);
        }
        if (ioSystem) state.counters["modules"] = QioQ5100Module::getNumberOfModules();
        QioQ5100Module::resetForTest();
        engine::reset();
    }
    std::filesystem::remove_all(dir);
}

void BM_BareBoardCpuPerCycle(benchmark::State& state) { runMinutes(state, false); }
BENCHMARK(BM_BareBoardCpuPerCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_IoCycleCpuPerCycle(benchmark::State& state) {
    runMinutes(state, true);
    state.SetLabel("vs:BM_BareBoardCpuPerCycle/iterations:1/manual_time max:6.25ms");
}
BENCHMARK(BM_IoCycleCpuPerCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_SixteenAi2CpuPerCycle(benchmark::State& state) { runMinutes(state, true, Rack::Ai2); }
BENCHMARK(BM_SixteenAi2CpuPerCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_SixteenAi4CpuPerCycle(benchmark::State& state) {
    runMinutes(state, true, Rack::Ai4);
    state.SetLabel("vs:BM_SixteenAi2CpuPerCycle/iterations:1/manual_time max:2");
}
BENCHMARK(BM_SixteenAi4CpuPerCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_SixteenRly8OnOffCpuPerCycle(benchmark::State& state) {
    runMinutes(state, true, Rack::Rly8OnOff);
    state.SetLabel("max:6.25ms");
}
BENCHMARK(BM_SixteenRly8OnOffCpuPerCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_SixteenRly8TpoCpuPerCycle(benchmark::State& state) {
    runMinutes(state, true, Rack::Rly8Tpo);
    state.SetLabel("vs:BM_SixteenRly8OnOffCpuPerCycle/iterations:1/manual_time max:1.5");
}
BENCHMARK(BM_SixteenRly8TpoCpuPerCycle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
