// Cost of the simulated board: one second of both 1024 Hz ticks with the watchdog hook, and one
// clock-chip read, both in manual time.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <ctime>
#include <filesystem>
#include <string>

#include "board/fpga_int.h"
#include "board/rtc.h"
#include "board/ticks.h"
#include "board/watchdog.h"
#include "kernel/clock.h"
#include "testsupport/test_board.h"

namespace {

// The process id keeps concurrent runs apart. Both benchmarks of one run get the same path, so
// leftovers are removed before the directory is created again.
std::string freshStateDir() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quillmere-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void BM_OneSecondOfTicks(benchmark::State& state) {
    const std::string dir = freshStateDir();
    {
        // The inner scope destroys the board before its state directory is deleted below.
        testboard::TestBoard board(dir);
        sysFpgaIntInit();
        board.runInTask([] {
            sysQuillmereFpgaRTCPtiInit(kernel::boardTickRate());
            sysQuillmereWatchdogInit();
        });
        sysQuillmerePtiInit(kernel::boardTickRate());
        sysQuillmerePtiHookAdd([] { sysMillisecondCounter(); });
        for (auto _ : state) {
            // The tick rate passed as a tick count is one second of manual time: at 1024 Hz, 1024
            // ticks per iteration.
            kernel::clockAdvanceTicks1024(kernel::boardTickRate());
            // Patting once per simulated second keeps the unpatted time from growing with the
            // iteration count.
            sysQuillmereWatchdogIdlePat();
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OneSecondOfTicks)->Unit(benchmark::kMillisecond);

void BM_RtcGet(benchmark::State& state) {
    const std::string dir = freshStateDir();
    {
        testboard::TestBoard board(dir);
        std::tm t{};
        // The measured time includes running the lambda through the board's task, not the
        // clock-chip read alone.
        for (auto _ : state) board.runInTask([&] { benchmark::DoNotOptimize(sysRtcGet(&t)); });
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RtcGet)->Unit(benchmark::kMillisecond);

}  // namespace
