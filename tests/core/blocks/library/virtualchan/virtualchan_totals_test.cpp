// Totaliser, counter and the mean over a period: integration by ticks, rollover by whole multiples,
// overflow holding the total, the reset cycle and the restart from the PV.
#include <cmath>
#include <limits>

#include "vc_fixture.h"

namespace {

using namespace vctest;
using namespace vc;
namespace p = virtualchan_param;

// Checks the Operations that carry a sum from cycle to cycle: the totaliser on instance 20, the
// counter on 21 and the average on 22. Time comes in as ticks of an eighth of a second, and a rate
// adds its share for the ticks of that cycle. The total lives in an accumulator in RAM and is
// shown in the PV, from which configuring can restore it. Hence the order in the helper: choosing
// the Operation overwrites input and PV, so rate and starting total follow it, and configure comes
// last.
class Totals : public VirtualChanTest {
protected:
    // Totaliser on instance 20 with the rate, Rollover Value and a starting total.
    void totaliser(f32 rate, f32 rollover, f32 start = 0.0f) {
        setOperation(20, TYPE_TOTALISER, OP_TOTALISER_ON);
        ASSERT_TRUE(write(p::S1_Rollover_Value, 20, rollover));
        setInput(20, 1, rate);
        nvol_write_f32_status_m(&start, 0, reinterpret_cast<u8*>(&nv(20).pv), 0);
        configure(20);  // the accumulator reloads from the PV
    }
};

TEST_F(Totals, IntegratesPerPeriodAndRollsOverOnce) {
    totaliser(10.0f, 100.0f, 98.25f);
    cycle(20);
    EXPECT_EQ(pv(20), 99.5f);  // 10 per second at one tick per cycle: 1.25
    EXPECT_EQ(status(20), ST_OK);
    EXPECT_EQ(ram(20).rollover, 0);
    cycle(20);
    // 99.5 + 1.25 = 100.75, which passes 100 and leaves 0.75; the remainder is kept and not cut to
    // 0.
    EXPECT_EQ(pv(20), 0.75f);
    EXPECT_EQ(ram(20).rollover, 1);
    cycle(20);
    EXPECT_EQ(pv(20), 2.0f);
    EXPECT_EQ(ram(20).rollover, 0);  // for that cycle only
}

// Eight ticks make one second, so the rate is also the increment: 10 + 1000 wraps to 10 and 0 +
// 250 to 50. The sign of the total survives, as -105 becomes -5, and a negative rollover value
// counts by its size. Three ticks at 8 per second add 3.
TEST_F(Totals, IncrementsAndRolloverCases) {
    struct Case {
        const char* what;
        f32 rate, rollover, start;
        i32 dt;
        f32 pv;
        u8 status;
        // Stays at 1 even when several multiples are taken off in one cycle.
        u8 rolled;
    } const cases[] = {
        {"increment above the rollover value wraps by whole multiples", 1000.0f, 100.0f, 10.0f, 8, 10.0f, ST_OK, 1},
        {"increment of 2.5 times the value", 250.0f, 100.0f, 0.0f, 8, 50.0f, ST_OK, 1},
        {"negative flow", -10.0f, 100.0f, 5.0f, 8, -5.0f, ST_OK, 0},
        {"negative flow past the negative rollover", -10.0f, 100.0f, -95.0f, 8, -5.0f, ST_OK, 1},
        {"negative rollover value", 10.0f, -100.0f, 95.0f, 8, 5.0f, ST_OK, 1},
        {"irregular dt", 8.0f, 1000.0f, 0.0f, 3, 3.0f, ST_OK, 0},
        {"an infinite input lies beyond the cut-offs", std::numeric_limits<f32>::infinity(), 100.0f, 5.0f, 8, 5.0f,
         ST_OK, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        totaliser(c.rate, c.rollover, c.start);
        cycle(20, c.dt);
        EXPECT_EQ(pv(20), c.pv);
        EXPECT_EQ(status(20), c.status);
        EXPECT_EQ(ram(20).rollover, c.rolled);
        EXPECT_LE(std::fabs(pv(20)), std::fabs(c.rollover));
    }
}

TEST_F(Totals, NonFiniteSettingsShowOverflow) {
    totaliser(10.0f, 100.0f, 40.0f);
    nv(20).rollover_value = std::numeric_limits<f32>::infinity();
    cycle(20, 8);
    EXPECT_EQ(pv(20), 40.0f);
    EXPECT_EQ(status(20), ST_OVERFLOW);
    // Each bad setting is put right before the next is planted, so the overflow status always has
    // one cause.
    nv(20).rollover_value = 100.0f;
    nv(20).units_scaler = 0.0f;  // a stored zero the Effects would have refused
    cycle(20, 8);
    EXPECT_EQ(status(20), ST_OVERFLOW);
    nv(20).units_scaler = 1.0f;
    nv(20).period = 25;  // an index beyond the table
    cycle(20, 8);
    EXPECT_EQ(pv(20), 40.0f);
    EXPECT_EQ(status(20), ST_OVERFLOW);
    nv(20).period = 3;
    cycle(20, 8);
    // 40 + 10: the three overflow cycles added nothing, and counting resumes without a reset.
    EXPECT_EQ(pv(20), 50.0f);
    EXPECT_EQ(status(20), ST_OK);
}

TEST_F(Totals, HoldsOutsideTheCutOffsWhileDisabledAndOnBadInputs) {
    totaliser(10.0f, 1000.0f, 30.0f);
    cycle(20, 8);
    ASSERT_EQ(pv(20), 40.0f);
    // A rate of 10 is now above the cut-off, so nothing is added, yet the status stays good
    // because this is no fault.
    nv(20).high_cut_off = 5.0f;
    cycle(20, 8);
    EXPECT_EQ(pv(20), 40.0f);
    EXPECT_EQ(status(20), ST_OK);
    nv(20).high_cut_off = 10000.0f;
    nv(20).disable = 1;
    cycle(20, 8);
    EXPECT_EQ(pv(20), 40.0f);
    nv(20).disable = 0;
    // An unwired input counts as good whatever its status, so the bad status below needs a wire to
    // have any effect.
    wireInput(20, 1, 240);
    setInput(20, 1, 10.0f, ST_ERROR);
    cycle(20, 8);
    EXPECT_EQ(pv(20), 40.0f);
}

TEST_F(Totals, ResetLoadsThePresetAndARestartContinuesFromThePv) {
    totaliser(10.0f, 1000.0f, 0.0f);
    ASSERT_TRUE(write(p::S1_Preset_Value, 20, 7.0f));
    cycle(20, 8);
    ASSERT_TRUE(write(p::S1_Preset, 20, 1.0f));
    cycle(20, 8);
    // The cycle after the request still adds its 10; the next one loads the preset of 7 and adds
    // nothing.
    EXPECT_EQ(pv(20), 20.0f);
    cycle(20, 8);
    EXPECT_EQ(pv(20), 7.0f);
    EXPECT_EQ(status(20), ST_NO_DATA);
    cycle(20, 8);
    EXPECT_EQ(pv(20), 17.0f);
    // A restart: RAM is gone, the PV stays.
    std::memset(&ram(20), 0, sizeof(VcRam));
    configure(20);
    cycle(20, 8);
    // 17 + 10: with RAM cleared, the total can have come from nowhere but the PV.
    EXPECT_EQ(pv(20), 27.0f);
}

TEST_F(Totals, CounterCountsTriggersAndResetsToThePreset) {
    setOperation(21, TYPE_COUNTER, OP_COUNTER_ON);
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(write(p::S1_Trigger, 21, 1.0f));
        // The write is taken as a request and the flag drops at once, so the next write can be
        // seen as a new trigger.
        EXPECT_EQ(ram(21).trigger, 0);
        cycle(21);
    }
    EXPECT_EQ(pv(21), 3.0f);
    EXPECT_EQ(status(21), ST_OK);
    cycle(21, 1, 3);  // no trigger, no count
    EXPECT_EQ(pv(21), 3.0f);
    ASSERT_TRUE(write(p::S1_Preset_Value, 21, 100.0f));
    ASSERT_TRUE(write(p::S1_Preset, 21, 1.0f));
    cycle(21);
    EXPECT_EQ(pv(21), 3.0f);
    cycle(21);
    EXPECT_EQ(pv(21), 100.0f);
    // A counter is good straight after loading its preset, whereas the totaliser shows ST_NO_DATA
    // for that cycle.
    EXPECT_EQ(status(21), ST_OK);
    // A trigger on a bad input is dropped.
    wireInput(21, 1, 240);
    setInput(21, 1, 1.0f, ST_ERROR);
    ASSERT_TRUE(write(p::S1_Trigger, 21, 1.0f));
    cycle(21);
    setInput(21, 1, 1.0f);
    cycle(21);
    // The trigger was used up in the cycle with the bad input, so it does not count later when the
    // input is good again.
    EXPECT_EQ(pv(21), 100.0f);
    // Counts above the Rollover Value wrap.
    ASSERT_TRUE(write(p::S1_Rollover_Value, 21, 10.0f));
    // One trigger can add more than 1: 25 on top of 100 passes the new limit of 10 many times
    // over.
    setInput(21, 1, 25.0f);
    ASSERT_TRUE(write(p::S1_Trigger, 21, 1.0f));
    cycle(21);
    EXPECT_LE(pv(21), 10.0f);
    EXPECT_EQ(ram(21).rollover, 1);
}

class Average : public VirtualChanTest {
protected:
    void average(i32 period) {
        setOperation(22, TYPE_MATH, OP_CHANNEL_AVG);
        ASSERT_TRUE(write(p::S1_Period, 22, static_cast<f32>(period)));
        // The Period write must load the countdown, since no configuration cycle follows it.
        ASSERT_EQ(ram(22).ticks_left, period_ticks(period));
    }
};

TEST_F(Average, ConstantOverOneSecond) {
    average(3);
    setInput(22, 1, 2.0f);
    cycle(22, 1, 7);
    EXPECT_EQ(status(22), ST_NO_DATA);  // still the first period
    // Seven of the eight ticks are gone, which leaves one tick of 125 ms.
    EXPECT_EQ(static_cast<i32>(ram(22).time_remaining), 125);
    cycle(22);
    EXPECT_EQ(pv(22), 2.0f);
    EXPECT_EQ(status(22), ST_OK);
}

TEST_F(Average, TwentyFourHoursOfAConstantWithIrregularTicks) {
    average(19);
    setInput(22, 1, 20.3f);
    const i32 steps[] = {1, 2, 1, 3, 1};
    i32 left = period_ticks(19), k = 0;
    while (left > 0) {
        // The last step is cut to what is left, so the run ends exactly with the period and does
        // not reach into the next.
        const i32 dt = std::min(steps[k++ % 5], left);
        cycle(22, dt);
        left -= dt;
    }
    // Exact equality after a whole day of additions: the sum may not drift by even one float step.
    EXPECT_EQ(pv(22), 20.3f);
    EXPECT_EQ(status(22), ST_OK);
}

TEST_F(Average, RampIsWeightedByTicksAndBadTicksAreLeftOut) {
    average(3);
    // Needed so that the bad statuses below count; on an unwired input the 99.0 values would enter
    // the mean.
    wireInput(22, 1, 240);
    // 1.0 for 2 ticks, 4.0 for 1 tick, No Data 2 ticks, Error 3 ticks: (2 + 4) / 3.
    setInput(22, 1, 1.0f);
    cycle(22, 2);
    setInput(22, 1, 4.0f);
    cycle(22, 1);
    setInput(22, 1, 99.0f, ST_NO_DATA);
    cycle(22, 2);
    setInput(22, 1, 99.0f, ST_OVER);
    cycle(22, 3);
    // The divisor is the 3 good ticks and not the 8 of the period, and the cycle that completes
    // the period shows the result although its own input is bad.
    EXPECT_EQ(pv(22), 2.0f);
    EXPECT_EQ(status(22), ST_OK);
    // A period of only waiting inputs gives 0.0 "No Data"; of only bad ones F "Error".
    setInput(22, 1, 99.0f, ST_NO_DATA);
    cycle(22, 8);
    EXPECT_EQ(pv(22), 0.0f);
    EXPECT_EQ(status(22), ST_NO_DATA);
    setInput(22, 1, 99.0f, ST_ERROR);
    cycle(22, 8);
    EXPECT_EQ(pv(22), kFail);
    EXPECT_EQ(status(22), ST_ERROR);
}

}  // namespace
