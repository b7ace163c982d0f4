// The time-proportioning and valve-positioning generators on their own: demand encoding, the
// thresholds with their limits, the tick patterns, and long runs against the averages they promise.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "io_spi/output_generators.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The output over n ticks as a string of 0 and 1.
std::string pattern(QioTimeProportioningOutput& tpo, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        bool on = true;
        tpo.update(&on);
        s += on ? '1' : '0';
    }
    return s;
}

struct EncodeCase {
    float percent;
    i32 tpo, vp;
};

TEST(TimeProportioningOutput, DemandsEncodeRoundedHalfAwayFromZeroWithinTheirRanges) {
    const EncodeCase cases[] = {
        {50.0f, 4096, 4096},  {0.006f, 0, 0},
        {0.007f, 1, 1},       {-0.007f, 0, -1},
        {100.0f, 8192, 8192}, {-50.0f, 0, -4096},
        {150.0f, 8192, 8192}, {-150.0f, 0, -8192},
        {kNaN, 0, 0},         {std::numeric_limits<float>::infinity(), 8192, 8192},
    };
    QioTimeProportioningOutput tpo;
    QioValvePositioningOutput vp;
    for (const EncodeCase& c : cases) {
        EXPECT_EQ(tpo.dioc_encode_TPO_value(c.percent), c.tpo) << c.percent;
        EXPECT_EQ(vp.dioc_encode_TPO_value(c.percent), c.vp) << c.percent;
        tpo.setDemandPercentage(c.percent);
        EXPECT_EQ(tpo.demand(), c.tpo) << c.percent;
    }
}

TEST(TimeProportioningOutput, HalfDemandAtOneTickMinimumGivesTwoOnTwoOff) {
    QioTimeProportioningOutput tpo;
    ASSERT_TRUE(tpo.setTickRate(15625));
    EXPECT_EQ(tpo.setMinimumOnTime(15625), 0u);
    tpo.setDemandPercentage(50.0f);
    EXPECT_EQ(pattern(tpo, 11), "01100110011");
}

struct MinimumCase {
    u32 tickUs, minimumUs;
    u32 cut, ticks;
};

TEST(TimeProportioningOutput, MinimumOnTimesBecomeWholeTicksWithinTheirLimits) {
    const MinimumCase cases[] = {
        {15625, 1, 0, 1},      // below a tick: one tick
        {15625, 15626, 0, 2},  // rounded up
        {15625, 15625 * 240000u, 0, 240000},
        {15625, 15625 * 240000u + 1, 1, 240000},  // cut
        {100000, 4000000000u, 0, 40000},          // 240000 ticks would not fit 32 bits here
    };
    for (const MinimumCase& c : cases) {
        QioTimeProportioningOutput tpo;
        ASSERT_TRUE(tpo.setTickRate(c.tickUs));
        EXPECT_EQ(tpo.setMinimumOnTime(c.minimumUs), c.cut) << c.minimumUs;
        EXPECT_EQ(tpo.onThreshold(), c.ticks << 13) << c.minimumUs;
    }
}

TEST(TimeProportioningOutput, ExtremesResetAndAZeroPeriod) {
    QioTimeProportioningOutput tpo;
    ASSERT_TRUE(tpo.setTickRate(10000));
    tpo.setMinimumOnTime(30000);  // three ticks
    tpo.setDemandPercentage(0.0f);
    EXPECT_EQ(pattern(tpo, 50), std::string(50, '0'));
    tpo.setDemandPercentage(100.0f);
    EXPECT_EQ(pattern(tpo, 50), "00" + std::string(48, '1')) << "on after three ticks' worth, never off";
    tpo.reset();
    EXPECT_EQ(pattern(tpo, 3), "000") << "a reset output switches off at the next tick";

    EXPECT_FALSE(tpo.setTickRate(0));
    tpo.setDemandPercentage(100.0f);
    EXPECT_EQ(tpo.onThreshold(), 3u << 13) << "the refused period left the old one";
}

// Over a long run the on-fraction is the demand and no on pulse is shorter than the minimum.
TEST(TimeProportioningOutput, LongRunsHoldTheDemandAndTheMinimum) {
    for (const float percent : {1.0f, 12.5f, 50.0f, 77.0f, 99.0f}) {
        for (const u32 ticks : {1u, 13u, 64u}) {
            QioTimeProportioningOutput tpo;
            tpo.setTickRate(15625);
            tpo.setMinimumOnTime(15625 * ticks);
            tpo.setDemandPercentage(percent);
            const int n = 2000000;
            int on = 0, run = 0, shortest = n;
            bool last = false;
            for (int i = 0; i < n; ++i) {
                bool out = false;
                tpo.update(&out);
                on += out ? 1 : 0;
                if (out) ++run;
                if (!out && last) shortest = std::min(shortest, run), run = 0;
                last = out;
            }
            const double expected = tpo.demand() / 8192.0;
            EXPECT_NEAR(on / static_cast<double>(n), expected, 0.001) << percent << "% x " << ticks;
            EXPECT_GE(shortest, static_cast<int>(ticks)) << percent << "% x " << ticks;
        }
    }
}

// A VP at one tick per 100 ms: static time 300 ms (3 ticks), inertia 400 ms (2 ticks of run-on).
class ValvePositioningOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vp.setTickRate(100000));
        vp.setInertiauS(400000);
        vp.setBacklashuS(200000);
        vp.setMinimumOnTime(300000);
        EXPECT_EQ(vp.reset(), 0u);
    }
    // "R", "L" or "-" per tick.
    std::string run(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            bool raise = false, lower = false;
            vp.update(&raise, &lower);
            EXPECT_FALSE(raise && lower);
            s += raise ? 'R' : (lower ? 'L' : '-');
        }
        return s;
    }
    QioValvePositioningOutput vp;
};

TEST_F(ValvePositioningOutputTest, ThresholdsFollowStaticTimeAndInertia) {
    EXPECT_EQ(vp.offThreshold(), 2 * 8192);
    EXPECT_EQ(vp.onThreshold(), 5 * 8192);
    EXPECT_EQ(vp.backlashTicks(), 2u);
}

TEST_F(ValvePositioningOutputTest, FullDemandRaisesOnceTheThresholdIsReachedAndStopsEarlyForRunOn) {
    vp.setDemandVelocityPercentage(100.0f);
    EXPECT_EQ(run(8), "----RRRR") << "raises from the fifth tick, and keeps raising";
    vp.setDemandVelocityPercentage(0.0f);
    // Accumulator at 5 x 8192 while raising: each tick takes 8192 until it is at the off threshold.
    EXPECT_EQ(run(5), "RR---");
}

TEST_F(ValvePositioningOutputTest, AReversalDrivesTheBacklashWithoutCountingIt) {
    vp.setDemandVelocityPercentage(100.0f);
    run(6);
    vp.setDemandVelocityPercentage(-100.0f);
    // Raising stops at the off threshold, then the accumulator falls to the lower threshold.
    EXPECT_EQ(run(8), "R------L");
    // Demand 0 now: two ticks of backlash with the accumulator held, then the three ticks of
    // travel down to the off threshold.
    vp.setDemandVelocityPercentage(0.0f);
    EXPECT_EQ(run(6), "LLLL--");
}

TEST_F(ValvePositioningOutputTest, SettingsActOnlyAtTheNextReset) {
    vp.setMinimumOnTime(1000000);
    vp.setInertiauS(0);
    EXPECT_EQ(vp.onThreshold(), 5 * 8192);
    EXPECT_EQ(vp.reset(), 0u);
    EXPECT_EQ(vp.onThreshold(), 10 * 8192);
    EXPECT_EQ(vp.offThreshold(), 0);
}

TEST(ValvePositioningOutput, ThresholdsBeyondTheirRangeAreCutAndReported) {
    QioValvePositioningOutput vp;
    ASSERT_TRUE(vp.setTickRate(1000));
    vp.setInertiauS(4000000000u);
    vp.setMinimumOnTime(4000000000u);
    EXPECT_EQ(vp.reset(), 1u);
    EXPECT_EQ(vp.onThreshold(), 1 << 30);
    EXPECT_EQ(vp.offThreshold(), 1 << 30);
    EXPECT_FALSE(vp.setTickRate(0));
    // Full demand still raises and never wraps the accumulator into a lower.
    vp.setDemandVelocityPercentage(100.0f);
    bool raise = false, lower = false;
    for (int i = 0; i < (1 << 17) + 10; ++i) {
        vp.update(&raise, &lower);
        ASSERT_FALSE(lower);
    }
    EXPECT_TRUE(raise);
}

}  // namespace
