// Redundancy lines and the general-purpose timer pool with the serial-line enables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/fpga_int.h"
#include "board/leds.h"
#include "board/redundancy.h"
#include "board/timers.h"
#include "board/watchdog.h"
#include "hw/bus.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

using hw::regs::fpga::Control;
using hw::regs::immr::ImmrRegs;
constexpr auto kControl = hw::regs::Window<Control>::at(hw::regs::fpga::kControlWindowAddress);

// The hooks and timer callbacks are lambdas without captures or plain functions, so they record
// through a global. Each fixture clears it in SetUp, otherwise events of one test would count in
// the next.
std::vector<std::string> g_events;

class RedundancyTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_EQ(sysFpgaIntInit(), 0);
        ASSERT_EQ(sysQuillmereRedundantInit(), 0);
    }
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

// Claim and release exclude each other: the release drops IO as it raises REL_IO. INIT_OK is set
// beforehand to show that changing this pair leaves the other lines of the register as they were.
TEST_F(RedundancyTest, IoClaimAndReleaseAreExclusiveOtherLinesSurvive) {
    SysQuillmereRedundantSetA_INIT_OK(1);
    SysQuillmereRedundantSetA_IO();
    EXPECT_EQ(SysQuillmereRedundantGetA_IO(), 1);
    SysQuillmereRedundantSetA_REL_IO();
    EXPECT_EQ(SysQuillmereRedundantGetA_IO(), 0);
    EXPECT_EQ(SysQuillmereRedundantGetA_REL_IO(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetA_INIT_OK(), 1);
}

TEST_F(RedundancyTest, WritesKeepTheMaskBits) {
    // Bits 2, 3, 5, 6, 9 and 11..14 as written; bit 10 (A_CSP) is an input of the FPGA.
    hw::busWrite16(kControl, Control::kOwnLines, 0x7A6C);
    SysQuillmereRedundantSetA_INIT_OK(0);
    EXPECT_EQ(hw::redundancyOwnLines(), 0x786C);  // only bit 9 cleared
    SysQuillmereRedundantSetA_INIT_OK(1);
    EXPECT_EQ(hw::redundancyOwnLines(), 0x7A6C);
}

TEST_F(RedundancyTest, StartUpSelfTestStepsKeepPrimaryForcedLocked) {
    SysQuillmereRedundantSetA_PRIMARY(1);
    SysQuillmereRedundantSetA_FORCED();
    SysQuillmereRedundantSetA_LOCKED();
    // The self-test steps are posted after the lines are set, so a step that wrote the whole
    // register from its own idea of it would lose PRIMARY, FORCED or LOCKED.
    for (int code : {33, 35, 36, 37, 39}) sysQuillmerePostMessage(code, 1, "STEP");
    EXPECT_EQ(SysQuillmereRedundantGetA_PRIMARY(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetA_FORCED(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetA_LOCKED(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetA_REL_IO(), 1);
    SysQuillmereRedundantSetA_PRIMARY(0);
    EXPECT_EQ(SysQuillmereRedundantGetA_PRIMARY(), 0);
    EXPECT_EQ(board.console().find("SET_A_PRI FAILED"), std::string::npos);
}

TEST_F(RedundancyTest, PartnerLinesAndSimplex) {
    // The value has five bits set, 1, 7, 8, 9 and 10, one for each of the five lines read below.
    hw::setPartnerLines(0x0782);
    EXPECT_EQ(SysQuillmereRedundantGetB_PRIMARY(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetB_IO(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetB_FAILED(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetB_INIT_OK(), 1);
    EXPECT_EQ(SysQuillmereRedundantGetB_CSP(), 1);
    hw::setPartnerLines(0);
    EXPECT_EQ(SysQuillmereRedundantGetB_INIT_OK(), 0);
    EXPECT_EQ(SysQuillmereRedundantGetSimplex(), 0u);
}

TEST_F(RedundancyTest, PartnerReleaseAcknowledgesAndRunsTheHook) {
    SysQuillmereRedundantSetA_IO();
    hw::partnerReleasesIo();
    // Lets the work started by the partner's release finish before the status is looked at;
    // without it the checks could run too early.
    kernel::clockSettle();
    EXPECT_EQ(hw::busRead8(kControl, Control::kStatus) & 0x01, 0);  // acknowledged without a hook
    EXPECT_EQ(SysQuillmereRedundantGetA_IO(), 1);
    sysQuillmereRedundantB_REL_IO_HookAdd([] { g_events.push_back("released"); });
    hw::partnerReleasesIo();
    kernel::clockSettle();
    EXPECT_EQ(g_events, std::vector<std::string>{"released"});
    // A null pointer takes the hook out again. The next release is still handled, and the count
    // stays at 1.
    sysQuillmereRedundantB_REL_IO_HookAdd(nullptr);
    hw::partnerReleasesIo();
    kernel::clockSettle();
    EXPECT_EQ(g_events.size(), 1u);
}

class TimersTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        ASSERT_TRUE(board.ok()) << board.error();
    }
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

// The argument becomes part of the event, so a test can tell which of several attached timeouts
// has fired.
void record(std::uint16_t arg) {
    // Appended a piece at a time: GCC 12 warns (-Wrestrict) about "t" + std::to_string(arg) in Release.
    g_events.push_back(std::string("t").append(std::to_string(arg)));
}

TEST_F(TimersTest, PeriodArithmetic) {
    struct Case {
        std::uint32_t us;
        int result;
        std::uint16_t reference;
        std::uint16_t prescale;
    };
    // The timer counts 165 steps per microsecond, divided by prescale + 1 until the count fits 16
    // bits. For 1000 us, 165000 / 2 is still too large and 165000 / 3 gives 55000, so the prescale
    // is 2. At 101680 us the largest divisor, 256, gives 65535; one microsecond more gives 65536
    // and is refused, as is a period of 0.
    const Case cases[] = {
        {1, 0, 165, 0}, {101680, 0, 65535, 255}, {1000, 0, 55000, 2}, {101681, -1, 0, 0}, {0, -1, 0, 0}};
    EXPECT_EQ(sysQuillmereTimerPoolMaxPeriod(), 101680u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        // A started timer stays busy until it fires, so the drivers are reset and the pool set up
        // again before each case.
        boardDriversResetForTest();
        sysQuillmereTimerPoolInit();
        EXPECT_EQ(sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FREE, c.us, record, 0, 3), c.result);
        if (c.result == 0) {
            EXPECT_EQ(hw::busRead16(ImmrRegs::gtmReference(3)), c.reference);  // GTRFR4
            EXPECT_EQ(hw::busRead16(ImmrRegs::gtmMode(3)) >> 8, c.prescale);   // GTMDR4 prescale
        }
    }
    EXPECT_EQ(sysQuillmereTimerPoolAttach(4, 100, record, 0, 0), -1);
}

TEST_F(TimersTest, OneShotFreesItselfAndMayRearmInItsCallback) {
    // Static, so that the callbacks below can use it without a capture and still convert to plain
    // function pointers. It is set to 0 separately because a static keeps its value if the test is
    // repeated in one process.
    static int rearms = 0;
    rearms = 0;
    ASSERT_EQ(sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FREE, 500, record, 0, 7), 0);
    EXPECT_EQ(sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FREE, 500, record, 0, 8), -1);  // busy
    // The clock counts nanoseconds and the timer microseconds: 400 us is short of the 500 us
    // period, and the next 200 us pass it. The refused attach has not replaced the pending one, so
    // the event is t7 and not t8.
    kernel::clockAdvance(400000);
    EXPECT_TRUE(g_events.empty());
    kernel::clockAdvance(200000);
    EXPECT_EQ(g_events, std::vector<std::string>{"t7"});
    // Each callback arms the same timer again, which works only because a one-shot is free before
    // its callback runs. The first raises rearms to 1 and attaches the second, which raises it to
    // 2 and attaches record with 9. That one arms nothing, so the chain ends after three events,
    // 300 us in all.
    auto again = [](std::uint16_t arg) {
        g_events.push_back("again");
        if (++rearms < 3)
            sysQuillmereTimerPoolAttach(
                QUILLMERE_TIMER_FREE, 100,
                +[](std::uint16_t) {
                    g_events.push_back("again");
                    if (++rearms < 3) sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FREE, 100, record, 0, 9);
                },
                0, arg);
    };
    g_events.clear();
    ASSERT_EQ(sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FREE, 100, again, 0, 1), 0);
    kernel::clockAdvance(1000000);
    EXPECT_EQ(g_events, (std::vector<std::string>{"again", "again", "t9"}));
}

TEST_F(TimersTest, PeriodicTimerStaysBusy) {
    ASSERT_EQ(sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FLASH, 1000, record, 1, 2), 0);
    // 10 ms at a period of 1 ms gives ten events. The attach below is refused, since a periodic
    // timer does not free itself.
    kernel::clockAdvance(10000000);
    EXPECT_EQ(g_events.size(), 10u);
    EXPECT_EQ(sysQuillmereTimerPoolAttach(QUILLMERE_TIMER_FLASH, 1000, record, 0, 2), -1);
}

TEST_F(TimersTest, ModbusTimerReplacesAPendingTimeout) {
    ASSERT_EQ(setupModbusTimer(2000, record, 1), 0);
    kernel::clockAdvance(1000000);
    // Half of the first timeout has passed. Where the pool's attach would refuse a busy timer,
    // this call drops the pending one; if it survived, t1 would be recorded 1 ms later.
    ASSERT_EQ(setupModbusTimer(3000, record, 2), 0);
    kernel::clockAdvance(5000000);
    EXPECT_EQ(g_events, std::vector<std::string>{"t2"});
}

TEST_F(TimersTest, SerialEnablesShareTheRelayByte) {
    ASSERT_EQ(sysFpgaIntInit(), 0);
    int rc = 0;
    ASSERT_TRUE(board.runInTask([&] { rc = sysQuillmereWatchdogInit(); }));
    // With the relay in this state bit 1 of the shared byte is set, and the enables have to carry
    // it along: 0x80 and 0x10 come from the serial line, 0x02 from the relay.
    sysQuillmereWatchdogSetRelay(0);
    EXPECT_EQ(fpgaUartRxEnable(1), -1);  // not yet initialised
    EXPECT_EQ(fpgaUartEnableInit() & 0x82, 0x82);
    EXPECT_EQ(fpgaUartTxEnable(1) & 0x92, 0x92);
    sysQuillmereWatchdogForceRelay();
    // Forcing the relay has cleared bit 1 and this call clears the transmit bit, so 0x80 is left.
    // Writing back an older copy of the byte would set the relay bit again.
    EXPECT_EQ(fpgaUartTxEnable(0) & 0x92, 0x80);
    // Bit 3 of the byte is the backplane-present input, not an output.
    EXPECT_EQ(fpgaUartRxEnable(0) & ~hw::regs::fpga::kControlBackplanePresent, 0x00);
    EXPECT_EQ(hw::fpgaControlOutputs() & 0x02, 0);  // the tripped relay stays tripped
}

}  // namespace
