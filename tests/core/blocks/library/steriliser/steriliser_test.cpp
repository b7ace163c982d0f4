// The steriliser's cycles of every kind through their states, the input tests, dwell, the
// failure messages, set-ups, rights, the batch it drives and a restart in the middle of a cycle.
#include "steriliser_fixture.h"

#include "access/connection.h"
#include "testsupport/granted_user.h"

namespace stertest {
namespace {

// These values appear both in cycle_status and in phase. The two can differ: after an abort
// cycle_status is back at kWaitStart while phase stays at kAborted.
enum : u8 { kWaitStart, kWaiting, kEquilibration, kSterilising, kPassed, kFailed, kAborted, kTestCycle };
// Kinds of input. A rising kind reaches its target from below and a falling kind from above; the
// last two are the air detect versions.
enum : u8 { kOff, kThermo, kRising, kFalling, kRiseAir, kFallAir };

// The readings for the sterilising cases lie inside the band of their cycle, for example 122 in
// 121 to 124. The test cycle gets 0.0 and must run all the same, because it does not judge its
// inputs.
TEST_F(SteriliserTest, EachKindOfCycleRunsThroughItsStates) {
    struct Case {
        const char* what;
        u8 start, start121, start134;
        f32 pv;
        const char* startText;
        bool sterilises;
    } const cases[] = {
        {"plain", 1, 0, 0, 135.0f, "Steriliser Cycle Start (0)", true},
        {"121", 0, 1, 0, 122.0f,
         "Steriliser Cycle (121\xB0"
         "C) Start (0)",
         true},
        {"134", 0, 0, 1, 135.0f,
         "Steriliser Cycle (134\xB0"
         "C) Start (0)",
         true},
        {"test", 0, 1, 1, 0.0f, "Steriliser Test Cycle Start (0)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        setAll(0, c.pv);
        ram(0)->start = c.start;
        ram(0)->start_121 = c.start121;
        ram(0)->start_134 = c.start134;
        cycle();
        EXPECT_EQ(ram(0)->running_output, 1);
        EXPECT_EQ(ram(0)->cycle_status, c.sterilises ? kSterilising : kTestCycle) << "starts at once";
        // The first cycle only starts the count at 0. Eight more add 8 * 125 = 1000 ms, which is
        // the target time, so the state turns to Passed here.
        cycle(0, 8);
        EXPECT_EQ(ram(0)->cycle_status, c.sterilises ? kPassed : kTestCycle);
        EXPECT_EQ(ram(0)->passed_output, c.sterilises ? 1 : 0);
        cycle(0, 3);
        // Twelve cycles have run by now, 1 + 8 + 3, and the first adds no time, which leaves 11 *
        // 125 = 1375 ms.
        EXPECT_EQ(static_cast<i32>(ram(0)->total_cycle), 11 * 125) << "counted from the start";
        if (c.sterilises) EXPECT_EQ(static_cast<i32>(ram(0)->sterilising), 11 * 125) << "Passed keeps counting";
        ram(0)->start = ram(0)->start_121 = ram(0)->start_134 = 0;
        cycle();
        EXPECT_EQ(ram(0)->cycle_status, kWaitStart);
        EXPECT_EQ(ram(0)->running_output, 0);
        EXPECT_EQ(ram(0)->passed_output, c.sterilises ? 1 : 0) << "kept until the next start";
        std::vector<std::string> expected{c.startText};
        if (c.sterilises) expected.push_back("Sterilisation Passed");
        expected.push_back("Steriliser Cycle Stop (0)");
        EXPECT_EQ(texts(), expected);
    }
}

// Readings of -50 would fail a sterilising cycle, so staying in the test state shows that they are
// ignored.
TEST_F(SteriliserTest, ATestCycleEndsOnlyWhenBothInputsAreReleased) {
    ram(0)->start_121 = ram(0)->start_134 = 1;
    setAll(0, -50.0f);
    cycle(0, 3);
    ram(0)->start_121 = 0;
    cycle();
    EXPECT_EQ(ram(0)->cycle_status, kTestCycle) << "checks nothing";
    ram(0)->start_134 = 0;
    cycle();
    EXPECT_EQ(ram(0)->cycle_status, kWaitStart);
    EXPECT_EQ(ram(0)->phase, 0);
}

TEST_F(SteriliserTest, ACycleNeedsAWiredInputAndNoEngineerAtTheFrontPanel) {
    clear_wire_table(0);
    ram(0)->start = 1;
    cycle();
    EXPECT_EQ(ram(0)->running_output, 0);
    // Input 4 alone is wired, which shows that the wire need not be on input 1. The start request
    // stays set throughout, so the cycle begins as soon as the access level drops from 3 to 2.
    wire(0, 3);
    g_access = 3;
    cycle();
    EXPECT_EQ(ram(0)->running_output, 0) << "the request waits";
    g_access = 2;
    cycle();
    EXPECT_EQ(ram(0)->running_output, 1);
    clear_wire_table(0);
    // Only instance 0 has a wired input now, so the request on instance 1 must be refused.
    wire(0, 0);
    ram(1)->start = 1;
    cycle(1);
    EXPECT_EQ(ram(1)->running_output, 0) << "each instance tests its own inputs";
}

TEST_F(SteriliserTest, InputTestBeforeSterilising) {
    struct Case {
        u8 type;
        f32 pv;
        u8 status;
        // In bits, 4 means the target is not reached and 8 means a bad status, even if the value
        // itself would do, as with 140.0 and status 4. display is 0 for a good input, 2 for one
        // that holds the cycle back and 3 for one switched off. The target itself counts as
        // reached: 134.0 passes for both the rising and falling kinds, 133.9 gives 4 for a
        // thermocouple and 135.0 gives 4 for a falling input.
        u8 bits, display;
    } const cases[] = {
        {kThermo, 134.0f, 0, 0, 0},  {kThermo, 133.9f, 0, 4, 2},  {kThermo, 140.0f, 4, 8, 2},
        {kRising, 134.5f, 0, 0, 0},  {kRiseAir, 10.0f, 0, 4, 2},  {kFalling, 134.0f, 0, 0, 0},
        {kFalling, 135.0f, 0, 4, 2}, {kFallAir, 100.0f, 0, 0, 0}, {kFallAir, 100.0f, 1, 8, 2},
        {kOff, 0.0f, 0, 0, 3},
    };
    ram(0)->start = 1;
    // Input 1 has to reach its target before the cycle leaves waiting for equilibration, where the
    // cases are tried on input 2, index 1 in the arrays.
    setPv(0, 0, 200.0f);
    cycle();
    ASSERT_EQ(ram(0)->cycle_status, kEquilibration);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " pv " << c.pv << " status " << int{c.status});
        nv(0)->input_type[1] = c.type;
        setPv(0, 1, c.pv, c.status);
        cycle();
        EXPECT_EQ(ram(0)->status[1], c.bits);
        EXPECT_EQ(ram(0)->display[1], c.display);
    }
}

// The other three inputs are at 135 and still cannot move the cycle on. Releasing the start then
// ends it, and the log gives input 1 as the reason.
TEST_F(SteriliserTest, InputOneOffNeverLeavesWaiting) {
    nv(0)->input_type[0] = kOff;
    setAll(0, 135.0f);
    ram(0)->start = 1;
    cycle(0, 5);
    EXPECT_EQ(ram(0)->cycle_status, kWaiting);
    EXPECT_EQ(ram(0)->status[0], 4);
    ram(0)->start = 0;
    cycle();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Steriliser Cycle Start (0)",
                                                 "Sterilisation Failure : Input 1 failed to reach target set point",
                                                 "Steriliser Cycle Stop (0)"}));
}

// The dwell is the time in milliseconds an input may stay outside its band. With 500, three cycles
// outside make 375 ms and are tolerated, while the fourth reaches 500 and fails. With 0 the first
// cycle outside fails.
TEST_F(SteriliserTest, DwellDecidesWhenALeaveOfTheBandFails) {
    struct Case {
        i32 dwell;
        int cyclesOutside;
        bool fails;
    } const cases[] = {{0, 1, true}, {500, 3, false}, {500, 4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dwell " << c.dwell << " outside " << c.cyclesOutside);
        SetUp();
        // 10000 ms is 80 cycles, so the cycle cannot pass while the input is outside its band.
        nv(0)->target_time = 10000;
        nv(0)->failure_dwell[2] = c.dwell;
        setAll(0, 135.0f);
        ram(0)->start = 1;
        cycle(0, 2);
        ASSERT_EQ(ram(0)->cycle_status, kSterilising);
        setPv(0, 2, 138.0f);
        cycle(0, c.cyclesOutside);
        EXPECT_EQ(ram(0)->cycle_status, c.fails ? kFailed : kSterilising);
        EXPECT_EQ(ram(0)->status[2], c.fails ? 1 : 0);
        // The check below is about a cycle that goes on, so the failing cases stop here.
        if (c.fails) continue;
        setPv(0, 2, 135.0f);
        cycle();
        // The time outside starts again from 0, so short separate excursions do not add up to a
        // failure.
        EXPECT_EQ(static_cast<f64>(ram(0)->dwell[2]), 0.0) << "back in the band";
    }
}

TEST_F(SteriliserTest, FailureMessagesInBitOrderPerInputKind) {
    nv(0)->input_type[1] = kRising;
    nv(0)->input_type[2] = kFallAir;
    // Input 3 is a falling kind, so with a target of 140 a reading of 135 counts as reached and
    // the cycle can start sterilising.
    nv(0)->target_sp[2] = 140.0f;
    nv(0)->target_time = 10000;
    setAll(0, 135.0f);
    ram(0)->start = 1;
    cycle(0, 2);
    ASSERT_EQ(ram(0)->cycle_status, kSterilising);
    setPv(0, 0, 133.0f);
    setPv(0, 1, 138.0f);
    // 133 is still below the target of 140, so it is the status of 3 that makes this input fail.
    setPv(0, 2, 133.0f, 3);
    cycle();
    EXPECT_EQ(ram(0)->cycle_status, kFailed);
    // Three inputs fail in the same cycle and input 3 is the last one logged. This call also
    // empties the queue, so the check at the end sees only later messages.
    EXPECT_EQ(texts().back(), "Sterilisation Failure : Invalid reading from input 3");
    cycle();
    EXPECT_EQ(ram(0)->phase, kFailed);
    ram(0)->start = 0;
    cycle();
    const std::vector<std::string> got = texts();
    EXPECT_EQ(got, (std::vector<std::string>{"Steriliser Cycle Stop (0)"})) << "a failed cycle repeats nothing";
}

// A reading below the band is reported as Low and one above it as High, and the kind of input
// chooses between temperature, pressure and air detect. Input 3 stays at 135 and must not appear.
TEST_F(SteriliserTest, FailureTextsChooseTheFirstBitOfTwoOneFourEight) {
    nv(0)->input_type[1] = kRising;
    nv(0)->input_type[3] = kRiseAir;
    nv(0)->target_time = 10000;
    setAll(0, 135.0f);
    ram(0)->start = 1;
    cycle(0, 2);
    setPv(0, 0, 133.0f);
    setPv(0, 1, 138.0f);
    setPv(0, 3, 133.0f);
    cycle();
    std::vector<std::string> got = texts();
    // Must stop the test if there are too few messages, because end() - 3 would otherwise point
    // before the start of the list.
    ASSERT_GE(got.size(), 3u);
    got.erase(got.begin(), got.end() - 3);
    EXPECT_EQ(got, (std::vector<std::string>{"Sterilisation Failure : Incorrect Temperature, IP 1 (Low)",
                                             "Sterilisation Failure : Incorrect Pressure, IP 2 (High)",
                                             "Sterilisation Failure : Incorrect Air Detect, IP 4 (Low)"}));
}

TEST_F(SteriliserTest, ReleasingTheStartWhileSterilisingIsACycleTooShort) {
    // The cycle number is the one in brackets in the messages, hence "(12)" below.
    nv(0)->cycle_number = 12;
    nv(0)->target_time = 10000;
    setAll(0, 135.0f);
    ram(0)->start = 1;
    cycle(0, 3);
    // Takes out the start message, so the comparison covers only what the release causes.
    drain();
    ram(0)->start = 0;
    cycle();
    EXPECT_EQ(ram(0)->phase, kFailed);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Sterilisation Failure : Cycle too short", "Steriliser Cycle Stop (12)"}));
}

// The start request is still set, yet the cycle ends at once and the block clears abort itself.
// The messages are the same as for an early release, so only phase tells the two apart.
TEST_F(SteriliserTest, AbortEndsTheCycle) {
    nv(0)->target_time = 10000;
    setAll(0, 135.0f);
    ram(0)->start = 1;
    cycle(0, 3);
    drain();
    ram(0)->abort = 1;
    cycle();
    EXPECT_EQ(ram(0)->cycle_status, kWaitStart);
    EXPECT_EQ(ram(0)->phase, kAborted);
    EXPECT_EQ(ram(0)->abort, 0);
    EXPECT_EQ(ram(0)->running_output, 0);
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"Sterilisation Failure : Cycle too short", "Steriliser Cycle Stop (0)"}));
}

TEST_F(SteriliserTest, SetupsWriteTheCycleTargetsByInputKind) {
    nv(0)->input_type[1] = kFalling;
    nv(0)->input_type[2] = kRiseAir;
    nv(0)->target_sp[2] = 5.0f;
    // Unlike the default of 1000, 4000 proves that the target time was taken from time_121.
    nv(0)->time_121 = 4000;
    ram(0)->start_121 = 1;
    cycle();
    EXPECT_EQ(static_cast<i32>(nv(0)->target_time), 4000);
    // The start cycle uses up no time, so the full target is still remaining.
    EXPECT_EQ(static_cast<i32>(ram(0)->remaining), 4000);
    EXPECT_EQ(static_cast<f32>(nv(0)->target_sp[0]), 121.0f);
    EXPECT_EQ(static_cast<f32>(nv(0)->band_high[0]), 124.0f);
    EXPECT_EQ(static_cast<f32>(nv(0)->band_low[0]), 121.0f);
    // A pressure input gets a pressure target, with the band running from the target upwards,
    // while temperature input 1 gets 121 to 124.
    EXPECT_EQ(static_cast<f32>(nv(0)->target_sp[1]), 2048.51f);
    EXPECT_EQ(static_cast<f32>(nv(0)->band_high[1]), 2249.64f);
    EXPECT_EQ(static_cast<f32>(nv(0)->target_sp[2]), 5.0f) << "air detect keeps its settings";
    EXPECT_EQ(static_cast<f32>(nv(0)->target_temp), 121.0f);
    EXPECT_EQ(static_cast<f32>(nv(0)->low_limit), 121.0f);
    // The first request has to be released and seen in a cycle of its own before a 134 cycle can
    // start and write its targets.
    ram(0)->start_121 = 0;
    cycle();
    ram(0)->start_134 = 1;
    cycle();
    EXPECT_EQ(static_cast<f32>(nv(0)->target_sp[1]), 3039.34f);
    EXPECT_EQ(static_cast<f32>(nv(0)->band_low[1]), 3039.34f);
    EXPECT_EQ(static_cast<f32>(nv(0)->band_high[3]), 137.0f);
    EXPECT_EQ(static_cast<f32>(nv(0)->target_temp), 134.0f);
}

// Each start raises the cycle number by one and names the batch after it, so the two passes give
// Ster-1 and Ster-2. Instance 1 is used, so SetUp's wire on instance 0 does not serve and it needs
// its own.
TEST_F(SteriliserTest, AutoCounterAndFileByTagDriveTheBatch) {
    nv(1)->auto_counter = 1;
    nv(1)->file_by_tag = 1;
    wire(1, 0);
    setAll(1, 135.0f);
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        ram(1)->start = 1;
        cycle(1, 2);
        EXPECT_EQ(batchRam(1)->active, 1);
        EXPECT_EQ(narrow(batchNv(1)->data), "Ster-" + std::to_string(k));
        EXPECT_EQ(narrow(batchNv(1)->data_running), "Ster-" + std::to_string(k));
        ram(1)->start = 0;
        cycle(1, 2);
        EXPECT_EQ(batchRam(1)->active, 0);
    }
    EXPECT_EQ(static_cast<i32>(nv(1)->cycle_number), 2);
    nv(1)->cycle_number = 2147483647;
    ram(1)->start = 1;
    cycle(1);
    // The largest 32-bit value plus one becomes the smallest. It is written as a subtraction
    // because 2147483648 does not fit an int literal.
    EXPECT_EQ(static_cast<i32>(nv(1)->cycle_number), -2147483647 - 1) << "wraps as the 32-bit target does";
}

TEST_F(SteriliserTest, RestartEndsARunningCycleAndItsBatch) {
    nv(0)->file_by_tag = 1;
    nv(0)->target_time = 10000;
    setAll(0, 135.0f);
    ram(0)->start = 1;
    cycle(0, 3);
    ASSERT_EQ(batchRam(0)->active, 1);
    // Restart: the run-time records survive only as battery-backed memory would not keep them.
    batch_execute(0x41, rawBatch(0), rawBatchNv(0), nullptr, 0);
    // Flags 0x41 are those SetUp uses for the first run. The start request must be cleared as
    // well, or the interrupted cycle would begin again by itself.
    run(0, 0x41);
    EXPECT_EQ(ram(0)->cycle_status, kWaitStart);
    EXPECT_EQ(ram(0)->running_output, 0);
    EXPECT_EQ(ram(0)->start, 0);
    // Called directly rather than through cycle(), which would clear stop_handover before it can
    // be checked.
    batch_execute(0, rawBatch(0), rawBatchNv(0), nullptr, 0);
    EXPECT_EQ(batchRam(0)->active, 0) << "the open batch is stopped";
    EXPECT_EQ(batchRam(0)->stop_handover, 1);
    ram(0)->start = 1;
    cycle(0, 2);
    EXPECT_EQ(batchRam(0)->active, 1) << "the next cycle starts a batch of its own";
}

// The answer is 1 when the parameter may be written and 0 when it may not. It depends on the
// source as well as the rule: rule 24 refuses source 2 but accepts 4. Rule 0 turns from 0 to 1
// when a cycle is running.
TEST_F(SteriliserTest, Rules) {
    struct Case {
        u16 rule;
        u8 source;
        bool running;
        u8 answer;
    } const cases[] = {
        {2, 2, false, 0},  {3, 2, false, 1},  {24, 2, false, 0}, {24, 4, false, 1}, {30, 2, false, 0},
        {28, 1, false, 0}, {28, 2, false, 1}, {25, 2, true, 0},  {33, 2, false, 1}, {46, 2, true, 0},
        {45, 2, false, 1}, {0, 2, false, 0},  {0, 2, true, 1},   {21, 2, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " source " << int{c.source});
        // Sets the flag directly, so the rules can be asked about a running cycle without starting
        // one.
        ram(0)->running_output = c.running ? 1 : 0;
        EXPECT_EQ(Steriliser_AvailAlt(c.rule, raw(0), rawNv(0), c.source, CONN_INTERNAL), c.answer);
    }
    ram(0)->running_output = 0;
    nv(0)->auto_counter = 1;
    // The table above expects 1 for the same rule and source, so auto_counter alone makes the
    // difference.
    EXPECT_EQ(Steriliser_AvailAlt(45, raw(0), rawNv(0), 2, CONN_INTERNAL), 0) << "counted automatically";
    nv(0)->input_type[3] = kOff;
    // The band of an input that is switched off cannot be changed.
    EXPECT_EQ(Steriliser_AvailAlt(17, raw(0), rawNv(0), 2, CONN_INTERNAL), 0) << "input 4's band low";
}

TEST_F(SteriliserTest, AWritingConnectionNeedsFullConfiguration) {
    testsupport::GrantedUser user;
    constexpr u8 kConn = testsupport::GrantedUser::kConn;
    // The connection is marked as writing before the rule is asked. Rule 28 with source 2 is
    // accepted for the internal connection in the previous test, so a refusal here comes from the
    // user's right.
    connectionSetWriting(kConn, true);
    // Right 8 is accepted and right 10 is refused, so a larger number does not mean more access.
    for (const u8 right : {u8{10}, u8{8}}) {
        user.grant(right);
        EXPECT_EQ(Steriliser_AvailAlt(28, raw(0), rawNv(0), 2, kConn), right == 8 ? 1 : 0) << int{right};
    }
}

}  // namespace
}  // namespace stertest
