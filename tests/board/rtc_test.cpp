// The clock chip driver against the simulated DS3231, in manual time.
#include <gtest/gtest.h>

#include <ctime>

#include "board/rtc.h"
#include "board/test_board.h"
#include "hw/sim_board.h"
#include "testsupport/temp_dir.h"

namespace {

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
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};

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
    const std::tm in = makeTime(2024, 2, 1, 13, 45, 30, 5);
    ASSERT_EQ(set(in), 0);
    std::tm out{};
    ASSERT_EQ(get(&out), 0);
    EXPECT_EQ(out.tm_year, 124);
    EXPECT_EQ(out.tm_mon, 2);
    EXPECT_EQ(out.tm_mday, 1);
    EXPECT_EQ(out.tm_hour, 13);
    EXPECT_EQ(out.tm_min, 45);
    EXPECT_GE(out.tm_sec, 30);
    EXPECT_EQ(out.tm_wday, 5);
    EXPECT_EQ(out.tm_yday, 60);
}

TEST_F(RtcTest, OscillatorStopFailsGetUntilSet) {
    hw::stopRtcOscillator();
    std::tm t{};
    EXPECT_EQ(get(&t), -1);
    EXPECT_EQ(stopped(), 1);
    ASSERT_EQ(set(makeTime(2030, 5, 15, 8, 0, 0, 6)), 0);
    EXPECT_EQ(stopped(), 0);
    EXPECT_EQ(get(&t), 0);
    EXPECT_EQ(t.tm_year, 130);
}

}  // namespace
