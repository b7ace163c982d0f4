// The AI3 driver on a simulated milliamp module through the real scheduler, sender and I/O task:
// ranges and statuses, the filing of each step, the range-fault setting, the LED latch and the
// calibration of a point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ai_calibration_fixture.h"
#include "base/module_wire.h"
#include "io_spi/ai3_module.h"

namespace {

// The ident that the simulated board reports for slot 0. The slot's expected type is set
// separately, so a test can make the two disagree.
constexpr u8 kIdentAi3 = 67;

// Reuses the AI2 fixture's board, scheduler and signal helpers, since configuring and reading a
// channel go through the same calls for both module types.
class Ai3Test : public iotest::Ai2Test {
protected:
    // The argument is extra board keys for the module, not a slot number. The slot is told to
    // expect an AI3 as well, and the default 30 settling cycles run before the test body.
    void startAi3(const std::string& slot0 = "") { start(slot0, kIdentAi3, QIO_MODULE_AI3); }
    // Null when the slot's driver is of another class, so call it only after startAi3.
    static QioQ5100AI3Module* ai3() { return driverOf<QioQ5100AI3Module>(); }
    // Counts since the module was created are not known to start at zero here, so compare two
    // readings rather than rely on one. With no module fitted the lambda is not run and the result
    // is 0.
    static std::uint32_t miscWrites(std::uint8_t misc) {
        std::uint32_t n = 0;
        withModule([&](hw::SimModule& m) { n = m.miscWrites(0, misc); });
        return n;
    }
    static std::uint8_t latch() {
        std::uint8_t b = 0;
        withModule([&](hw::SimModule& m) { b = m.ledByte(); });
        return b;
    }
};

// One configured point and its expected outcome. Rows with a status other than good expect the
// value 0, not the last or raw current.
struct Ai3ModuleRow {
    const char* name;
    u8 point;
    u32 type, breakResponse;
    f64 low, high;
    const char* signal;
    u32 range;
    f64 value;
    u32 status;
};

// Operating range 1 measures, 2 marks a refused configuration and 0 a point switched off. Break
// detection needs response 2: 2.0 mA then gives a sensor break and 0, while with response 0 the
// same current is reported as 2.0 and good. An off point stays good at 0 although 5 mA flows.
const Ai3ModuleRow kAi3ModuleRows[] = {
    {"Point0", 0, QIO_AI_MILLIAMPS, 0, 4, 20, "mA 12", 1, 12, QIO_AI_GOOD},
    {"Point1", 1, QIO_AI_MILLIAMPS, 0, 0, 20, "mA 7.25", 1, 7.25, QIO_AI_GOOD},
    {"Point2", 2, QIO_AI_MILLIAMPS, 0, -20, 20, "mA -3.5", 1, -3.5, QIO_AI_GOOD},
    {"BelowBreak", 1, QIO_AI_MILLIAMPS, 2, 4, 20, "mA 2.0", 1, 0, QIO_AI_SENSOR_BREAK},
    {"BelowBreakNoResponse", 2, QIO_AI_MILLIAMPS, 0, 4, 20, "mA 2.0", 1, 2.0, QIO_AI_GOOD},
    {"AboveBreak", 0, QIO_AI_MILLIAMPS, 2, 4, 20, "mA 2.5", 1, 2.5, QIO_AI_GOOD},
    {"SaturatedHigh", 0, QIO_AI_MILLIAMPS, 0, -20, 20, "mA 40", 1, 0, QIO_AI_OVER_RANGE},
    {"SaturatedLow", 2, QIO_AI_MILLIAMPS, 0, -20, 20, "mA -40", 1, 0, QIO_AI_UNDER_RANGE},
    {"Millivolts", 1, QIO_AI_MILLIVOLTS, 0, 0, 10, "mA 5", 2, 0, QIO_AI_CONFIG_NOT_SUPPORTED},
    {"BeyondRange", 0, QIO_AI_MILLIAMPS, 0, 0, 30, "mA 5", 2, 0, QIO_AI_CONFIG_NOT_SUPPORTED},
    {"DriveHigh", 0, QIO_AI_MILLIAMPS, 1, 4, 20, "mA 5", 2, 0, QIO_AI_CONFIG_NOT_SUPPORTED},
    {"Off", 2, QIO_AI_OFF, 0, 0, 0, "mA 5", 0, 0, QIO_AI_GOOD},
};

class Ai3Ranges : public Ai3Test, public ::testing::WithParamInterface<Ai3ModuleRow> {};

TEST_P(Ai3Ranges, MeasuresTheCurrent) {
    const Ai3ModuleRow& r = GetParam();
    startAi3();
    signal(r.point, r.signal);
    configure(r.point, r.type, r.breakResponse, r.low, r.high);
    // A cycle is 128 ticks of 1/1024 s, so this is 1.5 s, enough for the point to restart in its
    // new range and publish.
    cycles(12);
    EXPECT_EQ(ai3()->operatingRange(r.point), r.range);
    const QioAIMeasuredValue v = measured(r.point);
    EXPECT_EQ(v.status, r.status);
    EXPECT_NEAR(v.value, r.value, 0.001);
    // The second value does not apply to this module: it stays good and 0 even where the main
    // status is a fault.
    EXPECT_EQ(v.secondStatus, QIO_AI2_GOOD);
    EXPECT_EQ(v.secondValue, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Rows, Ai3Ranges, ::testing::ValuesIn(kAi3ModuleRows),
                         [](const ::testing::TestParamInfo<Ai3ModuleRow>& i) { return std::string(i.param.name); });

TEST_F(Ai3Test, EachStepsReadingsAreFiledUnderTheirOwnPoint) {
    startAi3();
    // The currents lie 6 mA apart against a tolerance of 0.001, so a reading filed under a
    // neighbouring point cannot pass.
    const char* signals[] = {"mA 5", "mA 11", "mA 17"};
    for (u8 p = 0; p < 3; ++p) {
        signal(p, signals[p]);
        configure(p, QIO_AI_MILLIAMPS, 0, 0, 20);
    }
    cycles(12);
    for (u8 p = 0; p < 3; ++p) {
        EXPECT_EQ(measured(p).status, QIO_AI_GOOD) << int(p);
        EXPECT_NEAR(measured(p).value, 5.0 + 6.0 * p, 0.001) << int(p);
    }
}

TEST_F(Ai3Test, AFailedCheckGivesTheFaultValuesAtOnceAndARestartSkipsTwoCycles) {
    startAi3();
    signal(0, "mA 12");
    configure(0, QIO_AI_MILLIAMPS, 0, 4, 20);
    cycles(12);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    withModule([](hw::SimModule& m) { m.garbleReplies(1); });
    cycles(1);
    // One cycle is enough here, with no grace period for the fault to show.
    EXPECT_EQ(measured(0).status, QIO_AI_NO_READING);
    EXPECT_EQ(measured(0).secondStatus, QIO_AI2_GOOD) << "the AI3's fault values";
    // starting (0), configuring (1), then two skipped conversions before the first value
    int waiting = 1;
    while (waiting < 12 && measured(0).status != QIO_AI_GOOD) {
        cycles(1);
        ++waiting;
    }
    // The count starts at 1 for the cycle that showed the fault, so the good value must come three
    // to five cycles after it. An earlier one would mean the conversions after the restart were
    // not discarded.
    EXPECT_GE(waiting, 4);
    EXPECT_LE(waiting, 6);
    EXPECT_NEAR(measured(0).value, 12.0, 0.001);
}

TEST_F(Ai3Test, TheRangeFaultSettingGoesOutEvery128CyclesOnlyWhileAPointIsOutOfRange) {
    startAi3();
    signal(0, "mA 12");
    configure(0, QIO_AI_MILLIAMPS, 0, -20, 20);
    cycles(12);
    const std::uint32_t quiet = miscWrites(2);
    // Longer than two periods of 128 cycles, so a setting sent regularly would show up whatever
    // the phase.
    cycles(260);
    EXPECT_EQ(miscWrites(2), quiet) << "all good: misc 1 only";
    signal(0, "mA 40");
    cycles(4);
    ASSERT_EQ(measured(0).status, QIO_AI_OVER_RANGE);
    const std::uint32_t before = miscWrites(2);
    // Exactly two periods: wherever the window starts, it holds two sendings, no more and no
    // fewer.
    cycles(256);
    EXPECT_EQ(miscWrites(2), before + 2) << "one setting each 128 cycles";
}

TEST_F(Ai3Test, TheLatchCarriesEachPointsLedAndTheMeasuringBit) {
    startAi3();
    for (u8 p = 0; p < 3; ++p) {
        signal(p, "mA 12");
        configure(p, QIO_AI_MILLIAMPS, 0, -20, 20);
    }
    cycles(12);
    // Each point owns two bits, 0x06 shifted left by twice its number, set for dark and clear for
    // lit. With 0x80 this makes 0xFE; point 1 lit leaves 0xE6, and point 2 lit as well leaves
    // 0x86.
    EXPECT_EQ(latch(), 0x80 | 0x06 | 0x18 | 0x60) << "all good: every LED dark";
    signal(1, "mA -40");
    cycles(4);
    ASSERT_EQ(measured(1).status, QIO_AI_UNDER_RANGE);
    EXPECT_EQ(latch(), 0x80 | 0x06 | 0x60) << "point 1 lit";
    configure(2, QIO_AI_MILLIVOLTS, 0, -20, 20);
    cycles(4);
    EXPECT_EQ(latch(), 0x80 | 0x06) << "point 2 not supported: lit";
}

TEST_F(Ai3Test, AnotherModuleInTheSlotPublishesNoReading) {
    // The driver is built for the expected type, so it exists although an AI2 is fitted. Points 1
    // and 2 are never configured and must still report no reading.
    start("", 64, QIO_MODULE_AI3);
    configure(0, QIO_AI_MILLIAMPS, 0, 4, 20);
    cycles(12);
    for (u8 p = 0; p < 3; ++p) EXPECT_EQ(measured(p).status, QIO_AI_NO_READING) << int(p);
}

class Ai3Calibration : public iotest::AiCalibrationTest<Ai3Test> {
protected:
    // Point 1, the module reading 1 % high.
    void startOnPoint1() {
        startAi3();
        signal(1, "mA 10");
        configure(1, QIO_AI_MILLIAMPS, 0, 4, 20);
        enterCalibration(1, 0, 12);
    }
};

TEST_F(Ai3Calibration, OffsetAndGainAreStoredForThePoint) {
    startOnPoint1();
    const auto before = eeprom();
    // The two pairs give a gain of (16 - 4) / (16.16 - 4.04), about 0.9901, and no offset. That is
    // why 10.1 mA must later read 10.0.
    measurePoint("mA 4.04", 4.0f);
    measurePoint("mA 16.16", 16.0f);
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    const auto after = eeprom();
    EXPECT_NE(std::memcmp(&before[96], &after[96], 8), 0);
    // Each constant takes four bytes and carries its check in the upper half of the first.
    for (const std::size_t a : {96u, 100u}) EXPECT_EQ(after[a] >> 4, module_wire::calibrationCheckBits(&after[a])) << a;
    EXPECT_EQ(std::memcmp(&before[136], &after[136], 8), 0) << "the defaults are untouched";
    EXPECT_EQ(std::memcmp(&before[16], &after[16], 8), 0) << "so is point 0";
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 1, 0), 1);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 0, 1, 0), 0);
    signal(1, "mA 10.1");
    cycles(12);
    EXPECT_EQ(measured(1).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(1).value, 10.0, 0.002);

    // The signal stays at 10.1 mA, so once the correction is gone the reading must return to 10.1.
    qioQ5100AICalSetDefaultCalibration(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    EXPECT_EQ(std::memcmp(&after[136], &eeprom()[96], 8), 0) << "restored from the defaults";
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 1, 0), 0);
    cycles(12);
    EXPECT_NEAR(measured(1).value, 10.1, 0.002);
}

TEST_F(Ai3Calibration, AbortRestoresTheConstants) {
    startOnPoint1();
    const auto before = eeprom();
    measurePoint("mA 4.04", 4.0f);
    qioQ5100AICalPointCalibrationAbort(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 20));
    // This compares the whole memory; the reading below checks the constants the driver actually
    // measures with.
    EXPECT_EQ(eeprom(), before);
    signal(1, "mA 10");
    cycles(12);
    EXPECT_NEAR(measured(1).value, 10.0, 0.002);
}

struct Ai3ModuleRefused {
    const char* name;
    const char* low;
    const char* high;
    f32 actualLow, actualHigh;
};

class Ai3RefusedValues : public Ai3Calibration, public ::testing::WithParamInterface<Ai3ModuleRefused> {};

TEST_P(Ai3RefusedValues, AreAbandonedAndNothingIsStored) {
    startOnPoint1();
    const auto before = eeprom();
    measurePoint(GetParam().low, GetParam().actualLow);
    measurePoint(GetParam().high, GetParam().actualHigh);
    ASSERT_TRUE(waitFor(1, 0, 20)) << "abandoned like an abort";
    // Completing after the refusal must do nothing. The ten cycles give a wrongly started write
    // time to reach the memory before it is compared.
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    cycles(10);
    EXPECT_EQ(eeprom(), before);
    signal(1, "mA 10");
    cycles(12);
    EXPECT_NEAR(measured(1).value, 10.0, 0.002);
}

// Equal actual values would give a gain of 0 / 12, and equal signals would divide 12 by 0. The
// last case would give 25 / 12, about 2.08.
INSTANTIATE_TEST_SUITE_P(Cases, Ai3RefusedValues,
                         ::testing::Values(Ai3ModuleRefused{"EqualActualValues", "mA 4", "mA 16", 10.0f, 10.0f},
                                           Ai3ModuleRefused{"EqualSums", "mA 10", "mA 10", 4.0f, 16.0f},
                                           Ai3ModuleRefused{"NotFinite", "mA 4", "mA 16", 4.0f,
                                                            std::numeric_limits<f32>::infinity()},
                                           Ai3ModuleRefused{"BeyondTheRange", "mA 4", "mA 16", 4.0f, 29.0f}),
                         [](const ::testing::TestParamInfo<Ai3ModuleRefused>& i) { return std::string(i.param.name); });

}  // namespace
