// The two 1024 Hz tick tables, the FPGA interrupt demultiplexer and the 1/1024 s counter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board/fpga_int.h"
#include "board/rtc.h"
#include "board/ticks.h"
#include "board/timers.h"
#include "hw/bus.h"
#include "hw/regs/fpga.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

using hw::regs::fpga::Control;
using hw::regs::fpga::Spi;
constexpr auto kControl = hw::regs::Window<Control>::at(hw::regs::fpga::kControlWindowAddress);
constexpr auto kSpi = hw::regs::Window<Spi>::at(hw::regs::fpga::kSpiWindowAddress);

std::vector<int> g_calls;
template <int N>
void hook() {
    g_calls.push_back(N);
}

class TicksTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_EQ(sysFpgaIntInit(), 0);
    }
    void startFpgaTick() {
        int rc = 99;
        ASSERT_TRUE(board.runInTask([&] { rc = sysQuillmereFpgaRTCPtiInit(1024); }));
        ASSERT_EQ(rc, 0);
        g_calls.clear();
    }
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

TEST_F(TicksTest, FpgaTickRunsOnlyOnceTheClockOutputIsEnabled) {
    ASSERT_EQ(sysQuillmereFpgaRTCPtiHookAdd(hook<1>), 0);
    kernel::clockAdvanceTicks1024(64);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_FALSE(hw::rtc32kHzRunning());
    startFpgaTick();
    EXPECT_TRUE(hw::rtc32kHzRunning());
    kernel::clockAdvanceTicks1024(1024);
    EXPECT_EQ(g_calls.size(), 1024u);
}

TEST_F(TicksTest, HooksRunInSlotOrderAndFullTablesRefuse) {
    struct Table {
        const char* name;
        int (*add)(TickHook);
        int slots;
    };
    const Table tables[] = {{"processor", sysQuillmerePtiHookAdd, QUILLMERE_MAX_NUMBER_OF_PTI_HOOKS},
                            {"fpga", sysQuillmereFpgaRTCPtiHookAdd, QUILLMERE_MAX_NUMBER_OF_FPGA_RTC_PTI_HOOKS}};
    const TickHook hooks[] = {hook<0>, hook<1>, hook<2>, hook<3>, hook<4>, hook<5>};
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        boardDriversResetForTest();
        sysQuillmereTimerPoolInit();
        sysRtcInit();
        ASSERT_EQ(sysFpgaIntInit(), 0);
        sysQuillmerePtiInit(1024);
        startFpgaTick();
        for (int i = 0; i < t.slots; ++i) EXPECT_EQ(t.add(hooks[i]), 0);
        EXPECT_EQ(t.add(hooks[5]), -1);
        EXPECT_NE(board.console().find("hook table full"), std::string::npos);
        g_calls.clear();
        kernel::clockAdvanceTicks1024(1);
        std::vector<int> expected;
        for (int i = 0; i < t.slots; ++i) expected.push_back(i);
        EXPECT_EQ(g_calls, expected);
    }
}

TEST_F(TicksTest, MillisecondCounterCountsProcessorTicksAndWraps) {
    sysQuillmerePtiInit(1024);
    ASSERT_EQ(sysQuillmerePtiHookAdd([] { sysMillisecondCounter(); }), 0);
    kernel::clockAdvanceTicks1024(1024);
    const std::uint32_t oneSecond = MessageSchedulerGetMSCounter();
    EXPECT_GE(oneSecond, 1023u);
    EXPECT_LE(oneSecond, 1025u);
    boardSetMillisecondCounterForTest(0xFFFFFFFEu);
    kernel::clockAdvanceTicks1024(3);
    const std::uint32_t after = MessageSchedulerGetMSCounter();
    EXPECT_LT(after, 5u);                                            // wrapped
    EXPECT_EQ(static_cast<std::uint32_t>(after - 0xFFFFFFFEu), 3u);  // the unsigned difference spans it
}

TEST_F(TicksTest, RestartShortensExactlyOnePeriod) {
    std::vector<std::uint64_t> times;
    static std::vector<std::uint64_t>* sink = nullptr;
    sink = &times;
    sysQuillmerePtiInit(1024);
    ASSERT_EQ(sysQuillmerePtiHookAdd([] { sink->push_back(kernel::clockNowNs()); }), 0);
    kernel::clockAdvanceTicks1024(2);
    sysQuillmerePtiRestart();
    kernel::clockAdvanceTicks1024(5);
    ASSERT_GE(times.size(), 5u);
    std::vector<std::uint64_t> periods;
    for (std::size_t i = 1; i < times.size(); ++i) periods.push_back(times[i] - times[i - 1]);
    const std::uint64_t normal = periods[0];
    int shortOnes = 0;
    for (std::uint64_t p : periods) {
        if (p < normal - 1000) {
            ++shortOnes;
            EXPECT_NEAR(static_cast<double>(p), 1e9 / 1298, 2000.0);
        }
    }
    EXPECT_EQ(shortOnes, 1);
    sink = nullptr;
}

std::vector<std::string> g_served;
void record(std::intptr_t source) { g_served.push_back("src" + std::to_string(source)); }
void ackTick(std::intptr_t) {
    g_served.push_back("src0");
    hw::busWrite8(kControl, Control::kTickAck, 0);
}

TEST_F(TicksTest, DemultiplexerServesOneSourcePerInterruptInOrder) {
    g_served.clear();
    ASSERT_EQ(sysFpgaIntConnect(FPGA_INT_RTC_TICK, ackTick, 0), 0);
    ASSERT_EQ(sysFpgaIntConnect(
                  FPGA_INT_B_REL_IO,
                  [](std::intptr_t) {
                      g_served.push_back("src2");
                      hw::busWrite16(kControl, Control::kOwnLines, hw::regs::fpga::kOwnLinesAck);
                  },
                  0),
              0);
    ASSERT_EQ(sysFpgaIntEnable(FPGA_INT_RTC_TICK), 0);
    ASSERT_EQ(sysFpgaIntEnable(FPGA_INT_B_REL_IO), 0);
    hw::partnerReleasesIo();
    hw::fpgaTickPulse();
    kernel::clockSettle();
    EXPECT_EQ(g_served, (std::vector<std::string>{"src0", "src2"}));
}

TEST_F(TicksTest, SpiErrorIsAcknowledgedBeforeItsRoutine) {
    static std::uint16_t seen = 0xFFFF;
    ASSERT_EQ(sysFpgaIntConnect(
                  FPGA_INT_SPI_ERROR, [](std::intptr_t) { seen = hw::busRead16(kSpi, Spi::kControl); }, 0),
              0);
    ASSERT_EQ(sysFpgaIntEnable(FPGA_INT_SPI_ERROR), 0);
    hw::spiError(0x0400);
    kernel::clockSettle();
    EXPECT_EQ(seen & 0x0200, 0);  // acknowledged: enable flag cleared, error bits cleared
    EXPECT_EQ(seen & 0x7C00, 0);
}

TEST_F(TicksTest, UnconnectedSourceIsMaskedNotLeftInterrupting) {
    ASSERT_EQ(sysFpgaIntEnable(FPGA_INT_SPARE), 0);
    hw::spareInterrupt();
    kernel::clockSettle();
    const std::string console = board.console();
    EXPECT_NE(console.find("Spurious interrupt 0x4"), std::string::npos);
    EXPECT_EQ(console.find("Spurious interrupt 0x4"), console.rfind("Spurious interrupt 0x4"));
    EXPECT_EQ(hw::busRead8(kControl, Control::kStatus) & 0x20, 0);  // masked
}

TEST_F(TicksTest, SourceNumbersOutOfRangeAreRefused) {
    EXPECT_EQ(sysFpgaIntConnect(5, record, 0), -1);
    EXPECT_EQ(sysFpgaIntEnable(5), -1);
    EXPECT_EQ(sysFpgaIntDisable(5), -1);
    EXPECT_EQ(sysFpgaIntDisable(4), 0);
}

// A host that holds the process up (clockStall): the ticks of the stall do not run, one at a time or
// at all; the tick after them runs once and tells its hooks how many passed, so the millisecond
// counter counts them, while a hook that judges the work done in time (a watchdog) sees one tick.
std::vector<std::uint32_t> g_lapses;
TEST_F(TicksTest, AStallRunsOneTickThatCarriesTheTicksThatPassed) {
    sysQuillmerePtiInit(1024);
    ASSERT_EQ(sysQuillmerePtiHookAdd([] { sysMillisecondCounter(); }), 0);
    startFpgaTick();
    g_lapses.clear();
    ASSERT_EQ(sysQuillmereFpgaRTCPtiHookAdd([] { g_lapses.push_back(sysQuillmereFpgaRTCPtiLapsed()); }), 0);
    kernel::clockAdvanceTicks1024(8);
    ASSERT_EQ(g_lapses, std::vector<std::uint32_t>(8, 0));
    for (const std::uint64_t seconds : {std::uint64_t{20}, std::uint64_t{3600}}) {
        SCOPED_TRACE(seconds);
        g_lapses.clear();
        const std::uint32_t before = MessageSchedulerGetMSCounter();
        ASSERT_TRUE(kernel::clockStall(seconds * 1000000000ULL));
        ASSERT_EQ(g_lapses.size(), 1u) << "one tick runs for the whole stall";
        EXPECT_NEAR(static_cast<double>(g_lapses[0]) + 1, seconds * 1024.0, 1.0);
        // The timer's period is a whole number of bus clocks: 1/1024 s within 6 ppm.
        EXPECT_NEAR(static_cast<double>(MessageSchedulerGetMSCounter() - before), seconds * 1024.0,
                    seconds * 1024.0 * 6e-6 + 1);
        EXPECT_EQ(sysQuillmereFpgaRTCPtiLapsed(), 0u) << "outside a tick";
        kernel::clockAdvanceTicks1024(2);
        EXPECT_EQ(g_lapses.size(), 3u);
        EXPECT_EQ(g_lapses.back(), 0u) << "the ticks after it are plain ticks";
    }
}

// On the real clock the processor tick's re-arms run in the kernel's batches of timer steps: every
// period still counts, the ones of a batch one after the other (counted once per batch, the
// millisecond counter and the other hooks ran at about a sixteenth of their rate).
TEST(ProcessorTickRealClock, EveryPeriodRunsWhenTheTicksComeInBatches) {
    kernel::clockStart(kernel::ClockMode::Real);
    {
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path(), testboard::Options{.startClock = false});
        ASSERT_TRUE(board.ok()) << board.error();
        static std::atomic<std::uint32_t> ticks{0};
        sysQuillmerePtiInit(1024);
        ASSERT_EQ(sysQuillmerePtiHookAdd([] { ticks.fetch_add(1); }), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // running
        const std::uint64_t startNs = kernel::clockNowNs();
        const std::uint32_t startTicks = ticks.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double periods = static_cast<double>(kernel::clockNowNs() - startNs) * 1024 / 1e9;
        const double counted = ticks.load() - startTicks;
        // Generous for a loaded host, whose stalls delay ticks.
        EXPECT_GT(counted, periods / 2) << counted << " of " << periods;
        EXPECT_LT(counted, periods + 20) << counted << " of " << periods;
    }
    kernel::clockShutdown();
}

// A host that stops the process (here: the interrupt lock held for 300 ms, so no routine runs)
// costs the processor tick no period: the ones that passed are counted with the tick after them, so
// the millisecond counter is back within a batch of the periods that passed.
TEST(ProcessorTickRealClock, APeriodOwedAfterAStallStillCounts) {
    kernel::clockStart(kernel::ClockMode::Real);
    {
        testsupport::TempDir dir;
        testboard::TestBoard board(dir.path(), testboard::Options{.startClock = false});
        ASSERT_TRUE(board.ok()) << board.error();
        sysQuillmerePtiInit(1024);
        ASSERT_EQ(sysQuillmerePtiHookAdd([] { sysMillisecondCounter(); }), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // running
        const std::uint64_t startNs = kernel::clockNowNs();
        const std::uint32_t startCount = MessageSchedulerGetMSCounter();
        const auto behind = [&] {
            const std::uint32_t counted = MessageSchedulerGetMSCounter() - startCount;
            const std::uint64_t periods = (kernel::clockNowNs() - startNs) * 1024 / 1000000000ULL;
            return periods > counted ? periods - counted : 0;
        };
        const int key = intLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        intUnlock(key);
        // Dropped periods would leave the counter some 300 behind for good.
        bool caughtUp = false;
        for (int waited = 0; waited < 30000 && !caughtUp; ++waited) {
            caughtUp = behind() <= 64;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(caughtUp) << behind() << " periods behind";
    }
    kernel::clockShutdown();
}

}  // namespace
