// The timer block in its four modes at the normal 125 ms cycle: sequences of In per mode, edges
// while running, a restart in the middle of a run, and what setting Mode Off or Time 0 clears.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blockgen/Timer.h"
#include "model/instances.h"
#include "model/registry.h"
#include "testsupport/block_class.h"

namespace {

// Each CISP names one parameter of the timer block, and set and get take it to choose what they
// reach.
constexpr CISP kOutput = Timer_param::S0_Output;
constexpr CISP kTime = Timer_param::S0_Time;
constexpr CISP kTriggered = Timer_param::S0_Triggered;
constexpr CISP kMode = Timer_param::S0_Mode;
constexpr CISP kIn = Timer_param::S0_Trigger_In;

// The fixture drives instance 3 through its parameters and looks into the non-volatile record for
// the two numbers that tell how far a run has come, time and elapsed, both in milliseconds.
class TimerTest : public ::testing::Test {
protected:
    // Only the non-volatile record is zeroed, which drops Mode, Time and a run in progress.
    void SetUp() override { std::memset(block.nv(), 0, Timer_NV_BYTES); }
    void configure(u8 mode, i32 timeMs) {
        ASSERT_TRUE(block.set(kMode, mode));
        // The record holds whole milliseconds, so 375 is written here as 0.375 and read back by
        // timeMs() as 375.
        ASSERT_TRUE(block.set(kTime, static_cast<f32>(timeMs) / 1000.0f));  // a time is written in seconds
    }
    // Runs one cycle per character of `in` ('1' In on, '0' off) and answers the Output per cycle.
    std::string trace(const std::string& in) {
        std::string out;
        for (const char c : in) {
            // In is set before the cycle and Output read after it, so character k of the answer
            // belongs to character k of the input. Nothing is reset, so a second call continues
            // the same run.
            EXPECT_TRUE(block.set(kIn, c == '1' ? 1.0f : 0.0f));
            block.run(1);
            out.push_back(block.get(kOutput) != 0.0f ? '1' : '0');
        }
        return out;
    }
    Timer_nv_t* nv() { return reinterpret_cast<Timer_nv_t*>(block.nv()); }
    i32 timeMs() { return nv()->time; }
    i32 elapsedMs() { return nv()->elapsed; }
    testsupport::BlockRun block{Timer_CLASS_ID, 3};
};

TEST_F(TimerTest, ModesFollowTheirInSequences) {
    struct Case {
        const char* what;
        u8 mode;
        // One character is 125 ms, so 500 here spans four characters.
        i32 time;
        const char* in;
        // On delay at 500 ms shows its first '1' in the fifth cycle: the first cycle with In on
        // starts the count and four more complete it. On pulse and min-on count the starting cycle
        // in, so an edge in cycle 4 at 500 ms keeps Output on through cycle 7.
        const char* out;
    } const cases[] = {
        {"on pulse: 8 cycles of 1 s after an edge", 1, 1000, "1100000000000", "1111111100000"},
        {"on pulse: In held on gives one pulse", 1, 500, "11111111", "11110000"},
        {"on pulse: a second edge restarts the count", 1, 500, "10010000000", "11111110000"},
        {"on pulse: a new edge after the pulse fires again", 1, 250, "1000100", "1100110"},
        {"on delay: on after Time, off with In", 2, 500, "11111110011", "00001110000"},
        {"on delay: In shorter than Time never switches", 2, 500, "1110111", "0000000"},
        {"min-on: follows In on, holds until Time has passed after", 4, 500, "11000000", "11111000"},
        {"min-on: In again restarts the hold", 4, 500, "10010010000000", "11111111110000"},
        {"off: never on", 0, 500, "1111", "0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture object, so the record is cleared by hand; otherwise elapsed
        // time from one case would run into the next.
        SetUp();
        configure(c.mode, c.time);
        EXPECT_EQ(trace(c.in), c.out);
    }
}

TEST_F(TimerTest, OneShotUsesUpItsTime) {
    // Mode 3 takes the running time out of Time itself: 2000 ms is 16 cycles, and the eight below
    // use 1000 of them.
    configure(3, 2000);
    EXPECT_EQ(trace("11111111"), "11111111");
    EXPECT_EQ(timeMs(), 1000);
    EXPECT_EQ(block.get(kTriggered), 1.0f);
    EXPECT_EQ(trace("0000"), "0000");
    EXPECT_EQ(timeMs(), 1000) << "In off uses nothing";
    // The last of these eight cycles brings Time to 0 and still shows Output on.
    EXPECT_EQ(trace("11111111"), "11111111");
    EXPECT_EQ(timeMs(), 0);
    EXPECT_EQ(trace("1111"), "0000") << "with the time used up the timer stays off";
    EXPECT_EQ(elapsedMs(), 0);
    EXPECT_EQ(block.get(kTriggered), 0.0f);
}

TEST_F(TimerTest, OnDelayHoldsElapsedAtTime) {
    configure(2, 375);
    // Six cycles are more than the delay needs: 375 ms is reached in the fourth, and elapsed must
    // then stand still instead of growing on.
    trace("111111");
    EXPECT_EQ(elapsedMs(), 375);
    EXPECT_EQ(block.get(kTriggered), 1.0f);
    trace("0");
    EXPECT_EQ(elapsedMs(), 0);
    EXPECT_EQ(block.get(kTriggered), 0.0f);
}

TEST_F(TimerTest, SettingModeOffOrTimeZeroClearsEverything) {
    configure(2, 250);
    trace("1111");
    // Output has to be on first, or finding it off later would prove nothing. With 250 ms it comes
    // on in the third of the four cycles.
    ASSERT_EQ(block.get(kOutput), 1.0f);
    ASSERT_TRUE(block.set(kMode, 0));
    // The clearing is checked after a cycle has run with Mode 0, not straight after the write.
    trace("1");
    EXPECT_EQ(block.get(kOutput), 0.0f);
    EXPECT_EQ(timeMs(), 0) << "Mode Off clears Time";
    EXPECT_EQ(elapsedMs(), 0);
    // In min-on, Output would follow In at once, so a '0' here comes from Time being 0.
    configure(4, 0);
    EXPECT_EQ(trace("1"), "0");
}

TEST_F(TimerTest, RunningTimerCarriesOnAfterARestart) {
    configure(1, 1000);
    // Four of the eight cycles of the pulse have passed, which leaves 500 ms for after the
    // restart.
    EXPECT_EQ(trace("1000"), "1111");
    // A restart: the RAM is rebuilt, the non-volatile state is all there is; the start-up
    // configuration cycles leave it alone.
    std::vector<u8> image(block.nv(), block.nv() + Timer_NV_BYTES);
    std::memset(block.ram(), 0, Timer_RAM_BYTES);
    std::memcpy(block.nv(), image.data(), image.size());
    block.run(2, FBLOCK_MODE_CONFIG | FBLOCK_MODE_START);
    EXPECT_EQ(elapsedMs(), 500);
    // In stays off, so no new edge can explain the four further cycles with Output on.
    EXPECT_EQ(trace("00000"), "11110") << "the pulse ends where it would have";
}

TEST_F(TimerTest, InstancesKeepTheirOwnState) {
    configure(2, 125);
    // Both instances get the same Mode and Time, but In is set on just one, so a difference in
    // Output can come only from state kept per instance.
    testsupport::BlockRun other(Timer_CLASS_ID, 0);
    ASSERT_TRUE(other.set(kMode, 2));
    ASSERT_TRUE(other.set(kTime, 0.125f));
    trace("11");
    other.run(2);
    EXPECT_EQ(block.get(kOutput), 1.0f);
    EXPECT_EQ(other.get(kOutput), 0.0f);
}

}  // namespace
