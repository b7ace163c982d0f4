// The clock chip driver against the simulated DS3231, in manual time.
#include <gtest/gtest.h>

#include <ctime>

#include "board/fpga_int.h"
#include "board/i2c.h"
#include "board/rtc.h"
#include "board/ticks.h"
#include "board/timers.h"
#include "hw/interrupts.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

// Runs the clock chip driver inside kernel tasks and checks the times it decodes, the raw
// registers, the bus waits and its error codes. The fixture's helpers hand back the driver's
// return code, starting from 99 so that a call that did not run cannot look like a result. Faults
// are set up beforehand through the hw switches, the timer pool or the board options. The
// persistence tests build several boards one after another on the same directory, which carries
// the chip's state over. makeTime takes a full year but a zero-based month and normalises nothing,
// so impossible dates reach the driver unchanged.
std::tm makeTime(int year, int mon, int mday, int hour, int min, int sec, int wday) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = wday;
    return t;
}

class RtcTest : public ::testing::Test {
protected:
    // Declared before the board, which is built on its path and is destroyed first.
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};

    // EXPECT_TRUE is used here because the ASSERT macros return without a value and so do not
    // compile in a function that returns int.
    int get(std::tm* t) {
        int rc = 99;
        EXPECT_TRUE(board.runInTask([&] { rc = sysRtcGet(t); }));
        return rc;
    }
    int set(const std::tm& t) {
        int rc = 99;
        EXPECT_TRUE(board.runInTask([&] { rc = sysRtcSet(&t); }));
        return rc;
    }
    // Gives 1 while the stop flag is set or cannot be read, and 0 once a time has been set.
    int stopped() {
        int rc = 99;
        EXPECT_TRUE(board.runInTask([&] { rc = sysRtcOscillatorStopped(); }));
        return rc;
    }
};

TEST_F(RtcTest, FreshChipFollowsTheHostTime) {
    ASSERT_TRUE(board.ok()) << board.error();
    std::tm t{};
    ASSERT_EQ(get(&t), 0);
    EXPECT_EQ(t.tm_year, 124);  // 2024-01-01, the test host's time
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_yday, 0);
}

TEST_F(RtcTest, SetThenGetRoundTripsWithCenturyBit) {
    // A Friday just after a leap day. makeTime leaves tm_yday at 0, so the 60 expected below (31 +
    // 29 days before 1 March) has to be worked out by the driver.
    const std::tm in = makeTime(2024, 2, 1, 13, 45, 30, 5);
    ASSERT_EQ(set(in), 0);
    std::tm out{};
    ASSERT_EQ(get(&out), 0);
    EXPECT_EQ(out.tm_year, 124);
    EXPECT_EQ(out.tm_mon, 2);
    EXPECT_EQ(out.tm_mday, 1);
    EXPECT_EQ(out.tm_hour, 13);
    EXPECT_EQ(out.tm_min, 45);
    // The bus waits of set and get move the manual clock on, so the seconds may have advanced past
    // 30.
    EXPECT_GE(out.tm_sec, 30);
    EXPECT_EQ(out.tm_wday, 5);
    EXPECT_EQ(out.tm_yday, 60);
}

TEST_F(RtcTest, OscillatorStopFailsGetUntilSet) {
    hw::stopRtcOscillator();
    std::tm t{};
    EXPECT_EQ(get(&t), -1);
    EXPECT_EQ(stopped(), 1);
    // Setting the time is what clears the latched flag; the get after it succeeds again.
    ASSERT_EQ(set(makeTime(2030, 5, 15, 8, 0, 0, 6)), 0);
    EXPECT_EQ(stopped(), 0);
    EXPECT_EQ(get(&t), 0);
    EXPECT_EQ(t.tm_year, 130);
}

TEST_F(RtcTest, ImpossibleTimesAreRefusedWithoutBusTraffic) {
    struct Case {
        const char* what;
        std::tm t;
    };
    // Every row spoils one field and leaves the others in range, so a refusal can be put down to
    // that field. The accepted years end at 2099 and begin at 2000.
    const Case cases[] = {
        {"second 60", makeTime(2024, 0, 1, 0, 0, 60, 1)},   {"minute 60", makeTime(2024, 0, 1, 0, 60, 0, 1)},
        {"hour 24", makeTime(2024, 0, 1, 24, 0, 0, 1)},     {"month 12", makeTime(2024, 12, 1, 0, 0, 0, 1)},
        {"day 0", makeTime(2024, 0, 0, 0, 0, 0, 1)},        {"31 February", makeTime(2024, 1, 31, 0, 0, 0, 1)},
        {"29 Feb 2023", makeTime(2023, 1, 29, 0, 0, 0, 1)}, {"31 April", makeTime(2024, 3, 31, 0, 0, 0, 1)},
        {"year 2100", makeTime(2100, 0, 1, 0, 0, 0, 1)},    {"year 1999", makeTime(1999, 11, 31, 0, 0, 0, 1)},
        {"weekday 7", makeTime(2024, 0, 1, 0, 0, 0, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In manual time a bus wait would move this clock, so an unchanged reading shows the
        // refusal came before the first register access.
        const std::uint64_t before = kernel::clockNowNs();
        EXPECT_EQ(set(c.t), -1);
        EXPECT_EQ(kernel::clockNowNs(), before);  // no bus delays ran
    }
    EXPECT_EQ(set(makeTime(2024, 1, 29, 23, 59, 59, 4)), 0);  // a real leap day
}

TEST_F(RtcTest, DayOfYearAndCalendarAgreeWithTheCLibrary) {
    // 2000 is a leap year by the 400-year rule, 2023 a common year, 2024 an ordinary leap year and
    // 2099 the last year accepted.
    for (int year : {2000, 2023, 2024, 2099}) {
        for (int mon = 0; mon < 12; ++mon) {
            for (int mday : {1, 28, 29, 30, 31}) {
                std::tm t = makeTime(year, mon, mday, 12, 0, 0, 0);
                // timegm normalises a date that does not exist: 30 February 2023 becomes 2 March.
                // It also rewrites t itself, so the comparison below uses the loop's mday and mon.
                const std::time_t secs = timegm(&t);
                std::tm back{};
                gmtime_r(&secs, &back);
                const bool real = back.tm_mday == mday && back.tm_mon == mon;
                ASSERT_EQ(rtcDateValid(mday, mon, year - 1900), real) << year << "-" << mon + 1 << "-" << mday;
                if (real) {
                    ASSERT_EQ(rtcDayOfYear(mday, mon, year - 1900), back.tm_yday);
                }
            }
        }
    }
    // The same 1 March in a leap and a common year: 31 + 29 = 60 against 31 + 28 = 59.
    EXPECT_EQ(rtcDayOfYear(1, 2, 124), 60);
    EXPECT_EQ(rtcDayOfYear(1, 2, 123), 59);
}

TEST_F(RtcTest, RegistersHoldBcdWithTheCenturyBit) {
    ASSERT_EQ(set(makeTime(2024, 11, 31, 23, 59, 58, 2)), 0);
    std::uint8_t regs[7] = {};
    int rc = 99;
    // Reads the seven time registers directly, past the driver's decoding. The seconds in regs[0]
    // are not compared, since they may have moved on since the set.
    ASSERT_TRUE(board.runInTask([&] { rc = i2cRead(0, 0xD0, I2C_TRANSACTION_REGISTER, 0, 7, regs); }));
    ASSERT_EQ(rc, 0);
    // Each decimal digit takes four bits, so 59 is stored as 0x59 and not as 0x3B.
    EXPECT_EQ(regs[1], 0x59);
    EXPECT_EQ(regs[2], 0x23);
    EXPECT_EQ(regs[3], 3);  // weekday + 1
    EXPECT_EQ(regs[4], 0x31);
    // Month 11 is stored one-based as BCD 0x12, and the century bit 0x80 makes it 0x92.
    EXPECT_EQ(regs[5], 0x92);  // December with the century bit
    EXPECT_EQ(regs[6], 0x24);
}

TEST_F(RtcTest, MissingChipIsAnErrorEverywhere) {
    // From here the chip acknowledges nothing, so get and set fail on the bus and not on their
    // arguments.
    hw::setRtcNack(true);
    std::tm t{};
    EXPECT_EQ(get(&t), -1);
    EXPECT_EQ(set(makeTime(2024, 0, 1, 0, 0, 0, 1)), -1);
    EXPECT_EQ(stopped(), 1);  // unreadable flag: not to be trusted
    std::uint8_t byte = 0x5A;
    int rc = 0;
    ASSERT_TRUE(board.runInTask([&] { rc = i2cRead(0, 0xD0, I2C_TRANSACTION_REGISTER, 0, 1, &byte); }));
    EXPECT_EQ(rc, -1);
    EXPECT_NE(board.console().find("i2cCmdPacket.status - 0x5\n"), std::string::npos);
}

TEST_F(RtcTest, RefusedTransactionTypeIsAnError) {
    std::uint8_t byte = 0x5A;
    int rc = 0;
    ASSERT_TRUE(board.runInTask([&] { rc = i2cRead(0, 0xD0, 1, 0, 1, &byte); }));
    EXPECT_EQ(rc, -1);
    // A refused read leaves the caller's buffer as it was.
    EXPECT_EQ(byte, 0x5A);
    ASSERT_TRUE(board.runInTask([&] { rc = i2cRead(1, 0xD0, I2C_TRANSACTION_REGISTER, 0, 1, &byte); }));
    EXPECT_EQ(rc, -1);  // unit 1 never initialised
    EXPECT_NE(board.console().find("I2C driver for unit 1 not initialized.\n"), std::string::npos);
    // A read of zero bytes is refused as well, although unit, address and type are valid.
    ASSERT_TRUE(board.runInTask([&] { rc = i2cRead(0, 0xD0, I2C_TRANSACTION_REGISTER, 0, 0, &byte); }));
    EXPECT_EQ(rc, -1);
}

// The driver waits 60 us before and after each register access, 1 ms inside a read-modify-write
// and 10 ms after each byte written; waits that follow each other are taken as one, and the bus
// time stays: a byte written costs its 10 ms, 5 read-modify-writes and 13 accesses (over 15 ms),
// a byte read 7 read-modify-writes and 16 accesses (over 8.9 ms).
TEST_F(RtcTest, EveryWaitOfTheBusIsKept) {
    constexpr std::uint64_t kUs = 1000;
    std::tm t{};
    std::uint64_t start = kernel::clockNowNs();
    ASSERT_EQ(get(&t), 0);  // the status and the 7 time registers
    // For a byte read, 7 x 1000 + 16 x 120 = 8920 us, where 120 is the 60 us before plus the 60 us
    // after an access. Eight bytes make at least 71.36 ms; kUs turns that into the clock's
    // nanoseconds.
    EXPECT_GE(kernel::clockNowNs() - start, 8 * (7 * 1000 + 16 * 120) * kUs);
    start = kernel::clockNowNs();
    ASSERT_EQ(set(makeTime(2024, 5, 6, 7, 8, 9, 4)), 0);  // the 7 time registers and the status
    // For a byte written, 10000 + 5 x 1000 + 13 x 120 = 16560 us, so eight bytes take at least
    // 132.48 ms.
    EXPECT_GE(kernel::clockNowNs() - start, 8 * (10000 + 5 * 1000 + 13 * 120) * kUs);
}

TEST_F(RtcTest, LostTimerInterruptFailsInsteadOfHanging) {
    hw::intDisable(hw::kVectorGpt1);  // timer 0's interrupt never arrives
    std::tm t{};
    // The helper also expects the task to finish, so a driver that waited on without end would
    // fail there.
    EXPECT_EQ(get(&t), -1);
    hw::intEnable(hw::kVectorGpt1);
}

TEST_F(RtcTest, BusyDelayTimerFailsTheTransfer) {
    // The test takes the I2C delay timer first, with a callback that does nothing. The driver then
    // cannot get it for its waits and has to report the failure.
    ASSERT_EQ(sysQuillmereTimerPoolAttach(
                  QUILLMERE_TIMER_I2C, 1000, [](std::uint16_t) {}, 1, 0),
              0);
    std::tm t{};
    EXPECT_EQ(get(&t), -1);
}

TEST(RtcPersistence, TimeSurvivesARestartAndBatteryRemovalStopsIt) {
    // Outlives the three boards below; the inner blocks destroy one board before the next opens
    // the same directory.
    testsupport::TempDir dir;
    {
        testboard::TestBoard board(dir.path());
        int rc = 99;
        std::tm t = makeTime(2031, 6, 4, 10, 0, 0, 5);
        ASSERT_TRUE(board.runInTask([&] { rc = sysRtcSet(&t); }));
        ASSERT_EQ(rc, 0);
    }
    {
        testboard::TestBoard board(dir.path());
        std::tm t{};
        int rc = 99;
        ASSERT_TRUE(board.runInTask([&] { rc = sysRtcGet(&t); }));
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(t.tm_year, 131);
        EXPECT_EQ(t.tm_mon, 6);
        EXPECT_EQ(t.tm_mday, 4);
        EXPECT_EQ(t.tm_wday, 5);
    }
    testboard::Options options;
    // The directory still holds the time set in 2031, so the failure below comes from the removed
    // battery and not from a fresh chip.
    options.boardToml = "[identity]\nmac = \"02:10:20:30:40:50\"\n[power]\nrtc_battery_removed = true\n";
    testboard::TestBoard board(dir.path(), options);
    std::tm t{};
    int rc = 99;
    ASSERT_TRUE(board.runInTask([&] { rc = sysRtcGet(&t); }));
    EXPECT_EQ(rc, -1);
    ASSERT_TRUE(board.runInTask([&] { rc = sysRtcOscillatorStopped(); }));
    EXPECT_EQ(rc, 1);
}

// The chip's oscillator stops only while it is unpowered; once the board is on it runs again and
// feeds the FPGA tick, while the flag that records the stop stays latched until the time is set.
TEST(RtcPersistence, StoppedFlagLeavesTheFpgaTickRunningAtEveryStart) {
    testsupport::TempDir dir;
    // Static because the tick hook is a lambda without captures, which can reach a static variable
    // but not an ordinary local.
    static int s_ticks = 0;
    // The order matters: the second start has its battery back, yet the flag latched by the first
    // must still read 1, as nothing sets the time in between.
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "battery removed" : "battery back");
        testboard::Options options;
        options.boardToml = std::string("[identity]\nmac = \"02:10:20:30:40:50\"\n[power]\nrtc_battery_removed = ") +
                            (removed ? "true" : "false") + "\n";
        testboard::TestBoard board(dir.path(), options);
        ASSERT_TRUE(board.ok()) << board.error();
        ASSERT_EQ(sysFpgaIntInit(), 0);
        int rc = 99;
        ASSERT_TRUE(board.runInTask([&] { rc = sysQuillmereFpgaRTCPtiInit(1024); }));
        ASSERT_EQ(rc, 0);
        // Cleared before the hook is added, so that the count covers just the advance below: 1024
        // clock ticks at a rate of 1024 give 1024 calls.
        s_ticks = 0;
        ASSERT_EQ(sysQuillmereFpgaRTCPtiHookAdd([] { ++s_ticks; }), 0);
        kernel::clockAdvanceTicks1024(1024);
        EXPECT_EQ(s_ticks, 1024);
        ASSERT_TRUE(board.runInTask([&] { rc = sysRtcOscillatorStopped(); }));
        EXPECT_EQ(rc, 1);
    }
}

}  // namespace
