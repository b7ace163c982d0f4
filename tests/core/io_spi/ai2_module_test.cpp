// The AI2 driver on a simulated module through the real scheduler, sender and I/O task: one row
// per kind of input and operating range, then the driver's start-up, faults and LEDs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "ai2_fixture.h"
#include "hw/sensors.h"
#include "io_spi/io_functions.h"

namespace {

using iotest::Ai2Test;

struct Row {
    const char* name;
    u8 ch;
    u32 type, breakResponse;
    f64 low, high;
    u32 cj;
    f64 configuredLead;
    const char* signal;
    double wiredLead;
    u32 range;
    f64 value, tolerance;
    u32 status;
    int secondStatus;  // -1: not checked
};

double emfK(double t) { return hw::sensors::thermocoupleMillivolts(hw::sensors::Thermocouple::K, t).value(); }

const Row kRows[] = {
    {"mV", 0, QIO_AI_MILLIVOLTS, 0, -10, 10, 0, 0, "mV 4.25", 0, 8, 4.25, 0.001, QIO_AI_GOOD, QIO_AI2_NOT_APPLICABLE},
    {"mVNegative", 1, QIO_AI_MILLIVOLTS, 0, -100, 100, 0, 0, "mV -3.5", 0, 8, -3.5, 0.001, QIO_AI_GOOD, 1},
    {"mVWideOnChannel0", 0, QIO_AI_MILLIVOLTS, 0, 0, 1800, 0, 0, "mV 1000", 0, 1, 1000, 0.05, QIO_AI_GOOD, 1},
    {"mV1800OnChannel1", 1, QIO_AI_MILLIVOLTS, 0, 0, 1800, 0, 0, "mV 1000", 0, 3, 1000, 0.01, QIO_AI_GOOD, 1},
    {"VoltsAsMillivolts", 0, QIO_AI_MILLIVOLTS, 0, 0, 10000, 0, 0, "V 2.5", 0, 1, 2500, 0.05, QIO_AI_GOOD, 1},
    {"mAAboveBreak", 0, QIO_AI_MILLIAMPS, 2, 4, 20, 0, 0, "mA 12", 0, 2, 12, 0.001, QIO_AI_GOOD, 1},
    {"mABelowBreak", 0, QIO_AI_MILLIAMPS, 2, 4, 20, 0, 0, "mA 2.3", 0, 2, 0, 0.0, QIO_AI_SENSOR_BREAK, 1},
    {"mAJustAboveBreak", 0, QIO_AI_MILLIAMPS, 2, 4, 20, 0, 0, "mA 2.41", 0, 2, 2.41, 0.001, QIO_AI_GOOD, 1},
    {"mANoBreakResponse", 0, QIO_AI_MILLIAMPS, 0, 4, 20, 0, 0, "mA 2.3", 0, 2, 2.3, 0.001, QIO_AI_GOOD, 1},
    {"mVOverRange", 0, QIO_AI_MILLIVOLTS, 0, -100, 100, 0, 0, "mV 250", 0, 8, 0, 0.0, QIO_AI_OVER_RANGE, 1},
    {"mVUnderRange", 0, QIO_AI_MILLIVOLTS, 0, -100, 100, 0, 0, "mV -250", 0, 8, 0, 0.0, QIO_AI_UNDER_RANGE, 1},
    {"TwoWire", 0, QIO_AI_OHMS_2WIRE, 1, 0, 400, 0, 0, "ohm 138.5", 0, 10, 138.5, 0.01, QIO_AI_GOOD, 0},
    {"TwoWireConfiguredLead", 1, QIO_AI_OHMS_2WIRE, 1, 0, 400, 0, 2.0, "ohm 138.5", 2.0, 10, 138.5, 0.01, QIO_AI_GOOD,
     0},
    {"TwoWireHigh", 0, QIO_AI_OHMS_2WIRE, 1, 0, 7000, 0, 0, "ohm 5000", 0, 11, 5000, 0.5, QIO_AI_GOOD, 0},
    {"ThreeWireLeads", 0, QIO_AI_OHMS_3WIRE, 1, 0, 400, 0, 0, "ohm 138.5", 10.0, 14, (138.5 + 0.12) * 1.00041, 0.01,
     QIO_AI_GOOD, 0},
    {"ThreeWireLeadFallback", 0, QIO_AI_OHMS_3WIRE, 1, 0, 400, 0, 5.0, "ohm 100", 300.0, 14, 395.0 * 1.00041, 0.05,
     QIO_AI_GOOD, QIO_AI2_LEAD_FROM_CONFIG},
    {"FourWireLeads", 0, QIO_AI_OHMS_4WIRE, 1, 0, 400, 0, 0, "ohm 138.5", 10.0, 17, 138.5, 0.01, QIO_AI_GOOD, 0},
    {"FourWireHigh", 1, QIO_AI_OHMS_4WIRE, 1, 0, 7000, 0, 0, "ohm 5000", 20.0, 23, 5000, 0.5, QIO_AI_GOOD, 0},
    {"Pt100", 0, QIO_AI_OHMS_4WIRE, 1, 0, 400, 0, 0, "pt100 100", 0, 17, 138.5055, 0.01, QIO_AI_GOOD, 0},
    {"ShortedRtd", 0, QIO_AI_OHMS_2WIRE, 1, 0, 400, 0, 0, "ohm 0", 0, 10, 0, 0.0, QIO_AI_UNDER_RANGE, -1},
    {"OpenRtd", 0, QIO_AI_OHMS_3WIRE, 1, 0, 400, 0, 0, "open", 0, 14, 0, 0.0, QIO_AI_NO_READING, -1},
    {"Pot", 0, QIO_AI_POTENTIOMETER, 1, 0, 100, 0, 0, "pot 40", 0, 26, 40, 0.01, QIO_AI_GOOD, 1},
    {"PotBeyond110", 0, QIO_AI_POTENTIOMETER, 1, 0, 100, 0, 0, "pot 111", 0, 26, 0, 0.0, QIO_AI_OVER_RANGE, 1},
    {"OpenMvDrivesHigh", 0, QIO_AI_MILLIVOLTS, 1, -100, 100, 0, 0, "open", 0, 9, 0, 0.0, QIO_AI_OVER_RANGE, 1},
    {"OpenMvDrivesLow", 0, QIO_AI_MILLIVOLTS, 2, -100, 100, 0, 0, "open", 0, 7, 0, 0.0, QIO_AI_UNDER_RANGE, 1},
    {"Unsupported", 0, QIO_AI_OHMS_2WIRE, 1, 0, 9000, 0, 0, "ohm 100", 0, 27, 0, 0.0, QIO_AI_CONFIG_NOT_SUPPORTED, -1},
    {"Off", 1, QIO_AI_OFF, 0, 0, 0, 0, 0, "mV 1", 0, 0, 0, 0.0, QIO_AI_GOOD, -1},
};

class Ai2Ranges : public Ai2Test, public ::testing::WithParamInterface<Row> {};

TEST_P(Ai2Ranges, MeasuresTheSignal) {
    const Row& r = GetParam();
    start("");
    signal(r.ch, r.signal);
    withModule([&](hw::SimModule& m) { m.setLeads(r.ch, r.wiredLead); });
    configure(r.ch, r.type, r.breakResponse, r.low, r.high, r.cj, r.configuredLead);
    cycles(12);
    EXPECT_EQ(driver()->operatingRange(r.ch), r.range);
    const QioAIMeasuredValue v = measured(r.ch);
    EXPECT_EQ(v.status, r.status);
    EXPECT_NEAR(v.value, r.value, r.tolerance);
    if (r.secondStatus >= 0) EXPECT_EQ(v.secondStatus, static_cast<u32>(r.secondStatus));
}

INSTANTIATE_TEST_SUITE_P(Rows, Ai2Ranges, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST_F(Ai2Test, ThermocoupleWithTheModuleColdJunction) {
    start("");
    signal(0, "tc K 500");
    terminal(30.0);
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 60, 1);
    cycles(12);
    EXPECT_EQ(driver()->operatingRange(0), 5u);
    const QioAIMeasuredValue v = measured(0);
    ASSERT_EQ(v.status, QIO_AI_GOOD);
    EXPECT_NEAR(v.value, emfK(500) - emfK(30), 0.002);
    EXPECT_EQ(v.secondStatus, QIO_AI2_GOOD);
    EXPECT_NEAR(v.secondValue, 30.0, 0.1);
    // channel 1 as a thermocouple shares channel 0's junction; without its own flag it shows none
    signal(1, "mV 5");
    configure(1, QIO_AI_MILLIVOLTS, 0, -10, 60, 1);
    cycles(12);
    EXPECT_EQ(measured(1).secondStatus, QIO_AI2_GOOD);
    EXPECT_NEAR(measured(1).secondValue, 30.0, 0.1);
    configure(1, QIO_AI_MILLIVOLTS, 0, -10, 60, 0);
    cycles(12);
    EXPECT_EQ(measured(1).secondStatus, QIO_AI2_NOT_APPLICABLE);
}

TEST_F(Ai2Test, ColdJunctionWithChannelZeroInAResistanceRangeIsNotApplicable) {
    start("");
    signal(0, "ohm 100");
    signal(1, "mV 5");
    configure(0, QIO_AI_OHMS_2WIRE, 1, 0, 400);
    configure(1, QIO_AI_MILLIVOLTS, 0, -10, 60, 1);
    cycles(12);
    EXPECT_EQ(measured(1).status, QIO_AI_GOOD);
    EXPECT_EQ(measured(1).secondStatus, QIO_AI2_NOT_APPLICABLE);
    EXPECT_EQ(measured(1).secondValue, 0.0f);
}

TEST_F(Ai2Test, AChangePublishesInitialisingForTheRepeatCountdown) {
    start("");
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    // range 8 discards m_rangeRepeatCycles + 1 = 3 conversions after the exchange that takes it
    // over; the reset record and the exchange's own add up to five cycles at most
    int initialising = 0;
    for (int i = 0; i < 10 && measured(0).status != QIO_AI_GOOD; ++i) {
        const QioAIMeasuredValue v = measured(0);
        if (v.status == QIO_AI_INITIALISING) {
            ++initialising;
            EXPECT_EQ(v.value, 0.0f);
        }
        cycles(1);
    }
    EXPECT_GE(initialising, 3);
    EXPECT_LE(initialising, 5);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
}

TEST_F(Ai2Test, AFittedAi4RunsAsTwoChannels) {
    start("", 69);
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    cycles(12);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
}

TEST_F(Ai2Test, ErasedCalibrationIsNotCalibrated) {
    start("calibration = \"erased\"\n");
    signal(0, "mV 4.25");
    signal(1, "ohm 100");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    configure(1, QIO_AI_OHMS_2WIRE, 1, 0, 400);
    cycles(12);
    EXPECT_EQ(measured(0).status, QIO_AI_NOT_CALIBRATED);
    EXPECT_EQ(measured(1).status, QIO_AI_NOT_CALIBRATED);
    EXPECT_EQ(measured(1).secondStatus, QIO_AI2_NOT_CALIBRATED);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 0, 0, 0), 0);
}

TEST_F(Ai2Test, FactoryCalibrationIsIntactAndNotUserCalibrated) {
    start("");
    for (u8 range = 0; range < 4; ++range) {
        EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 0, range), 1) << int(range);
        EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 1, range), 0) << int(range);
    }
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 0, 0, 4), 0) << "channel 0 has four ranges";
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 2, 0, 0), 0);
}

TEST_F(Ai2Test, APulledModulePublishesNoReadingAndComesBack) {
    start("");
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    cycles(12);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    std::array<hw::ModuleConfig, 16> none{};
    hw::boardBackplane().refit(none);
    cycles(40);
    EXPECT_EQ(measured(0).status, QIO_AI_NO_READING);
    EXPECT_EQ(measured(0).secondStatus, QIO_AI2_SATURATED_OR_FAULTED);
    std::array<hw::ModuleConfig, 16> back{};
    back[0].fitted = true;
    back[0].ident = 64;
    back[0].version = 203;
    back[0].points[0] = hw::parseAnalogueSignal("mV 4.25", nullptr).value();
    hw::boardBackplane().refit(back);
    cycles(60);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
}

// A module put in place of a pulled one as soon as the slot is seen empty measures with its own
// calibration, never with the one the pulled module's memory held: here it has none.
TEST_F(Ai2Test, AModuleFittedInAnothersPlaceMeasuresWithItsOwnCalibration) {
    start("");
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    cycles(12);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    hw::boardBackplane().refit(std::array<hw::ModuleConfig, 16>{});
    auto fitted = [] { return qioQ5100ModuleGetType(&Q5810IOSystem_16w, 0); };
    for (int i = 0; i < 40 && fitted() == QIO_MODULE_AI2; ++i) cycles(1);
    ASSERT_NE(fitted(), QIO_MODULE_AI2);
    std::array<hw::ModuleConfig, 16> other{};
    other[0].fitted = true;
    other[0].ident = 64;
    other[0].version = 203;
    other[0].calibrationErased = true;
    other[0].points[0] = hw::parseAnalogueSignal("mV 4.25", nullptr).value();
    hw::boardBackplane().refit(other);
    cycles(60);
    EXPECT_EQ(measured(0).status, QIO_AI_NOT_CALIBRATED) << measured(0).value;
}

TEST_F(Ai2Test, AWrongModuleTypePublishesNoReading) {
    start("", 80);
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    cycles(12);
    EXPECT_EQ(measured(0).status, QIO_AI_NO_READING);
    EXPECT_EQ(measured(0).secondStatus, QIO_AI2_SATURATED_OR_FAULTED);
}

TEST_F(Ai2Test, AGarbledReplyPublishesFaultValuesThenRecovers) {
    start("");
    signal(0, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    cycles(12);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    withModule([](hw::SimModule& m) { m.garbleReplies(1); });
    bool faulted = false;
    for (int i = 0; i < 4 && !faulted; ++i) {
        cycles(1);
        faulted = measured(0).status == QIO_AI_NO_READING;
    }
    EXPECT_TRUE(faulted);
    cycles(20);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
}

// A host that holds the I/O task up past its signal, or the whole process up for a while (a stall
// lets the backplane's slots pass unsent): the measurement sequence is broken for a turn, which is
// no module fault: the thermocouple keeps its good reading all along, never a wrong one. After a
// stall longer than a reading serves it shows no data until it has read anew.
bool g_late = false;
void lateHook(u8, u32) {
    if (!g_late) return;
    g_late = false;
    taskDelay(5);  // 83 ms: slot 64 passes meanwhile
}

TEST_F(Ai2Test, ATaskLatePastItsSignalOrAStallOfTheHostIsNoModuleFault) {
    start("");
    signal(0, "tc K 500");
    terminal(30.0);
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 60, 1);
    cycles(12);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    const double wanted = emfK(500) - emfK(30);
    QioQ5100Module::setUpdateCycleCompleteHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, lateHook);
    // noDataFor: the cycles that may show no data first.
    const auto steady = [&](const char* what, int noDataFor = 0) {
        for (int k = 0; k < 8; ++k) {
            cycles(1);
            const QioAIMeasuredValue v = measured(0);
            if (k < noDataFor && v.status == QIO_AI_NO_DATA) continue;
            ASSERT_EQ(v.status, QIO_AI_GOOD) << what << ", cycle " << k;
            ASSERT_NEAR(v.value, wanted, 0.002) << what << ", cycle " << k;
        }
    };
    const u32 missedBefore = QioQ5100Module::halvesMissed();
    for (int late = 0; late < 4; ++late) {
        g_late = true;
        steady("late");
    }
    EXPECT_GT(QioQ5100Module::halvesMissed(), missedBefore) << "the task was late";
    ASSERT_TRUE(kernel::clockStall(300000000));
    steady("after a stall of 0.3 s");
    ASSERT_TRUE(kernel::clockStall(20000000000));
    steady("after a stall of 20 s", 3);
    // Short stalls at every phase of the cycle (a busy host holds the process up for tens of ms),
    // one every few hundred ms: so dense that the junction is seldom read anew, and then shown as
    // no data; never as a fault or a wrong value.
    for (std::uint64_t phase = 0; phase < 128; phase += 3) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(phase % 7 + 1));
        ASSERT_TRUE(kernel::clockStall(20000000 + phase * 1000000));
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(kernel::clockAdvanceTicks1024(64));
            const QioAIMeasuredValue v = measured(0);
            if (v.status == QIO_AI_NO_DATA) continue;
            ASSERT_EQ(v.status, QIO_AI_GOOD) << "a stall at phase " << phase;
            ASSERT_NEAR(v.value, wanted, 0.002) << "a stall at phase " << phase;
        }
    }
    steady("once the stalls have ended", 3);
}

// Channel LEDs through the filter chip's lines (channel 0: register 0xB0, channel 1: 0xB1; 6 lit,
// 7 dark): dark while good, lit on a fault, blinking while not calibrated.
struct LedRow {
    const char* name;
    const char* board;
    const char* signal1;
    std::set<int> led0, led1;
};
class Ai2LedTest : public Ai2Test, public ::testing::WithParamInterface<LedRow> {};

TEST_P(Ai2LedTest, ChannelLedsShowTheStatus) {
    const LedRow& row = GetParam();
    start(row.board);
    signal(0, "mV 4.25");
    signal(1, row.signal1);
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    configure(1, QIO_AI_MILLIVOLTS, 1, -10, 10);
    cycles(12);
    std::set<int> seen0, seen1;
    for (int i = 0; i < 24; ++i) {
        cycles(1);
        withModule([&](hw::SimModule& m) {
            seen0.insert(m.filterRegister(0xB0));
            seen1.insert(m.filterRegister(0xB1));
        });
    }
    EXPECT_EQ(seen0, row.led0);
    EXPECT_EQ(seen1, row.led1);
}

INSTANTIATE_TEST_SUITE_P(
    Leds, Ai2LedTest,
    ::testing::Values(LedRow{"Good", "", "mV 1.5", {7}, {7}}, LedRow{"OpenInputLit", "", "open", {7}, {6}},
                      LedRow{"NotCalibratedBlinks", "calibration = \"erased\"\n", "mV 1.5", {6, 7}, {6, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
