// The software watchdog, the restart entry, the relay, power fail and the battery test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/fpga_int.h"
#include "board/leds.h"
#include "board/ticks.h"
#include "board/watchdog.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

// Runs the watchdog, restart, relay, power-fail and battery code on a simulated board whose clock
// the tests advance themselves, so expiry times are counted in ticks and not in real time. A test
// registers hooks, advances or settles the clock, then reads counters, LED state, console text and
// the board's reset and halt counts. The hooks are lambdas without captures, so they report
// through this shared vector, which has to be cleared before a test relies on it. Tests that
// depend on the FPGA tick or its interrupts go through the bring-up helper first; the others call
// the drivers directly.
std::vector<std::string> g_events;

// The board's own start order for what the watchdog needs: interrupts, FPGA tick, watchdog.
void bringUpWatchdog(testboard::TestBoard& board) {
    ASSERT_EQ(sysFpgaIntInit(), 0);
    // Starting at 99 keeps a task body that did not run from passing for success. A failed tick
    // start leaves its error in rc and skips the watchdog, which counts on that tick.
    int rc = 99;
    ASSERT_TRUE(board.runInTask([&] {
        rc = sysQuillmereFpgaRTCPtiInit(1024);
        if (rc == 0) rc = sysQuillmereWatchdogInit();
    }));
    ASSERT_EQ(rc, 0);
}

// Gives each test a fresh board in its own directory. Bring-up is a separate step because several
// tests, such as the period table, need neither interrupts nor ticks.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        ASSERT_TRUE(board.ok()) << board.error();
    }
    void bringUp() { bringUpWatchdog(board); }
    // Declared before the board because the board is built from its path; members are destroyed in
    // reverse order, so the directory also outlives the board.
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

TEST_F(WatchdogTest, PeriodTable) {
    struct Case {
        int microseconds;
        int result;
        std::uint32_t reload;
    };
    // The accepted reloads equal microseconds / 976 rounded down: 125000 gives 128, 976 gives 1
    // and 10000000 gives 10245. 975 would give 0, so it is refused with -1, as are zero and
    // negative periods.
    const Case cases[] = {
        {125000, 0, 128}, {976, 0, 1}, {10000000, 0, 10245}, {975, -1, 10245}, {0, -1, 10245}, {-125000, -1, 10245},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.microseconds);
        // Without a reset per row, a refused period would show the reload of the row before it
        // instead of 10245.
        boardDriversResetForTest();
        EXPECT_EQ(sysQuillmereWatchdogSetPeriod(c.microseconds), c.result);
        EXPECT_EQ(sysQuillmereWatchdogReload.load(), c.reload);
        EXPECT_EQ(sysQuillmereWatchdogCount.load(), c.reload);
    }
}

TEST_F(WatchdogTest, CorruptCountExpiresForGood) {
    // One above the reload is the smallest count that patting and counting down cannot produce.
    // The pat takes it as corruption and sets the count to 0, and from then on neither a pat nor a
    // new period revives it.
    sysQuillmereWatchdogCount.store(sysQuillmereWatchdogReload.load() + 1);
    sysQuillmereWatchdogPat();
    EXPECT_EQ(sysQuillmereWatchdogCount.load(), 0u);
    sysQuillmereWatchdogPat();
    EXPECT_EQ(sysQuillmereWatchdogSetPeriod(125000), 0);  // ignored once expired
    EXPECT_EQ(sysQuillmereWatchdogCount.load(), 0u);
    sysQuillmereWatchdogIdleCount.store(sysQuillmereWatchdogIdleReload.load() + 5);
    sysQuillmereWatchdogIdlePat();
    EXPECT_EQ(sysQuillmereWatchdogIdleCount.load(), 0u);
}

TEST_F(WatchdogTest, StarvedIdleTaskStopsTheServiceDespiteApplicationPats) {
    bringUp();
    ASSERT_EQ(sysQuillmereWatchdogSetPeriod(125000), 0);
    sysQuillmereWatchdogHookAdd([] {
        g_events.push_back("hook");
        return 0;
    });
    // Patting on each FPGA tick keeps the 128-tick application count fed, so what expires below
    // can only be the idle count, which nobody pats here.
    ASSERT_EQ(sysQuillmereFpgaRTCPtiHookAdd(sysQuillmereWatchdogPat), 0);  // the application keeps patting
    kernel::clockAdvanceTicks1024(10000);
    EXPECT_TRUE(g_events.empty());
    EXPECT_GT(sysQuillmereWatchdogIdleCount.load(), 0u);
    kernel::clockAdvanceTicks1024(240 + 1100);  // idle expires; after its 1 s time-out the FPGA notices the still line
    EXPECT_EQ(sysQuillmereWatchdogIdleCount.load(), 0u);
    EXPECT_EQ(g_events, std::vector<std::string>{"hook"});
    char reason[20];
    sysQuillmereWatchdogGetReasonString(reason, sizeof reason);
    EXPECT_STREQ(reason, "WATCDOG TIMEOUT");
    EXPECT_EQ(sysQuillmereGetLedState(QUILLMERE_LED_FAULT), LED_FLASHING);
    EXPECT_EQ(board.resets(), 0);
    // 10 * 1024 + 512 is 10752 ticks, or 10.5 s. Up to here the hook has run and the LED flashes,
    // but the restart itself comes from the second, slower watchdog.
    kernel::clockAdvanceTicks1024(10 * 1024 + 512);  // the processor watchdog restarts the board
    EXPECT_EQ(board.resets(), 1);
    kernel::clockAdvanceTicks1024(2048);
    EXPECT_EQ(board.resets(), 1);
}

TEST_F(WatchdogTest, PattedWatchdogNeverResets) {
    bringUp();
    ASSERT_EQ(sysQuillmereWatchdogSetPeriod(125000), 0);
    ASSERT_EQ(sysQuillmereFpgaRTCPtiHookAdd(sysQuillmereWatchdogPat), 0);
    // 25 s is 25600 ticks, more than twice the roughly 10 s after which the idle count expires in
    // the starved case, so a single missed kind of pat would show.
    for (int i = 0; i < 25; ++i) {  // 25 s, idle pats every second
        kernel::clockAdvanceTicks1024(1024);
        sysQuillmereWatchdogIdlePat();
    }
    EXPECT_EQ(board.resets(), 0);
    EXPECT_GT(sysQuillmereWatchdogCount.load(), 0u);
}

TEST(WatchdogPolicy, LogOnlyReportsExpiryAndKeepsRunning) {
    testsupport::TempDir dir;
    testboard::Options options;
    options.boardToml = "[identity]\nmac = \"02:10:20:30:40:50\"\n[watchdog]\npolicy = \"log\"\n";
    testboard::TestBoard board(dir.path(), options);
    ASSERT_TRUE(board.ok()) << board.error();
    // An ASSERT inside the helper returns from the helper alone; this wrapper is what ends the
    // test when bring-up fails.
    ASSERT_NO_FATAL_FAILURE(bringUpWatchdog(board));
    sysQuillmereWatchdogHookAdd([] {
        g_events.push_back("hook");
        return 0;
    });
    // This test does not use the fixture, so events left by an earlier test have to be cleared
    // here.
    g_events.clear();
    // 25600 ticks exceed the 22092 (10000 + 1340 + 10752) after which the starved board above has
    // restarted, so the missing reset is due to the policy and not to a short wait.
    kernel::clockAdvanceTicks1024(25 * 1024);  // nobody pats: both watchdogs expire
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(board.resets(), 0);
    EXPECT_NE(board.console().find("FPGA watchdog expired"), std::string::npos);
    EXPECT_NE(board.console().find("processor watchdog expired"), std::string::npos);
}

TEST_F(WatchdogTest, ResetNowRunsTheHookThenRestartsOnce) {
    sysQuillmereWatchdogHookAdd([] {
        g_events.push_back("hook");
        return 0;
    });
    // The hook and the restart happen within the call, with no clock advance. The second call
    // below finds the restart already done and adds none.
    sysQuillmereWatchdogResetNow();
    EXPECT_EQ(g_events, std::vector<std::string>{"hook"});
    EXPECT_EQ(board.resets(), 1);
    EXPECT_EQ(sysQuillmereWatchdogCount.load(), 0u);
    EXPECT_EQ(sysQuillmereWatchdogIdleCount.load(), 0u);
    EXPECT_EQ(sysQuillmereGetLedState(QUILLMERE_LED_FAULT), LED_FLASHING);
    sysQuillmereWatchdogResetNow();
    EXPECT_EQ(board.resets(), 1);
}

TEST_F(WatchdogTest, ReasonTexts) {
    struct Case {
        std::uint8_t bits;
        const char* text;
    };
    // Bit 0x10 takes precedence: 0x18 also carries 0x08 and 0x30 also carries 0x20, yet both read
    // as IOC REMOVED. No known bit gives the UNKNOWN text.
    const Case cases[] = {{0x18, "IOC REMOVED"},    {0x08, "FPGA WATCHDOG"},   {0x20, "WATCDOG TIMEOUT"},
                          {0x40, "SDCARD REMOVED"}, {0x00, "UNKNOWN WATCDOG"}, {0x30, "IOC REMOVED"}};
    bringUp();
    // A hook must be present, since a watchdog interrupt without one halts the board.
    sysQuillmereWatchdogHookAdd([] { return 0; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        hw::fpgaWatchdogExpire(c.bits);
        kernel::clockSettle();
        char text[20];
        // Filling the buffer with 'x' exposes a missing terminator, which a zeroed buffer would
        // hide.
        std::memset(text, 'x', sizeof text);
        sysQuillmereWatchdogGetReasonString(text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    // The last row left IOC REMOVED as the reason. Five bytes hold four characters and the
    // terminator, so the text is cut to "IOC ".
    char small[5];
    sysQuillmereWatchdogGetReasonString(small, sizeof small);
    EXPECT_STREQ(small, "IOC ");
    char untouched[4] = {'a', 'b', 'c', 'd'};
    // With size 0 not even a terminator may be written; pointing into the middle of the array
    // shows a stray write on either side.
    sysQuillmereWatchdogGetReasonString(untouched + 1, 0);
    EXPECT_EQ(std::string(untouched, 4), "abcd");
}

TEST_F(WatchdogTest, WatchdogInterruptWithoutHookHalts) {
    bringUp();
    hw::fpgaWatchdogExpire(0x08);
    kernel::clockSettle();
    EXPECT_EQ(board.halts(), 1);
    EXPECT_NE(board.console().find("FPGA WATCHDOG"), std::string::npos);
}

// A stopping process ends the tasks that pat the watchdogs, and a stop that takes a while lets them
// expire: the stop wins, the board neither halts nor restarts (the process would exit 75, not 0).
TEST_F(WatchdogTest, WatchdogsExpiringWhileTheProcessStopsRestartNothing) {
    bringUp();
    // The stop has to begin before the expiry. No hook is installed, so the interrupt would
    // otherwise halt the board; the direct restart and halt calls after it are to be ignored as
    // well.
    hw::beginStop();
    hw::fpgaWatchdogExpire(0x08);
    kernel::clockSettle();
    sysQuillmereWatchdogResetNow();
    hw::boardHalt();
    EXPECT_EQ(board.halts(), 0);
    EXPECT_EQ(board.resets(), 0);
    EXPECT_FALSE(hw::boardResetDone());
}

// A stall of the host lets ticks pass unrun, and with them the schedule's pats: the application's
// period starts anew after the stall. 100 ticks before it and 100 after would expire a period of
// 128 without a pat; they do not, while 129 ticks without a pat after it still do.
TEST_F(WatchdogTest, AStallStartsTheApplicationPeriodAnew) {
    bringUp();
    ASSERT_EQ(sysQuillmereWatchdogSetPeriod(125000), 0);
    sysQuillmereWatchdogPat();
    kernel::clockAdvanceTicks1024(100);
    // The stall of 1 s spans 1024 ticks, eight periods of 128, so charging the lapsed ticks to the
    // count would expire it at once.
    ASSERT_TRUE(kernel::clockStall(1000000000ULL));
    kernel::clockAdvanceTicks1024(100);
    EXPECT_GT(sysQuillmereWatchdogCount.load(), 0u) << "a stall is no hang";
    kernel::clockAdvanceTicks1024(30);
    EXPECT_EQ(sysQuillmereWatchdogCount.load(), 0u) << "ticks that run without a pat still expire it";
}

TEST_F(WatchdogTest, ForcedRelayStaysTripped) {
    bringUp();
    sysQuillmereWatchdogSetRelay(0);
    // Bit 0x02 is the inverse of the argument: 0 sets it and 1 clears it. After the forced trip
    // the bit stays clear even when 0 is requested.
    EXPECT_NE(hw::fpgaControlOutputs() & 0x02, 0);
    sysQuillmereWatchdogSetRelay(1);
    EXPECT_EQ(hw::fpgaControlOutputs() & 0x02, 0);
    sysQuillmereWatchdogSetRelay(0);
    EXPECT_NE(hw::fpgaControlOutputs() & 0x02, 0);
    sysQuillmereWatchdogForceRelay();
    sysQuillmereWatchdogSetRelay(0);
    EXPECT_EQ(hw::fpgaControlOutputs() & 0x02, 0);
}

TEST_F(WatchdogTest, PowerFailFiresOncePowerDownBeforeHook) {
    sysQuillmerePfiInit();
    sysQuillmerePfiPowerDownRoutineSet([] { g_events.push_back("power-down"); });
    sysQuillmerePfiHookAdd([] {
        g_events.push_back("hook");
        return 0;
    });
    // Two failures before the interrupt is served and a third afterwards still give one run of
    // each routine.
    hw::inputPowerFail();
    hw::inputPowerFail();
    kernel::clockSettle();
    hw::inputPowerFail();
    kernel::clockSettle();
    EXPECT_EQ(g_events, (std::vector<std::string>{"power-down", "hook"}));
    EXPECT_EQ(sysQuillmereGetLedState(QUILLMERE_LED_FAULT), LED_FLASHING);
    sysQuillmereSetLedState(0, LED_ON);  // frozen
    EXPECT_EQ(sysQuillmereGetLedState(0), LED_OFF);
}

TEST_F(WatchdogTest, PowerFailFromSignalIsPolled) {
    sysQuillmerePfiInit();
    sysQuillmerePfiHookAdd([] {
        g_events.push_back("hook");
        return 0;
    });
    hw::inputPowerFailFromSignal();
    // The signal variant runs no hook in the caller; the failure is picked up by polling, here
    // within 32 ticks (31.25 ms).
    EXPECT_TRUE(g_events.empty());
    kernel::clockAdvanceTicks1024(32);
    EXPECT_EQ(g_events, std::vector<std::string>{"hook"});
}

TEST_F(WatchdogTest, SupplyInputs) {
    sysQuillmerePfiInit();
    // Supplies are numbered from 1, and a result of 1 means failed.
    hw::setPsuFailed(2, true);
    EXPECT_EQ(sysQuillmerePfiP1PsuFail(), 0);
    EXPECT_EQ(sysQuillmerePfiP2PsuFail(), 1);
}

TEST_F(WatchdogTest, BatteryStatusNeverBlocksAndFollowsTheTest) {
    EXPECT_GT(sysQuillmereBatteryInit(200, 15), 0);
    // No clock time has passed since the start, so the first test has not run and the status call
    // returns at once instead of waiting for it.
    EXPECT_EQ(sysQuillmereBatteryGetStatus(), QUILLMERE_BATTERY_NOT_TESTED);
    kernel::clockAdvanceSysTicks(3);
    EXPECT_EQ(sysQuillmereBatteryGetStatus(), QUILLMERE_BATTERY_GOOD);
    EXPECT_EQ(hw::fpgaControlOutputs() & 0x04, 0);  // load removed after the test
    hw::setBatteryGood(false);
    // 15 * 60 * 60 is 54000 system ticks, the interval given as 15 at the start. The extra 3 give
    // the repeated test the same time to finish as the first one had.
    kernel::clockAdvanceSysTicks(15 * 60 * 60 + 3);
    EXPECT_EQ(sysQuillmereBatteryGetStatus(), QUILLMERE_BATTERY_FAULT);
}

}  // namespace
