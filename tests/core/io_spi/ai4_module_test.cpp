// The AI4 driver on a simulated module through the real scheduler, sender and I/O task: one row
// per kind of input and operating range, the shared cold junction, averaging, LEDs and faults, and
// the calibration of a pair's millivolt range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ai_calibration_fixture.h"
#include "base/be.h"
#include "base/module_wire.h"
#include "hw/sensors.h"
#include "io_spi/ai4_module.h"

namespace {

// The identification given to the fitted module when the tests mean a matching one.
// AnotherModuleInTheSlot fits 64 under the same expected type to get a mismatch.
constexpr u8 kIdentAi4 = 69;

// The tests share one pattern: put a signal on a terminal, configure the point, let the system run
// some cycles, then read back what was published. Nothing moves between calls to cycles(), so a
// signal or configuration set just before one takes effect within it.
class Ai4Test : public iotest::Ai2Test {
protected:
    void startAi4(const std::string& slot0 = "") { start(slot0, kIdentAi4, QIO_MODULE_AI4); }
    static QioQ5100AI4Module* ai4() { return driverOf<QioQ5100AI4Module>(); }
};

// Type K millivolts for a hot end at t against a reference at zero degrees. A couple on terminals
// at another temperature gives the difference of two calls: 300 degrees over terminals at 30 is
// about 12.21 - 1.20 = 11.01 mV.
double ai4ModuleEmfK(double t) { return hw::sensors::thermocoupleMillivolts(hw::sensors::Thermocouple::K, t).value(); }

struct Ai4ModuleRow {
    const char* name;
    u8 point;
    u32 type, breakResponse;
    f64 low, high;
    u32 cj;
    const char* signal;
    // The operating range the driver must choose, checked apart from the value so that a wrong
    // choice of range is told from a wrong conversion.
    u32 range;
    // The failing rows use 0 for both, which makes EXPECT_NEAR demand exactly 0: a point with a
    // bad status must not publish a leftover or clipped reading.
    f64 value, tolerance;
    u32 status;
    u32 secondStatus;
};

// Without a junction in the sequence a millivolt range follows the break response and not the
// span: response 2 gives range 2, 0 gives 3 and 1 gives 4, so +-10 and +-100 mV with response 1
// both run on 4. Milliamps take 1, a point switched off 0 and an unsupported configuration 9.
const Ai4ModuleRow kAi4ModuleRows[] = {
    {"mVFirstPoint", 0, QIO_AI_MILLIVOLTS, 0, -100, 100, 0, "mV 7.5", 3, 7.5, 0.001, QIO_AI_GOOD, 1},
    {"mVSecondPoint", 1, QIO_AI_MILLIVOLTS, 1, -100, 100, 0, "mV -42.25", 4, -42.25, 0.001, QIO_AI_GOOD, 1},
    {"mVDriveLow", 2, QIO_AI_MILLIVOLTS, 2, -10, 10, 0, "mV 3", 2, 3, 0.001, QIO_AI_GOOD, 1},
    {"mVDriveHigh", 3, QIO_AI_MILLIVOLTS, 1, -10, 10, 0, "mV 3", 4, 3, 0.001, QIO_AI_GOOD, 1},
    {"mA", 2, QIO_AI_MILLIAMPS, 0, 4, 20, 0, "mA 12", 1, 12, 0.001, QIO_AI_GOOD, 1},
    {"mABelowBreak", 0, QIO_AI_MILLIAMPS, 2, 4, 20, 0, "mA 2.0", 1, 0, 0.0, QIO_AI_SENSOR_BREAK, 1},
    {"mABelowBreakNoResponse", 1, QIO_AI_MILLIAMPS, 0, 4, 20, 0, "mA 2.0", 1, 2.0, 0.001, QIO_AI_GOOD, 1},
    {"mVOverRange", 1, QIO_AI_MILLIVOLTS, 1, -100, 100, 0, "mV 250", 4, 0, 0.0, QIO_AI_OVER_RANGE, 1},
    {"mVUnderRange", 0, QIO_AI_MILLIVOLTS, 0, -100, 100, 0, "mV -250", 3, 0, 0.0, QIO_AI_UNDER_RANGE, 1},
    // a millivolt range never reads a break, whatever the response: an open input goes to a rail
    {"OpenDrivenHigh", 2, QIO_AI_MILLIVOLTS, 1, -10, 10, 0, "open", 4, 0, 0.0, QIO_AI_OVER_RANGE, 1},
    {"OpenDrivenLow", 2, QIO_AI_MILLIVOLTS, 2, -10, 10, 0, "open", 2, 0, 0.0, QIO_AI_UNDER_RANGE, 1},
    {"MillivoltsBeyond150", 0, QIO_AI_MILLIVOLTS, 0, 0, 1000, 0, "mV 7", 9, 0, 0.0, QIO_AI_CONFIG_NOT_SUPPORTED, 1},
    {"Resistance", 1, QIO_AI_OHMS_2WIRE, 0, 0, 400, 0, "ohm 100", 9, 0, 0.0, QIO_AI_CONFIG_NOT_SUPPORTED, 1},
    {"Off", 3, QIO_AI_OFF, 0, 0, 0, 0, "mV 1", 0, 0, 0.0, QIO_AI_GOOD, 1},
};

// gtest builds a new fixture for each row, so no row starts with the range or readings of the one
// before.
class Ai4Ranges : public Ai4Test, public ::testing::WithParamInterface<Ai4ModuleRow> {};

TEST_P(Ai4Ranges, MeasuresTheSignal) {
    const Ai4ModuleRow& r = GetParam();
    startAi4();
    signal(r.point, r.signal);
    configure(r.point, r.type, r.breakResponse, r.low, r.high, r.cj);
    // Enough cycles for the new configuration to reach the module and for a first reading on the
    // new range to be published. A much shorter run would compare the status of a point still
    // starting up.
    cycles(14);
    EXPECT_EQ(ai4()->operatingRange(r.point), r.range);
    const QioAIMeasuredValue v = measured(r.point);
    EXPECT_EQ(v.status, r.status);
    EXPECT_NEAR(v.value, r.value, r.tolerance);
    EXPECT_EQ(v.secondStatus, r.secondStatus);
}

// The row's name becomes part of the test's name, so gtest needs it unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, Ai4Ranges, ::testing::ValuesIn(kAi4ModuleRows),
                         [](const ::testing::TestParamInfo<Ai4ModuleRow>& i) { return std::string(i.param.name); });

// Point 0 is first measured with no junction wanted anywhere, then point 3 asks for one. Point 0's
// own configuration is left alone in between, so the change in its range can come only from the
// other point's flag.
TEST_F(Ai4Test, AnyPointsJunctionFlagMovesPointZeroOntoTheJunctionSequence) {
    startAi4();
    signal(0, "mA 12");
    signal(3, "tc K 300");
    terminal(30.0);
    configure(0, QIO_AI_MILLIAMPS, 0, 4, 20);
    cycles(14);
    ASSERT_EQ(ai4()->operatingRange(0), 1u);
    EXPECT_FALSE(ai4()->modCjRequired());
    configure(3, QIO_AI_MILLIVOLTS, 1, -10, 20, 1);
    // One cycle is enough for the driver to choose its ranges anew; the readings taken on them
    // need the further cycles below.
    cycles(1);
    EXPECT_TRUE(ai4()->modCjRequired());
    // The junction sequences lie four above the plain ones: milliamps go from 1 to 5, and
    // millivolts from 2..4 to 6..8.
    EXPECT_EQ(ai4()->operatingRange(0), 5u) << "milliamps with the junction in its sequence";
    cycles(14);
    EXPECT_NEAR(measured(0).value, 12.0, 0.001);
    EXPECT_EQ(measured(0).secondStatus, QIO_AI2_NOT_APPLICABLE) << "point 0 asks for no junction";
    const QioAIMeasuredValue tc = measured(3);
    ASSERT_EQ(tc.status, QIO_AI_GOOD);
    // The published value is the bare voltage, about 11.01 mV. The junction temperature is handed
    // over beside it as the second value and is not added in, so whoever turns this into degrees
    // must compensate.
    EXPECT_NEAR(tc.value, ai4ModuleEmfK(300) - ai4ModuleEmfK(30), 0.002);
    EXPECT_EQ(tc.secondStatus, QIO_AI2_GOOD);
    EXPECT_NEAR(tc.secondValue, 30.0, 0.1);

    // a millivolt point 0 takes ranges 6..8 by its break response
    for (const auto& [response, range] : {std::pair{2u, 6u}, std::pair{0u, 7u}, std::pair{1u, 8u}}) {
        // Point 3 still asks for the junction here, which is why the responses give 6, 7 and 8
        // where the table's rows give 2, 3 and 4.
        configure(0, QIO_AI_MILLIVOLTS, response, -10, 10);
        cycles(1);
        EXPECT_EQ(ai4()->operatingRange(0), range) << response;
    }
}

// Odd points ask for the junction and even ones do not, so each pair holds one of both kinds and a
// junction handed to a whole pair or to the whole module would show.
TEST_F(Ai4Test, TheJunctionIsSharedByEveryPointThatAsksForIt) {
    startAi4();
    terminal(21.5);
    for (u8 p = 0; p < 4; ++p) {
        signal(p, "tc K 100");
        // p % 2 serves twice, as the break response and as the junction flag.
        configure(p, QIO_AI_MILLIVOLTS, p % 2, -10, 20, p % 2);  // a second point drives high
    }
    cycles(16);
    for (u8 p = 0; p < 4; ++p) {
        const QioAIMeasuredValue v = measured(p);
        EXPECT_EQ(v.status, QIO_AI_GOOD) << int(p);
        if (p % 2 != 0) {
            EXPECT_EQ(v.secondStatus, QIO_AI2_GOOD) << int(p);
            EXPECT_NEAR(v.secondValue, 21.5, 0.1) << int(p);
        } else {
            EXPECT_EQ(v.secondStatus, QIO_AI2_NOT_APPLICABLE) << int(p);
            // Exactly zero, not merely near it: the module does measure 21.5 degrees in this run,
            // and that must not leak to a point that did not ask for it.
            EXPECT_EQ(v.secondValue, 0.0f) << int(p);
        }
    }
}

TEST_F(Ai4Test, TheJunctionIsHeldThroughTheRestartAfterAStandby) {
    startAi4();
    terminal(30.0);
    signal(1, "tc K 200");
    configure(1, QIO_AI_MILLIVOLTS, 1, -10, 20, 1);
    cycles(16);
    ASSERT_EQ(measured(1).secondStatus, QIO_AI2_GOOD);
    QioQ5100Module::setOperatingMode(QIO_MODE_SECONDARY);
    // The terminals jump only after these cycles. Changed sooner, the new temperature could be
    // measured before the standby takes hold, and the held value would no longer be 30.
    cycles(6);
    terminal(80.0);  // a jump the restart must not publish before it has measured it again
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    bool sawResume = false;
    for (int i = 0; i < 12; ++i) {
        cycles(1);
        const QioAIMeasuredValue v = measured(1);
        // A point that is not good yet promises nothing about its second value, so those cycles
        // are passed over.
        if (v.status != QIO_AI_GOOD) continue;
        sawResume = true;
        // The one way a new temperature may appear: the driver is in state 2 and the junction is
        // good. The limit of 31 lies clear of the held 30 +-0.1, so a value of 80 in another state
        // falls through to the check below and fails there.
        if (ai4()->driverState() == 2 && v.secondStatus == QIO_AI2_GOOD && v.secondValue > 31.0f) break;
        EXPECT_NEAR(v.secondValue, 30.0, 0.1) << "cycle " << i;
    }
    // Without this the loop would pass even if the point never became good again, since each cycle
    // would have been skipped.
    EXPECT_TRUE(sawResume);
    cycles(40);
    EXPECT_NEAR(measured(1).secondValue, 80.0, 0.1);
}

// Points 0 and 1 share LED value 0, points 2 and 3 value 1. A cleared bit lights: 7 is dark, and 6
// has the lowest bit cleared.
TEST_F(Ai4Test, PairLedsFollowTheFirstPointAndTheSecondsFault) {
    startAi4();
    signal(0, "mV 5");
    signal(1, "mV 5");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    configure(1, QIO_AI_MILLIVOLTS, 1, -10, 10);
    cycles(14);
    EXPECT_EQ(ai4()->pairLed(0), 7) << "both good: dark";
    signal(1, "mV 250");
    // Just the signal changed, so there is no restart of the range to wait for as after a
    // configuration.
    cycles(4);
    EXPECT_EQ(measured(1).status, QIO_AI_OVER_RANGE);
    EXPECT_EQ(ai4()->pairLed(0), 6) << "the second point over range lights its pair";
    // Point 2 has no signal on purpose. The span alone makes the configuration unsupported, and a
    // first point's fault lights its pair just as a second point's does.
    configure(2, QIO_AI_MILLIVOLTS, 0, -1000, 1000);
    cycles(14);
    EXPECT_EQ(measured(2).status, QIO_AI_CONFIG_NOT_SUPPORTED);
    EXPECT_EQ(ai4()->pairLed(1), 6);
}

TEST_F(Ai4Test, AGarbledReplyGivesTheFaultValuesAtOnce) {
    startAi4();
    signal(0, "mV 5");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    cycles(14);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    // A single bad reply must be enough. Points 1 to 3 were never configured, yet they take the
    // fault values too, because the reply is judged as a whole.
    withModule([](hw::SimModule& m) { m.garbleReplies(1); });
    cycles(2);
    for (u8 p = 0; p < 4; ++p) {
        EXPECT_EQ(measured(p).status, QIO_AI_NO_READING) << int(p);
        EXPECT_EQ(measured(p).secondStatus, QIO_AI2_SATURATED_OR_FAULTED) << int(p);
    }
    // Nothing is configured again: the driver must find its own way back to the same range and
    // value.
    cycles(20);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 5.0, 0.001);
}

TEST_F(Ai4Test, AnotherModuleInTheSlotPublishesNoReadingOnAllFourPoints) {
    // The module fitted answers 64 while an AI4 is expected, so the configuration of point 0 must
    // not lead to a reading, and the unconfigured points must report the same fault.
    start("", 64, QIO_MODULE_AI4);
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    cycles(12);
    for (u8 p = 0; p < 4; ++p) {
        EXPECT_EQ(measured(p).status, QIO_AI_NO_READING) << int(p);
        EXPECT_EQ(measured(p).secondStatus, QIO_AI2_SATURATED_OR_FAULTED) << int(p);
    }
}

// Readings of one pair arriving in turn: (input due, the step's own input, count, averaging on)
// and the averaged counts of both inputs afterwards.
struct Arrival {
    // count is the new reading of input due; current is the other input of the pair, whose reading
    // is under way. The two take turns, which is why the rows alternate between 0 and 2.
    u32 due, current, count;
    bool averaging;
    // With averaging on, both results stand for the same moment. After 100, 300, 110 and 310,
    // input 2 gives its previous 300, the second arrival, and input 0 gives (100 + 110) / 2 = 105,
    // the middle of the first and third.
    u32 averagedDue, averagedCurrent;
};

TEST(Ai4Averaging, AveragedCountsOverArrivingReadings) {
    QioQ5100AI4Module::Averaged a;
    a.clear();
    const Arrival kArrivals[] = {
        {0, 2, 100, false, 100, 0},  // averaging off: the newest as it stands
        {2, 0, 300, false, 300, 100},
        {0, 2, 110, false, 110, 300},
        {2, 0, 310, true, 300, 105},  // due takes its previous, current the mean of its last two
        {0, 2, 121, true, 110, 305},
        {2, 0, 0xFFFFFFFE, true, 310, 115},  // 121 and 110: 115, truncated
        {0, 2, 131, true, 121, 154},         // -2 and 310: the counts are signed
        {0, 2, 0xFFFFFFFB, true, 131, 154},
        {2, 0, 7, true, 0xFFFFFFFE, 63},  // -5 and 131
        {0, 2, 0xFFFFFFFC, true, 0xFFFFFFFB, 2},
        {2, 0, 9, true, 7, 0xFFFFFFFC},  // -4 and -5: -4, toward zero
    };
    int i = 0;
    // One object is carried through all the rows, so each expectation depends on the rows before
    // it. Inserting or reordering a row changes those that follow.
    for (const Arrival& x : kArrivals) {
        a.file(x.due, x.current, x.count, 0x40, x.averaging, 0);
        EXPECT_EQ(a.averaged[x.due], x.averagedDue) << "arrival " << i;
        // An input that is both due and current would have two expected values for one slot, so
        // such a row is held to the first alone.
        if (x.due != x.current) EXPECT_EQ(a.averaged[x.current], x.averagedCurrent) << "arrival " << i;
        ++i;
    }
    a.file(1, 3, 5, 0x50, false, 0);
    a.file(1, 3, 6, 0x40, false, 0);
    // Input 3 arrives here, so input 1 is the one averaged: (5 + 6) / 2 = 5 after truncation, and
    // 0x50 | 0x40 = 0x50. A status bit set in either reading survives into the mean.
    a.file(3, 1, 7, 0x40, true, 0);
    EXPECT_EQ(a.averaged[1], 5u);
    EXPECT_EQ(a.averagedStatus[1], 0x50) << "the OR of the two status bytes averaged";
}

// An averaged count is as old as the older of the readings it holds: a mean whose previous reading
// came before a stall of the host is not a reading of after it.
TEST(Ai4Averaging, AnAveragedCountIsAsOldAsItsOlderReading) {
    QioQ5100AI4Module::Averaged a;
    a.clear();
    a.file(0, 2, 100, 0x40, false, 10);
    a.file(2, 0, 300, 0x40, false, 11);
    // The jump from 11 to 500 in the last argument, the time of arrival, is the stall. The new 110
    // must not make input 0 look fresh while its published count is still the 100 from time 10.
    a.file(0, 2, 110, 0x40, true, 500);
    EXPECT_EQ(a.averagedAt[0], 10u) << "input 0's previous reading";
    // Input 2 has had a single reading so far, the 300 at 11, so that one alone sets its age.
    EXPECT_EQ(a.averagedAt[2], 11u);
    a.file(2, 0, 310, 0x40, true, 501);
    EXPECT_EQ(a.averagedAt[2], 11u) << "input 2's previous reading";
    EXPECT_EQ(a.averagedAt[0], 10u) << "the mean of 100 (at 10) and 110 (at 500)";
    // Input 0 now gives its previous reading, 110, and is free of the stall. Input 2 is one
    // arrival behind, because the 300 is still half of its mean.
    a.file(0, 2, 120, 0x40, true, 502);
    EXPECT_EQ(a.averagedAt[0], 500u);
    EXPECT_EQ(a.averagedAt[2], 11u) << "the mean of 300 (at 11) and 310 (at 501)";
}

class Ai4Calibration : public iotest::AiCalibrationTest<Ai4Test> {
protected:
    // Pair 1 (points 2 and 3) on +-150 mV, the module reading 1 % high.
    void startOnPair1() {
        startAi4();
        signal(2, "mV 10");
        signal(3, "mV 10");
        configure(2, QIO_AI_MILLIVOLTS, 0, -100, 100);
        configure(3, QIO_AI_MILLIVOLTS, 1, -100, 100);
        enterCalibration(2, 0, 14);
        // Calibration runs on 7, the junction counterpart of point 2's configured range 3, though
        // neither point asks for a junction. The range must go back to 3 afterwards.
        EXPECT_EQ(ai4()->operatingRange(2), 7u);
    }
};

// Pair 1's block begins at 16 + 120 = 136, behind pair 0's. Its entries are eight bytes each, so
// the second one starts at 144.
constexpr std::size_t kPair1Entry1 = 16 + 120 + 8;  // pair 1's 20/80 mV entry: low, high word

TEST_F(Ai4Calibration, ThePairsFirstPointCalibratesBothPoints) {
    startOnPair1();
    const auto before = eeprom();
    // The module is shown 20.2 mV and told it is 20.0, then 80.8 and told 80.0: the same 1 % at
    // both points, so the correction is a division by 1.01.
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    // Taken after both measurements, so the difference below counts just the writes made by
    // completing: three for the one changed entry.
    const std::uint32_t first = writes();
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 2);
    ASSERT_TRUE(waitFor(2, 0, 40));
    EXPECT_EQ(writes(), first + 3);
    const auto after = eeprom();
    EXPECT_NE(std::memcmp(&before[kPair1Entry1], &after[kPair1Entry1], 8), 0);
    for (const std::size_t a : {kPair1Entry1, kPair1Entry1 + 4}) {
        // Each of the entry's two words carries its own check bits in the upper half of its first
        // byte; rewriting one without them would make it unreadable as a valid word.
        EXPECT_EQ(after[a] >> 4, module_wire::calibrationCheckBits(&after[a])) << a;
    }
    EXPECT_EQ(std::memcmp(&before[16], &after[16], 120), 0) << "pair 0's block untouched";
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 2, 1, 0), 1);
    // Point 3 was never addressed by the calibration calls, but it shares the pair's entry and so
    // counts as calibrated as well.
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 3, 1, 0), 1);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 0, 1, 0), 0);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 2, 1, 1), 0) << "the junction range is never the user's";
    signal(2, "mV 40.4");
    signal(3, "mV 40.4");
    cycles(14);
    EXPECT_EQ(ai4()->operatingRange(2), 3u) << "the configured range is back";
    // 40.4 / 1.01 = 40.0. Reading the old gain would give 40.4, far outside the tolerance.
    EXPECT_NEAR(measured(2).value, 40.0, 0.005);
    EXPECT_NEAR(measured(3).value, 40.0, 0.005);
}

TEST_F(Ai4Calibration, AbortRestoresTheGainOfBothPoints) {
    startOnPair1();
    const std::uint32_t first = writes();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    qioQ5100AICalPointCalibrationAbort(kSys, 0, 2);
    ASSERT_TRUE(waitFor(2, 0, 20));
    // The abort leaves the stored entries alone, so what has to be undone is the gain in use.
    EXPECT_EQ(writes(), first);
    signal(2, "mV 40");
    signal(3, "mV 40");
    cycles(14);
    // A gain left over from the two measured points would read 40 / 1.01 = 39.60, some two hundred
    // times the tolerance away.
    EXPECT_NEAR(measured(2).value, 40.0, 0.002);
    EXPECT_NEAR(measured(3).value, 40.0, 0.002);
}

TEST_F(Ai4Calibration, ValuesWhoseCountsSumToNothingAreRefused) {
    startOnPair1();
    const auto before = eeprom();
    // The claimed values sum to -40 + 10 = -30, and an entry made from them would have a negative
    // sum as well.
    measurePoint("mV 20", -40.0f);
    measurePoint("mV 80", 10.0f);  // a0 + a1 below zero: L' + H' would be too
    // The request has dropped back to 0 before completion is asked for, so the completion finds no
    // calibration to store and the whole image must stay as it was.
    ASSERT_TRUE(waitFor(2, 0, 20));
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 2);
    cycles(10);
    EXPECT_EQ(eeprom(), before);
    signal(2, "mV 40");
    cycles(14);
    EXPECT_NEAR(measured(2).value, 40.0, 0.002);
}

TEST_F(Ai4Calibration, TheSecondPointsRequestsAreCleared) {
    startAi4();
    signal(1, "mV 10");
    configure(1, QIO_AI_MILLIVOLTS, 1, -100, 100);
    cycles(14);
    qioQ5100AICalPointCalibrationStart(kSys, 0, 1, 0);
    // A pair is calibrated through its first point. A start on point 1 is dropped within a few
    // cycles, and the point must go on measuring as if nothing had been asked.
    ASSERT_TRUE(waitFor(1, 0, 4));
    cycles(14);
    EXPECT_EQ(measured(1).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(1).value, 10.0, 0.002);
}

TEST_F(Ai4Calibration, ARestoreRewritesThePairsBlock) {
    startOnPair1();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 2);
    ASSERT_TRUE(waitFor(2, 0, 40));
    // Counted from after the first calibration, so its writes are not taken for those of the
    // restore.
    const std::uint32_t first = writes();
    qioQ5100AICalSetDefaultCalibration(kSys, 0, 2);
    // The restore's own request value has to be seen first. Waiting for 0 straight away could
    // succeed on the idle value before the restore had begun.
    ASSERT_TRUE(waitFor(2, 10, 10));
    ASSERT_TRUE(waitFor(2, 0, 100));
    EXPECT_EQ(writes(), first + 15) << "three writes for each of the five entries";
    const auto image = eeprom();
    // 136 is the start of pair 1's block and 192 lies 56 bytes into it. The 40 bytes are the five
    // entries of eight, which must now equal the copy kept there.
    EXPECT_EQ(std::memcmp(&image[136], &image[192], 40), 0);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 2, 1, 0), 0);
    signal(2, "mV 40");
    cycles(14);
    EXPECT_NEAR(measured(2).value, 40.0, 0.002);
}

}  // namespace
