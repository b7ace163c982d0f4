// The application watchdog on the manual clock: fed by its idle task and the application pat it
// never restarts the board; with its task starved it lets the board watchdog expire and restart.
#include "app_watchdog/app_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

#include "board/fpga_int.h"
#include "board/redundancy.h"
#include "board/spi_scheduler.h"
#include "board/ticks.h"
#include "board/watchdog.h"
#include "engine/engine.h"
#include "engine/engine_services.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

class AppWatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(board.ok()) << board.error();
        // The board's start order for what the watchdog needs, then the application's own watchdog.
        ASSERT_EQ(sysFpgaIntInit(), 0);
        sysQuillmereRedundantInit();
        int rc = 99;
        ASSERT_TRUE(board.runInTask([&] {
            sysQuillmereSpiMessageSchedulerInit(128);
            rc = sysQuillmereFpgaRTCPtiInit(1024);
            if (rc == 0) rc = sysQuillmereWatchdogInit();
            if (rc == 0) rc = installApplicationWatchdog();
        }));
        ASSERT_EQ(rc, 0);
    }

    static void runSeconds(int seconds) {
        for (int s = 0; s < seconds; ++s) ASSERT_TRUE(kernel::clockAdvanceTicks1024(1024));
    }

    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

TEST_F(AppWatchdogTest, AFedWatchdogNeverRestarts) {
    runSeconds(40);
    EXPECT_EQ(board.resets(), 0);
    EXPECT_EQ(board.halts(), 0);
    EXPECT_GT(sysQuillmereWatchdogCount.load(), 0u);
    EXPECT_GT(sysQuillmereWatchdogIdleCount.load(), 0u);
}

void otherCommand(unsigned long) {}

TEST_F(AppWatchdogTest, ThePatHoldsSlotsOneAndSixtyFiveAgainstLaterCommands) {
    MessageScheduler* scheduler = sysQuillmereSpiMessageScheduler;
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(scheduler->scheduleCommand(1, otherCommand, 0), 0u);
    EXPECT_EQ(scheduler->scheduleCommand(65, otherCommand, 0), 0u);
    EXPECT_EQ(scheduler->scheduleCommand(2, otherCommand, 0), 1u);
    // and the pat runs from the scheduler: the application counter is reloaded every 62.5 ms
    runSeconds(1);
    EXPECT_GT(sysQuillmereWatchdogCount.load(), 0u);
}

TEST_F(AppWatchdogTest, AStarvedIdleTaskRestartsTheBoard) {
    runSeconds(2);
    const TASK_ID awdg = taskNameToId("AWDG");
    ASSERT_NE(awdg, ERROR);
    ASSERT_EQ(taskDelete(awdg), OK);  // the lowest-priority task never runs again
    int seconds = 0;
    bool idleExpired = false;
    for (; seconds < 60 && board.resets() == 0; ++seconds) {
        runSeconds(1);
        if (sysQuillmereWatchdogIdleCount.load() == 0) idleExpired = true;
    }
    EXPECT_TRUE(idleExpired);
    EXPECT_EQ(board.resets(), 1) << "no restart within " << seconds << " s";
    EXPECT_GT(seconds, 5);  // not at once: the idle watchdog's time-out runs out first
}

// The I/O task's part for the engine: every 125 ms, when the last cycle has finished, the next.
std::atomic<bool> g_io_running{true};
void io_cycle(void*) {
    if (g_io_running.load() && fb_exec_engine_ready()) signalFBExecutionEngine();
}

TEST_F(AppWatchdogTest, AStalledEngineRestartsTheBoardWhileAHealthyOneNeverDoes) {
    static constexpr EngineServices kServices{.watchdog_reset_now = [](void*) { sysQuillmereWatchdogResetNow(); }};
    engine_set_services(&kServices);
    g_io_running.store(true);
    TASK_ID engine = ERROR;
    ASSERT_TRUE(board.runInTask([&] { engine = CreateFBExecutionEngine(); }));
    ASSERT_NE(engine, ERROR);
    const kernel::SourceId io = kernel::sourceAddPeriodic("ioCycle", 125000000, 1, io_cycle, nullptr);
    ASSERT_GE(io, 0);

    runSeconds(30);
    EXPECT_EQ(board.resets(), 0) << "cycles complete: no restart";

    g_io_running.store(false);  // the engine gets no more cycles; the pats go on
    int seconds = 0;
    for (; seconds < 30 && board.resets() == 0; ++seconds) {
        ASSERT_GT(sysQuillmereWatchdogCount.load(), 0u) << "the application pat still runs";
        runSeconds(1);
    }
    EXPECT_EQ(board.resets(), 1);
    EXPECT_GE(seconds, 5) << "one whole check window passes first";
    EXPECT_LE(seconds, 11) << "within two check windows";
    kernel::sourceRemove(io);
    engine_set_services(nullptr);
    engine::reset();
}

}  // namespace
