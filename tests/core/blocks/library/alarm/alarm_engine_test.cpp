// The channel alarm engine on one alarm's records: the transitions per latch, the level, band,
// digital and rate rules, dwell, blocking, inhibit, suspension and the wired inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "alarm_internal.h"
#include "model/instances.h"

namespace {

using namespace alarm_engine;

// Channel statuses fed to the engine. Above, below and hardware error can raise or remove an alarm
// by themselves, while ranging and no data leave it as it was.
constexpr u8 kOk = 0, kAbove = 2, kBelow = 3, kHwError = 4, kRanging = 5, kNoData = 9;

// Holds the stored settings, the working record and the clock of a single alarm. Tests change
// these directly and then call step(), so the state carries over from one evaluation to the next,
// as the latch, dwell and rate rules need.
class AlarmEngineTest : public ::testing::Test {
protected:
    ALM_NV_DATA_T nv{};
    ALM_RAM_DATA_T ram{};
    Clock clock{1000, 1, 0};

    void SetUp() override {
        // A zeroed record would be neither active nor inactive, but the two flags are kept as
        // opposites.
        ram.inactive = 1;
        // A source of -1 means the input is not wired. Zero would count as a wire, and a bad input
        // status could then force the alarm.
        ram.threshold_source = ram.reference_source = ram.amount_source = -1;
    }
    void configure(u8 type, u8 latch, f32 threshold, f32 hysteresis = 0.0f) {
        nv.type = type;
        nv.latch = latch;
        nv.threshold = threshold;
        nv.hysteresis = hysteresis;
    }
    // One evaluation one tick after the previous.
    void step(f32 value, u8 status = kOk) {
        // The clock moves by the same dt that the engine is given. A negative dt converts to a
        // large unsigned number, and the addition wraps so that the time really goes back.
        clock.now += static_cast<u32>(clock.dt);
        evaluate(nv, ram, ALM_CHANNEL_VALUE_T{value, status}, clock);
    }
    // The request lasts for one evaluation. Even when it is ignored, as for a Manual alarm that is
    // still active, it is used up and does not acknowledge the alarm later.
    void acknowledge() { ram.ack_request = 1; }
};

// Per latch: raise, acknowledge while active, clear, acknowledge when safe.
TEST_F(AlarmEngineTest, LatchModesStepByStep) {
    // Expected state after one evaluation. Status 0 is off, 1 active with nothing to acknowledge,
    // 2 back to normal but still waiting for acknowledgement, and 3 active and unacknowledged. The
    // alarm output stays active in status 2, and ackd is a pulse that is gone at the next
    // evaluation.
    struct Row {
        f32 value;
        bool ack;
        u8 status, active, nAck, ackd;
    };
    struct Case {
        const char* what;
        u8 latch;
        std::vector<Row> rows;
    } const cases[] = {
        {"None: clears without acknowledgement",
         ALM_LATCH_NONE,
         {{20, false, 3, 1, 1, 0}, {20, true, 1, 1, 0, 1}, {20, false, 1, 1, 0, 0}, {0, false, 0, 0, 0, 0}}},
        {"None: unacknowledged clears by itself", ALM_LATCH_NONE, {{20, false, 3, 1, 1, 0}, {0, false, 0, 0, 0, 0}}},
        {"Auto: acknowledged while high, clears when safe",
         ALM_LATCH_AUTO,
         {{20, false, 3, 1, 1, 0}, {20, true, 1, 1, 0, 1}, {0, false, 0, 0, 0, 0}}},
        {"Auto: safe unacknowledged waits, then clears on acknowledgement",
         ALM_LATCH_AUTO,
         {{20, false, 3, 1, 1, 0},
          {0, false, 2, 1, 1, 0},
          {0, false, 2, 1, 1, 0},
          {0, true, 0, 0, 0, 1},
          {0, false, 0, 0, 0, 0}}},
        {"Manual: acknowledgement ignored while active",
         ALM_LATCH_MANUAL,
         {{20, false, 3, 1, 1, 0},
          {20, true, 3, 1, 1, 0},
          {0, false, 2, 1, 1, 0},
          {0, true, 0, 0, 0, 1},
          {0, false, 0, 0, 0, 0}}},
        {"Manual: safe again then high again",
         ALM_LATCH_MANUAL,
         {{20, false, 3, 1, 1, 0}, {0, false, 2, 1, 1, 0}, {20, false, 3, 1, 1, 0}}},
        {"Trigger: never asks for acknowledgement",
         ALM_LATCH_TRIGGER,
         {{20, false, 1, 1, 0, 0}, {20, true, 1, 1, 0, 0}, {0, false, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one fixture object, so the records are cleared and SetUp is called by
        // hand to restore the nonzero defaults. The clock is left running, as only its steps
        // matter.
        nv = {};
        ram = {};
        SetUp();
        configure(ALM_TYPE_ABS_HIGH, c.latch, 10.0f);
        int n = 0;
        for (const Row& r : c.rows) {
            SCOPED_TRACE(n++);
            if (r.ack) acknowledge();
            step(r.value);
            EXPECT_EQ(nv.status, r.status);
            EXPECT_EQ(ram.active, r.active);
            EXPECT_EQ(ram.inactive, r.active ? 0 : 1);
            EXPECT_EQ(ram.n_acknowledged, r.nAck);
            EXPECT_EQ(ram.acknowledgement, r.ackd);
        }
    }
}

// Raising needs a value strictly above the threshold, and clearing one strictly below threshold
// minus hysteresis. With 10 and 1, 10.1 raises, 9.0 still holds and 8.9 clears; returning to
// exactly 10.0 does not raise again.
TEST_F(AlarmEngineTest, AbsoluteHighHoldsWithinHysteresis) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_NONE, 10.0f, 1.0f);
    const struct {
        f32 value;
        u8 status;
    } rows[] = {{10.0f, 0}, {10.1f, 3}, {9.5f, 3}, {9.0f, 3}, {8.9f, 0}, {10.0f, 0}};
    for (const auto& r : rows) {
        step(r.value);
        EXPECT_EQ(nv.status, r.status) << r.value;
    }
}

// Each level type's edges with the reference and deviation they use.
TEST_F(AlarmEngineTest, LevelTypesRaiseAndHoldOnTheirSide) {
    // Hysteresis always widens the side on which the alarm is held. DEV_HIGH raises above 10 + 5 =
    // 15 and holds down to 14, so 14.5 holds and 13.9 clears. DEV_LOW raises below 5 and holds up
    // to 6.
    struct Case {
        u8 type;
        f32 raise, hold, clear;
    } const cases[] = {
        {ALM_TYPE_ABS_LOW, -0.1f, 0.9f, 1.1f},     // threshold 0, hysteresis 1
        {ALM_TYPE_DEV_HIGH, 15.1f, 14.5f, 13.9f},  // reference 10 + deviation 5
        {ALM_TYPE_DEV_LOW, 4.9f, 5.5f, 6.1f},      // reference 10 - deviation 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        nv = {};
        ram = {};
        SetUp();
        configure(c.type, ALM_LATCH_NONE, 0.0f, 1.0f);
        nv.reference = 10.0f;
        nv.deviation = 5.0f;
        // The hold value comes first, on an idle alarm, to show that lying inside the hysteresis
        // keeps an alarm but cannot start one.
        step(c.hold);
        EXPECT_EQ(nv.status, 0) << "hold does not raise";
        step(c.raise);
        EXPECT_EQ(nv.status, 3);
        step(c.hold);
        EXPECT_EQ(nv.status, 3);
        step(c.clear);
        EXPECT_EQ(nv.status, 0);
    }
}

TEST_F(AlarmEngineTest, DeviationBandFollowsTheSideItLeft) {
    configure(ALM_TYPE_DEV_BAND, ALM_LATCH_NONE, 0.0f, 1.0f);
    nv.reference = 10.0f;
    nv.deviation = 5.0f;  // band 5..15
    // With hysteresis 1, an alarm above the band holds down to 14 and one below it holds up to 6.
    // Side 1 means above; side 0 stands for both below and no alarm, so it has a meaning only
    // together with the status.
    const struct {
        f32 value;
        u8 status, side;
    } rows[] = {{10, 0, 0}, {16, 3, 1},   {14.5f, 3, 1}, {13, 0, 0},
                {4, 3, 0},  {5.5f, 3, 0}, {16, 3, 1},  // across the band in one step: raised on the other side
                {2, 0, 0},  // latch None: removed on the way down, raised below at the next evaluation
                {2, 3, 0},  {7, 0, 0}};
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(n++);
        step(r.value);
        EXPECT_EQ(nv.status, r.status);
        EXPECT_EQ(ram.band_side, r.side);
    }
}

// The two types mirror each other around 0.5. Exactly 0.5 keeps whichever alarm is already raised,
// so neither type flickers at the edge.
TEST_F(AlarmEngineTest, DigitalTypes) {
    for (const u8 type : {ALM_TYPE_DIGITAL_HIGH, ALM_TYPE_DIGITAL_LOW}) {
        nv = {};
        ram = {};
        SetUp();
        configure(type, ALM_LATCH_NONE, 0.0f);
        const bool high = type == ALM_TYPE_DIGITAL_HIGH;
        step(high ? 0.0f : 1.0f);
        EXPECT_EQ(nv.status, 0);
        step(high ? 1.0f : 0.0f);
        EXPECT_EQ(nv.status, 3);
        step(0.5f);  // holds at the edge
        EXPECT_EQ(nv.status, 3);
        step(high ? 0.0f : 1.0f);
        EXPECT_EQ(nv.status, 0);
    }
}

// A channel below its range removes high alarms and raises low ones, and above range does the
// reverse. The band alarm is raised by being below range, a hardware error raises the types tried
// with it, and no data or ranging freezes the present state.
TEST_F(AlarmEngineTest, ChannelStatusRemovesAssertsOrFreezesByType) {
    struct Case {
        u8 type, channelStatus, before, after;
    } const cases[] = {
        {ALM_TYPE_ABS_HIGH, kBelow, 3, 0},     {ALM_TYPE_ABS_LOW, kBelow, 0, 3},
        {ALM_TYPE_ABS_LOW, kAbove, 3, 0},      {ALM_TYPE_ABS_HIGH, kAbove, 0, 3},
        {ALM_TYPE_ABS_HIGH, kNoData, 3, 3},    {ALM_TYPE_ABS_LOW, kNoData, 0, 0},
        {ALM_TYPE_ABS_HIGH, kRanging, 0, 0},   {ALM_TYPE_DEV_HIGH, kBelow, 3, 0},
        {ALM_TYPE_DEV_LOW, kAbove, 3, 0},      {ALM_TYPE_DEV_BAND, kBelow, 0, 3},
        {ALM_TYPE_DEV_BAND, kNoData, 3, 3},    {ALM_TYPE_DIGITAL_HIGH, kHwError, 0, 3},
        {ALM_TYPE_DIGITAL_LOW, kNoData, 3, 3}, {ALM_TYPE_RISE_ROC, kHwError, 0, 3},
        {ALM_TYPE_FALL_ROC, kNoData, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " status " << int(c.channelStatus));
        nv = {};
        ram = {};
        SetUp();
        // The value 10 given below lies on the absolute threshold and in the middle of the
        // deviation band of 9 to 11, so by itself it raises neither. A band alarm that stays at 3
        // under no data is therefore held by the freeze, not by the value.
        configure(c.type, ALM_LATCH_NONE, 10.0f);
        nv.reference = 10.0f;
        nv.deviation = 1.0f;
        // The raised state is written straight into the records, so the status under test is the
        // first thing the engine sees. The three fields must agree with each other.
        if (c.before == 3) {
            ram.active = 1;
            ram.inactive = 0;
            nv.status = 3;
        }
        step(10.0f, c.channelStatus);
        EXPECT_EQ(nv.status, c.after);
    }
}

// One tick is 125 ms, so 1000 ms takes eight ticks. The first evaluation with the condition
// present only starts the count at 0, and the ninth reaches 1000 and raises the alarm.
TEST_F(AlarmEngineTest, DwellNeedsNineEvaluationsAtOneTickAndRestartsOnAClearOne) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_NONE, 10.0f);
    nv.dwell = 1000;
    for (int i = 1; i <= 8; ++i) {
        step(20.0f);
        ASSERT_EQ(nv.status, 0) << i;
    }
    // Had the count merely paused here, the first of the next evaluations would already have
    // raised the alarm.
    step(5.0f);  // one clear evaluation restarts the count
    for (int i = 1; i <= 8; ++i) step(20.0f);
    EXPECT_EQ(nv.status, 0);
    step(20.0f);
    EXPECT_EQ(nv.status, 3);
    EXPECT_EQ(i32{ram.dwell_elapsed}, 1000);
}

TEST_F(AlarmEngineTest, DwellIgnoresTimeGoingBackAndStopsAtDwell) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_NONE, 10.0f);
    nv.dwell = 1000;
    ram.blocked = 1;  // keeps the alarm from asserting so the accumulator can be watched
    // A negative step must add nothing; subtracting it would make the dwell longer than
    // configured.
    clock.dt = -5;
    step(20.0f);
    EXPECT_EQ(i32{ram.dwell_elapsed}, 0);
    // A hundred ticks are 12500 ms, but the accumulator stops at the dwell of 1000, which also
    // keeps it from overflowing while an alarm is blocked for long.
    clock.dt = 100;
    step(20.0f);
    EXPECT_EQ(i32{ram.dwell_elapsed}, 1000);
}

TEST_F(AlarmEngineTest, BlockKeepsAnAlarmDownUntilTheConditionWasAbsentOnce) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_NONE, 10.0f);
    nv.block = 1;
    // With Block on and no alarm present, this call arms the block. The value 20 is then ignored
    // until 5 has been seen once, after which the next 20 raises normally.
    alm_restore_condition(nv, ram, false);  // configuration cycle with Status 0
    step(20.0f);
    EXPECT_EQ(nv.status, 0);
    step(5.0f);
    step(20.0f);
    EXPECT_EQ(nv.status, 3);
    // A forced restore (Threshold written) with Block On clears and blocks it again.
    alm_restore_condition(nv, ram, true);
    EXPECT_EQ(nv.status, 0);
    EXPECT_EQ(ram.active, 0);
    step(20.0f);
    EXPECT_EQ(nv.status, 0);
}

// The value 0 is far below the threshold, so only the input fault can raise the alarm. It does so
// at the first evaluation, although the block is set and a dwell of 5000 ms would take 40 ticks.
TEST_F(AlarmEngineTest, ForcedByABadWiredThresholdRegardlessOfBlockAndDwell) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_NONE, 10.0f);
    nv.block = 1;
    ram.blocked = 1;
    nv.dwell = 5000;
    // Any source other than -1 counts as wired here; the number itself is not looked up.
    ram.threshold_source = 0x12345678;
    nv.threshold_status = kHwError;
    step(0.0f);
    EXPECT_EQ(nv.status, 3);
    EXPECT_EQ(ram.input_fault, 1);
    nv.threshold_status = kRanging;  // frozen while the fault stays
    step(0.0f);
    EXPECT_EQ(nv.status, 3);
    // A good status ends the fault, and the ordinary comparison takes over again: 0 is below 10,
    // so this alarm without latch clears at once.
    nv.threshold_status = kOk;
    step(0.0f);
    EXPECT_EQ(ram.input_fault, 0);
    EXPECT_EQ(nv.status, 0);
    // The same status on an unwired Threshold is no fault.
    ram.threshold_source = -1;
    nv.threshold_status = kHwError;
    step(0.0f);
    EXPECT_EQ(nv.status, 0);
}

// Inhibit goes straight to status 0, even for a Manual alarm that would otherwise wait for
// acknowledgement. The value is still high when the inhibit ends, so the next evaluation raises it
// anew.
TEST_F(AlarmEngineTest, InhibitHoldsTheAlarmOffAndResumes) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_MANUAL, 10.0f);
    step(20.0f);
    ASSERT_EQ(nv.status, 3);
    nv.inhibit = 1;
    step(20.0f);
    EXPECT_EQ(nv.status, 0);
    EXPECT_EQ(ram.active, 0);
    EXPECT_EQ(ram.n_acknowledged, 0);
    nv.inhibit = 0;
    step(20.0f);
    EXPECT_EQ(nv.status, 3);
}

TEST_F(AlarmEngineTest, TypeOffClearsEverything) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_MANUAL, 10.0f);
    step(20.0f);
    // The pending request must be dropped along with the alarm, or it could acknowledge one raised
    // after the type is switched on again.
    acknowledge();
    nv.type = ALM_TYPE_OFF;
    step(20.0f);
    EXPECT_EQ(nv.status, 0);
    EXPECT_EQ(ram.active, 0);
    EXPECT_EQ(ram.ack_request, 0);
}

// Suspension treats the condition as absent although the value stays at 20, so the latch decides
// what remains. The start flag delays it: as long as that flag is set along with not running, the
// alarm is judged normally.
TEST_F(AlarmEngineTest, DeviationAlarmIsRemovedWhileNotRunningAndRestoredAfter) {
    configure(ALM_TYPE_DEV_HIGH, ALM_LATCH_MANUAL, 0.0f);
    nv.reference = 10.0f;
    nv.deviation = 1.0f;
    step(20.0f);
    ASSERT_EQ(nv.status, 3);
    clock.mode = FBLOCK_MODE_NOT_RUNNING | FBLOCK_MODE_START;  // start cycle: not suspended
    step(20.0f);
    EXPECT_EQ(ram.suspended, 0);
    clock.mode = FBLOCK_MODE_NOT_RUNNING;
    step(20.0f);
    EXPECT_EQ(ram.suspended, 1);
    EXPECT_EQ(nv.status, 2);  // removed: a Manual alarm waits for acknowledgement
    clock.mode = 0;
    step(20.0f);
    EXPECT_EQ(ram.suspended, 0);
    EXPECT_EQ(nv.status, 3);
    EXPECT_EQ(ram.active, 1);
}

// The mode that suspends a deviation alarm has no effect here, and the alarm is even raised while
// not running.
TEST_F(AlarmEngineTest, AbsoluteAlarmIgnoresSuspension) {
    configure(ALM_TYPE_ABS_HIGH, ALM_LATCH_NONE, 10.0f);
    clock.mode = FBLOCK_MODE_NOT_RUNNING;
    step(20.0f);
    EXPECT_EQ(nv.status, 3);
}

// Rise ROC, Average Time 0, Amount 1 per second: the first good evaluation starts the window,
// the second measures; 0.2 per 125 ms tick is 1.6 per second.
TEST_F(AlarmEngineTest, RiseRateRaisesAfterTheWindowStarts) {
    configure(ALM_TYPE_RISE_ROC, ALM_LATCH_NONE, 0.0f);
    nv.amount = 1.0f;
    // Set by hand because the cleared record does not ask for a new measurement.
    ram.rate_phase = kRatePhaseRestart;
    f32 v = 0.0f;
    step(v);
    EXPECT_EQ(ram.rate_phase, kRatePhaseStarted);
    step(v += 0.2f);
    EXPECT_EQ(nv.status, 3);
    step(v += 0.1f);  // 0.8 per second
    EXPECT_EQ(nv.status, 0);
}

// Falling 0.2 per tick is 1.6 per second, above the Amount of 1 from the start. The alarm must
// still wait, because the rate is judged over the whole window of 16 ticks.
TEST_F(AlarmEngineTest, FallRateAveragesOverTheWindow) {
    configure(ALM_TYPE_FALL_ROC, ALM_LATCH_NONE, 0.0f);
    nv.amount = 1.0f;
    nv.average_time = 2000;  // 16 ticks
    ram.rate_phase = kRatePhaseRestart;
    f32 v = 100.0f;
    step(v);
    int steps = 0;
    // The limit of 40 ends the loop if the alarm never comes, so the test fails on the status
    // instead of hanging.
    while (nv.status == 0 && steps < 40) {
        step(v -= 0.2f);
        ++steps;
    }
    EXPECT_EQ(nv.status, 3);
    EXPECT_GE(steps, 16) << "nothing is judged before the window ends";
}

TEST_F(AlarmEngineTest, RateWindowEndsAcrossTheWrapOfSystemTime) {
    configure(ALM_TYPE_RISE_ROC, ALM_LATCH_NONE, 0.0f);
    nv.amount = 1.0f;
    nv.average_time = 1000;  // 8 ticks
    ram.rate_phase = kRatePhaseRestart;
    // The first step evaluates at 0xFFFFFFFD, so the window ends at 5 after the wrap. The six
    // steps of the loop reach 3 and must still be averaging; a plain comparison of now with the
    // end would finish the window at the very next tick.
    clock.now = 0xFFFFFFFCu;
    f32 v = 0.0f;
    step(v);  // window ends 8 ticks later, past the wrap
    for (int i = 0; i < 6; ++i) {
        step(v += 0.2f);
        EXPECT_EQ(ram.rate_phase, kRatePhaseAveraging) << i;
    }
    step(v += 0.2f);
    step(v += 0.2f);
    EXPECT_EQ(nv.status, 3);
}

TEST_F(AlarmEngineTest, RateNeverDividesByNoTimeAndBadValuesRestartTheMeasurement) {
    configure(ALM_TYPE_RISE_ROC, ALM_LATCH_NONE, 0.0f);
    nv.amount = 1.0f;
    ram.rate_phase = kRatePhaseRestart;
    step(0.0f);
    step(0.05f);
    // The value changes while the clock stands still, which would be a division by zero if a rate
    // were computed.
    clock.dt = 0;
    step(0.5f);  // no time passed: no new rate
    EXPECT_TRUE(std::isfinite(f32{ram.rate}));
    clock.dt = 1;
    // A value that is not a number sets the rate to 0 and starts a new window in the same
    // evaluation. The bad channel status below instead leaves the phase at restart, so the next
    // good value has to open the window.
    step(std::numeric_limits<f32>::quiet_NaN());
    EXPECT_EQ(f32{ram.rate}, 0.0f);
    EXPECT_EQ(ram.rate_phase, kRatePhaseStarted);  // restarted
    step(-9999.0f, kHwError);                      // a bad value asserts and restarts
    EXPECT_EQ(nv.status, 3);
    EXPECT_EQ(ram.rate_phase, kRatePhaseRestart);
    step(1.0f);
    EXPECT_EQ(ram.rate_phase, kRatePhaseStarted);
    step(1.05f);  // the jump from the bad value is not in the rate
    // The stored rate is per tick: 0.05 per 125 ms is 0.4 per second, below the Amount of 1, so
    // the alarm clears.
    EXPECT_NEAR(f32{ram.rate}, 0.05f, 1e-4f);
    EXPECT_EQ(nv.status, 0);
}

}  // namespace
