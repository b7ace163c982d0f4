// The eight-channel module's calibration in manual time: the requests of the calibration functions
// turned into the module's calibration steps, as the simulated module records them, for one- and
// two-point ranges and a module range with its process word; aborts from every waiting state;
// refused values and ranges; stale requests.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ai8_fixture.h"
#include "ai_calibration_fixture.h"
#include "io_spi/io_functions.h"

namespace {

// The helpers each make one kind of request and run the cycles in which the driver turns it into a
// step. They address all eight channels because the module is calibrated as a whole, and one
// channel out of line ends the calibration. Tests then check two sides: the driver's state through
// state(), and the frames the module recorded through steps() and frames().
class Ai8Calibration : public iotest::AiCalibrationTest<iotest::Ai8ModuleTest> {
protected:
    void SetUp() override {
        AiCalibrationTest::SetUp();
        startAi8();
        for (u8 c = 0; c < 8; ++c) {
            signal(c, "mV 4.25");
            configure(c, QIO_AI_MILLIVOLTS, 0, -80, 80);
        }
        // A new configuration holds back its reading for eight exchanges, so twelve cycles leave a
        // margin before the check.
        cycles(12);
        // A fatal failure in SetUp keeps the test body from running, so a calibration never starts
        // on a module that is not measuring.
        ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    }
    // Returns a snapshot. Frames sent after the call are not in it, so a test has to fetch the
    // record again after each further step.
    static std::vector<hw::Ai8Frame> frames() {
        std::vector<hw::Ai8Frame> f;
        withModule([&](hw::SimModule& m) { f = m.ai8Steps(); });
        return f;
    }
    // The step codes the module received, in order.
    static std::vector<int> steps() {
        std::vector<int> s;
        for (const hw::Ai8Frame& f : frames()) s.push_back(f.data);
        return s;
    }
    // The tests meet 0 when idle, 1 started, 2 range set, 3 measuring, 5 module range set and 6
    // process word sent.
    static u32 state() { return ai8()->calibrationState(); }
    static void start() {
        for (u8 c = 0; c < 8; ++c) qioQ5100AICalPointCalibrationStart(kSys, 0, c, 0);
        cycles(2);
    }
    static void range(u8 r) {
        for (u8 c = 0; c < 8; ++c) qioQ5100AICalSetCalibrationRange(kSys, 0, c, 0, r);
        cycles(2);
    }
    // One request serves the whole module here, unlike the others, which are made channel by
    // channel.
    static void measure() {
        qioQ5100AICalRestartMeasurement(kSys, 0, 0);
        cycles(2);
    }
    static void actual(f32 v) {
        for (u8 c = 0; c < 8; ++c) qioQ5100AICalSetActualCalibrationPoint(kSys, 0, c, 0, 0, 0, v);
        cycles(2);
    }
    // After an abort or a confirmation: idle, no request left, measuring again.
    static void expectMeasuringAgain() {
        EXPECT_EQ(state(), 0u);
        for (u8 c = 0; c < 8; ++c) EXPECT_EQ(request(c), 0u) << int(c);
        cycles(12);
        EXPECT_EQ(measured(5).status, QIO_AI_GOOD);
        EXPECT_NEAR(measured(5).value, 4.25, 0.001);
    }
};

TEST_F(Ai8Calibration, ATwoPointRangeSendsEveryStepAndEachPoint) {
    start();
    EXPECT_EQ(state(), 1u);
    for (u8 c = 0; c < 8; ++c) EXPECT_EQ(measured(c).status, QIO_AI_CALIBRATING) << int(c);
    // back() on an empty vector is undefined, so a missing start step must stop the test here.
    ASSERT_FALSE(frames().empty());
    // Each channel has four bytes, channel c starting at 4 * c. A start request goes into the
    // second of them, a range into the first.
    EXPECT_EQ(frames().back().channels[0 + 1], 1) << "a start request";
    range(1);
    EXPECT_EQ(state(), 2u);
    EXPECT_EQ(frames().back().channels[4 * 7], 1) << "channel 7's range";
    measure();
    EXPECT_EQ(state(), 3u);
    actual(0.0f);
    EXPECT_EQ(state(), 2u) << "the second point follows";
    measure();
    actual(40.0f);
    EXPECT_EQ(state(), 1u);
    // Start, range, then a measurement and a point, twice over. The second 5 is there because the
    // state fell back to 2 after the first point and a new measurement had to be asked for.
    EXPECT_EQ(steps(), (std::vector<int>{2, 3, 5, 4, 5, 4}));
    // the two points: point number, then value / 80 as a 24-bit fraction
    const std::vector<hw::Ai8Frame> f = frames();
    EXPECT_EQ((std::vector<int>{f[3].channels[0], f[3].channels[1], f[3].channels[2], f[3].channels[3]}),
              (std::vector<int>{0, 0, 0, 0}));
    // Channel 1's bytes: point number 1, then 40 / 80 = 0.5 of 0xFFFFFF, truncated to 0x7FFFFF.
    EXPECT_EQ((std::vector<int>{f[5].channels[4], f[5].channels[5], f[5].channels[6], f[5].channels[7]}),
              (std::vector<int>{1, 0x7F, 0xFF, 0xFF}));
    qioQ5100AICalPointCalibrationAbort(kSys, 0, 0);
    cycles(2);
    EXPECT_EQ(steps().back(), 7);
    expectMeasuringAgain();
}

TEST_F(Ai8Calibration, AOnePointRangeReturnsAfterItsPoint) {
    start();
    range(0);
    measure();
    // 80 / 80 is the largest fraction, 0xFFFFFF. With one point in this range the state goes
    // straight back to 1 instead of 2.
    actual(80.0f);
    EXPECT_EQ(state(), 1u);
    EXPECT_EQ(steps(), (std::vector<int>{2, 3, 5, 4}));
    EXPECT_EQ(frames().back().channels[1], 0xFF) << "full scale";
}

// A module range takes no measured points: the state goes from 1 to 5, then to 6 once the process
// word is out, and ends with a confirmation, step 6, where an abort would be step 7.
TEST_F(Ai8Calibration, AModuleRangeSendsTheProcessWordAndTakesTheConfirmation) {
    start();
    range(7);
    cycles(1);  // the ranges go out from the state after the range request
    EXPECT_EQ(state(), 5u);
    EXPECT_EQ(steps().back(), 3);
    EXPECT_EQ(frames().back().channels[4 * 3], 7);
    EXPECT_EQ(ai8()->message().conversionCode(3), 7);
    qioQ5100AICalSetProcessWord(kSys, 0, 0x1234);
    cycles(3);
    EXPECT_EQ(state(), 6u);
    EXPECT_EQ(steps().back(), 8);
    // The word is sent with its high byte first.
    EXPECT_EQ(frames().back().channels[0], 0x12);
    EXPECT_EQ(frames().back().channels[1], 0x34);
    // The word comes back in a reply, so it can be read only some exchanges after it was sent.
    cycles(2);
    EXPECT_EQ(qioQ5100AICalGetProcessWord(kSys, 0), 0x1234) << "the module answers it in its identification";
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 0);
    cycles(2);
    EXPECT_EQ(steps().back(), 6);
    expectMeasuringAgain();
}

struct AbortCase {
    const char* name;
    u32 state;
};

// Each row drives the calibration to one waiting state and aborts from there, so a state that
// ignores an abort fails under its own name.
class Ai8CalibrationAbort : public Ai8Calibration, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(Ai8CalibrationAbort, SendsStepSevenAndMeasuresAgain) {
    const u32 target = GetParam().state;
    start();
    // Two ways lead out of state 1: a module range to 5 and, with the process word, 6; an ordinary
    // range to 2 and, with a measurement, 3.
    if (target == 5 || target == 6) {
        range(8);
        if (target == 6) {
            qioQ5100AICalSetProcessWord(kSys, 0, 0x0102);
            cycles(3);
        }
    } else if (target >= 2) {
        range(1);
        if (target == 3) measure();
    }
    // Guards the setup: an abort from an earlier state would also end in step 7 and prove nothing
    // about the intended one.
    ASSERT_EQ(state(), target);
    // The abort is asked for on channel 4 alone and must still end the calibration of all eight.
    qioQ5100AICalPointCalibrationAbort(kSys, 0, 4);
    cycles(2);
    EXPECT_EQ(steps().back(), 7);
    expectMeasuringAgain();
}

INSTANTIATE_TEST_SUITE_P(States, Ai8CalibrationAbort,
                         ::testing::Values(AbortCase{"Started", 1}, AbortCase{"RangeSet", 2}, AbortCase{"Measuring", 3},
                                           AbortCase{"ModuleRange", 5}, AbortCase{"ProcessWordSent", 6}),
                         [](const ::testing::TestParamInfo<AbortCase>& i) { return std::string(i.param.name); });

TEST_F(Ai8Calibration, AChannelThatStopsCalibratingAbortsWhileMeasuring) {
    start();
    range(1);
    measure();
    // No abort is requested. One spoilt reply is enough for the channels to stop reporting
    // calibration, and the driver must send step 7 by itself.
    withModule([](hw::SimModule& m) { m.garbleReplies(1); });
    cycles(3);
    EXPECT_EQ(steps().back(), 7);
    expectMeasuringAgain();
}

TEST_F(Ai8Calibration, AValueOutsideTheRangeOrNotANumberAborts) {
    // The range takes 0 to 80, so the first two lie half a unit outside either end. NaN compares
    // false with both limits, so a check written as "below or above" would let it through.
    for (const f32 bad : {-0.5f, 80.5f, std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity()}) {
        start();
        range(1);
        measure();
        actual(bad);
        EXPECT_EQ(steps().back(), 7) << bad;
        // The record keeps growing over the loop, so this looks at the frames of the earlier
        // values as well.
        for (const hw::Ai8Frame& f : frames()) EXPECT_NE(f.data, 4) << "no point was sent for " << bad;
        expectMeasuringAgain();
    }
}

TEST_F(Ai8Calibration, AChannelOnAnUnknownRangeAbortsTheRangeStep) {
    start();
    // Channel 3 alone asks for range 12. The range step, 3, must not go out even for the seven
    // channels with a good range, which leaves just 2 and 7.
    for (u8 c = 0; c < 8; ++c) qioQ5100AICalSetCalibrationRange(kSys, 0, c, 0, c == 3 ? 12 : 1);
    cycles(2);
    EXPECT_EQ(steps(), (std::vector<int>{2, 7}));
    expectMeasuringAgain();
}

TEST_F(Ai8Calibration, AStaleRequestWhileIdleNeverHoldsBackAConfiguration) {
    qioQ5100AICalSetActualCalibrationPoint(kSys, 0, 2, 0, 1, 0, 10.0f);
    qioQ5100AICalSetDefaultCalibration(kSys, 0, 3);
    // Both requests belong to a calibration that was never started. They must be cleared without a
    // step being sent, or the configuration below would keep waiting behind them.
    cycles(2);
    EXPECT_EQ(request(2), 0u);
    EXPECT_EQ(request(3), 0u);
    EXPECT_TRUE(steps().empty());
    signal(2, "mV -20");
    configure(2, QIO_AI_MILLIVOLTS, 0, -50, 50);
    cycles(12);
    EXPECT_NEAR(measured(2).value, -20.0, 0.001);
}

}  // namespace
