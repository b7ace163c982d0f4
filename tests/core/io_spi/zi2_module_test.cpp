// The ZI2 driver on a simulated zirconia module, driven in-process as the I/O test commands will:
// ranges, the sensor monitor through digital output point 0, the junction against the reference
// resistor, the forced calibration ranges and the identity write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ai_calibration_fixture.h"
#include "hw/sensors.h"
#include "io_spi/io_functions.h"
#include "io_spi/zi2_module.h"

namespace {

// 66 is 0x42, the first byte the identity tests expect in the EEPROM after a write. The AI2
// modules fitted below carry 64.
constexpr u8 kIdentZi = 66;

// Reuses the AI2 calibration fixture. The differences are how the slot is told its expected type
// and the clearing of the identity request at the end.
class Zi2Test : public iotest::AiCalibrationTest<iotest::Ai2Test> {
protected:
    void startZi2(u8 ident = kIdentZi) { start("", ident, QIO_MODULE_ZI); }
    // No block expects a ZI: the slot is set as the I/O test commands set it, through the function
    // interface.
    void expect(QioModuleType type) override {
        qioQ5100ModuleSetExpectedType(kSys, 0, type, QIO_CYCLE_SLOW);
        // The set call's result is not looked at, so the type is read back. A failed ASSERT leaves
        // this function only; the caller goes on.
        ASSERT_EQ(qioQ5100ModuleGetExpectedType(kSys, 0), type);
    }
    static QioQ5100ZI2Module* zi2() { return driverOf<QioQ5100ZI2Module>(); }
    // Gives 0 when the slot is empty, as the callback is then skipped. The count runs on from
    // fitting, so tests compare two readings and not absolute numbers.
    static std::uint32_t miscWrites(std::uint8_t misc) {
        std::uint32_t n = 0;
        withModule([&](hw::SimModule& m) { n = m.miscWrites(1, misc); });
        return n;
    }
    void TearDown() override {
        // The request is a global. One that names another slot is still pending when its test
        // ends, and would otherwise be there for the next test.
        writeZi2Ident.store(0);
        Ai2Test::TearDown();
    }
};

// One configuration and signal with the operating range and reading it must give. A row whose
// status is not good expects a value of exactly 0, hence the tolerance of 0.0.
struct Row {
    const char* name;
    u8 ch;
    u32 breakResponse;
    f64 low, high;
    const char* signal;
    u32 range;
    f64 value, tolerance;
    u32 status;
};

// On channel 0 the -50 to 50 span takes range 2 or 4 by its break response, while -150 to 150
// takes 3. A span that the channel does not support shows as range 5. An over-range signal keeps
// its range: 250 mV on -150 to 150 still reports 3, but no value.
const Row kRows[] = {
    {"Probe", 0, 0, -150, 150, "mV 42.5", 3, 42.5, 0.001, QIO_AI_GOOD},
    {"ProbeDriveLow", 0, 2, -50, 50, "mV -7", 2, -7, 0.001, QIO_AI_GOOD},
    {"ProbeDriveHigh", 0, 1, -50, 50, "mV 7", 4, 7, 0.001, QIO_AI_GOOD},
    {"Wide", 1, 0, 0, 1800, "mV 1000", 1, 1000, 0.01, QIO_AI_GOOD},
    {"WideOnChannel0", 0, 0, 0, 1800, "mV 1000", 5, 0, 0.0, QIO_AI_CONFIG_NOT_SUPPORTED},
    {"NarrowOnChannel1", 1, 0, -150, 150, "mV 10", 5, 0, 0.0, QIO_AI_CONFIG_NOT_SUPPORTED},
    {"ProbeOverRange", 0, 0, -150, 150, "mV 250", 3, 0, 0.0, QIO_AI_OVER_RANGE},
};

class Zi2Ranges : public Zi2Test, public ::testing::WithParamInterface<Row> {};

TEST_P(Zi2Ranges, MeasuresTheSignal) {
    const Row& r = GetParam();
    startZi2();
    signal(r.ch, r.signal);
    configure(r.ch, QIO_AI_MILLIVOLTS, r.breakResponse, r.low, r.high);
    cycles(14);
    EXPECT_EQ(zi2()->operatingRange(r.ch), r.range);
    EXPECT_EQ(measured(r.ch).status, r.status);
    EXPECT_NEAR(measured(r.ch).value, r.value, r.tolerance);
    EXPECT_EQ(measured(r.ch).secondStatus, QIO_AI2_NOT_APPLICABLE);
}

INSTANTIATE_TEST_SUITE_P(Rows, Zi2Ranges, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// Counts of inputs 1, 2 and 3 (and their saturation) to the junction's temperature and status.
struct JunctionRow {
    const char* name;
    // These become counts[1] to counts[3]. P is r2 - r1 and Q is r3 - r2, so an offset common to
    // all three cancels out.
    u32 r1, r2, r3;
    u8 saturated;  // bit k: input k
    u32 status;
    f32 celsius;
};

TEST(Zi2Junction, FromTheCountsAgainstTheReferenceResistor) {
    // A common offset, so that counts can lie below input 1's as well. In the first row P = 100000
    // and Q = 112130, so the resistance is 112.13 * 100000 / 112130 = 100 ohm, which is 0 degrees
    // for a platinum thermometer. The saturated rows use these same counts, so their flag alone
    // causes the failure.
    constexpr u32 kBase = 0x80000;
    // 100 ohm against 112.13: P / Q = 100 / 112.13
    const JunctionRow kJunctionRows[] = {
        {"Rcj100", kBase, kBase + 100000, kBase + 100000 + 112130, 0, QIO_AI2_GOOD, 0.0f},
        {"R3EqualsR2", kBase, kBase + 100000, kBase + 100000, 0, QIO_AI2_MEASUREMENT_FAILED, 0.0f},
        {"R3BelowR2", kBase, kBase + 100000, kBase + 50000, 0, QIO_AI2_MEASUREMENT_FAILED, 0.0f},
        {"PZero", kBase, kBase, kBase + 112130, 0, QIO_AI2_MEASUREMENT_FAILED, 0.0f},
        {"PNegative", kBase, kBase - 5000, kBase + 112130, 0, QIO_AI2_MEASUREMENT_FAILED, 0.0f},
        {"ReferenceSaturated", kBase, kBase + 100000, kBase + 212130, 1 << 1, QIO_AI2_SATURATED_OR_FAULTED, 0.0f},
        {"AcrossBothSaturated", kBase, kBase + 100000, kBase + 212130, 1 << 3, QIO_AI2_SATURATED_OR_FAULTED, 0.0f},
        {"ThermometerSaturated", kBase, kBase + 100000, kBase + 212130, 1 << 2, QIO_AI2_MEASUREMENT_FAILED, 0.0f},
    };
    // The failing rows also expect 0 degrees, so it is the status that tells them from the good
    // one. Saturation of input 1 or 3 has its own status, while that of input 2 counts as a failed
    // measurement.
    for (const JunctionRow& row : kJunctionRows) {
        std::array<u32, 5> counts{0, row.r1, row.r2, row.r3, 0};
        std::array<u8, 5> status{};
        // Saturation is bit 0x10 of an input's status byte. For saturated = 1 << 3, input 3 gets
        // 0x50 and the other four get 0x40.
        for (int k = 0; k < 5; ++k) status[k] = static_cast<u8>(0x40 | ((row.saturated >> k & 1) != 0 ? 0x10 : 0));
        const QioQ5100ZI2Module::Junction j = QioQ5100ZI2Module::junction(counts, status);
        EXPECT_EQ(j.status, row.status) << row.name;
        EXPECT_NEAR(j.celsius, row.celsius, 0.01) << row.name;
    }
}

TEST_F(Zi2Test, TheProbeTakesTheModulesJunctionWhenItsFlagIsSet) {
    startZi2();
    terminal(35.0);
    signal(0, "mV 20");
    configure(0, QIO_AI_MILLIVOLTS, 0, -150, 150, 1);
    cycles(14);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_EQ(measured(0).secondStatus, QIO_AI2_GOOD);
    EXPECT_NEAR(measured(0).secondValue, 35.0, 0.1);
    // Same channel and span with the flag cleared. The second value must go back to exactly 0 and
    // not keep the last 35 degrees.
    configure(0, QIO_AI_MILLIVOLTS, 0, -150, 150, 0);
    cycles(14);
    EXPECT_EQ(measured(0).secondStatus, QIO_AI2_NOT_APPLICABLE);
    EXPECT_EQ(measured(0).secondValue, 0.0f);
}

TEST_F(Zi2Test, TheSensorMonitorChangesChannelOnesSetting) {
    startZi2();
    signal(1, "mV 1000");
    configure(1, QIO_AI_MILLIVOLTS, 0, 0, 1800);
    cycles(14);
    // Baselines are taken once the configuration has settled, so the differences below come from
    // steady running.
    const std::uint32_t off5 = miscWrites(5), off6 = miscWrites(6);
    cycles(8);
    EXPECT_EQ(miscWrites(5), off5) << "monitor off: misc 6 only";
    EXPECT_GT(miscWrites(6), off6);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_GOOD);

    qioQ5100DOOOSetState(kSys, 0, 0, 1);
    cycles(2);
    EXPECT_EQ(zi2()->sensorMonitorDemand(), 1);
    const std::uint32_t on5 = miscWrites(5), on6 = miscWrites(6);
    // Two writes of misc 5 in each of 8 cycles make the 16 expected below, and misc 6 must stand
    // still meanwhile.
    cycles(8);
    EXPECT_EQ(miscWrites(5), on5 + 16) << "both halves, every cycle";
    EXPECT_EQ(miscWrites(6), on6);

    // a point set to anything but on/off is refused and keeps the monitor off
    qioQ5100DOSetMode(kSys, 0, 0, QIO_DO_PULSE_TRAIN);
    cycles(2);
    EXPECT_EQ(zi2()->sensorMonitorDemand(), 0);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_CONFIG_REJECTED);
    // The state of 1 set earlier is not written again: the point kept it through the refused mode,
    // so the demand returns with the mode alone.
    qioQ5100DOSetMode(kSys, 0, 0, QIO_DO_ON_OFF);
    cycles(2);
    EXPECT_EQ(zi2()->sensorMonitorDemand(), 1);

    // off while channel 1 calibrates
    qioQ5100AICalPointCalibrationStart(kSys, 0, 1, 0);
    cycles(2);
    EXPECT_EQ(zi2()->sensorMonitorDemand(), 0);
    qioQ5100AICalPointCalibrationAbort(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 10));
    cycles(2);
    EXPECT_EQ(zi2()->sensorMonitorDemand(), 1);
}

TEST_F(Zi2Test, TheMonitorPointReportsAMissingModule) {
    startZi2(64);  // an AI2 where a ZI is expected
    cycles(4);
    // The slot is not empty here. A module of the wrong type counts as missing both for the
    // analogue channel and for the monitor point.
    EXPECT_EQ(measured(1).status, QIO_AI_NO_READING);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_MODULE_FAILED);
}

TEST_F(Zi2Test, ACalibrationOfChannelOneIsCarriedOutOnItsOwnRange) {
    startZi2();
    signal(1, "mV 1000");
    configure(1, QIO_AI_MILLIVOLTS, 0, 0, 1800);
    const auto before = eeprom();
    enterCalibration(1, 0, 14);  // names range 0: carried out on range 2
    // The operating range is numbered differently from the calibration ranges: it reads 1 while
    // the data checked below is that of range 2.
    EXPECT_EQ(zi2()->operatingRange(1), 1u);
    // Both points read 1 percent high: 808 for 800 and 1212 for 1200. The corrected slope is 400 /
    // 404 with no offset, so the 1010 mV applied at the end must read 1000.
    measurePoint("mV 808", 800.0f);
    measurePoint("mV 1212", 1200.0f);
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    const auto after = eeprom();
    // Channel 1's ranges start at byte 16 + 120 = 136 and take 8 bytes each, so range 2 is at 152.
    // The 16 bytes before it are ranges 0 and 1.
    constexpr std::size_t kRange2 = 16 + 120 + 16;
    EXPECT_NE(std::memcmp(&before[kRange2], &after[kRange2], 8), 0);
    EXPECT_EQ(std::memcmp(&before[16 + 120], &after[16 + 120], 16), 0) << "ranges 0 and 1 untouched";
    signal(1, "mV 1010");
    cycles(14);
    EXPECT_NEAR(measured(1).value, 1000.0, 0.05);
}

// The identity write: the module's raw ident, whether the request names this slot (and how long the
// module has been in), and whether the two bytes are written.
struct IdentRow {
    const char* name;
    u8 ident;
    bool named;
    bool written;
    int settle = 8;  // cycles the module is in before the request
};

class Zi2Ident : public Zi2Test, public ::testing::WithParamInterface<IdentRow> {};

TEST_P(Zi2Ident, WritesTheTwoBytesOnceOrNever) {
    const IdentRow& row = GetParam();
    startZi2();
    // The slot is first started with a real ZI so that it expects one, then the module is
    // exchanged for the row's. A ZI row keeps the module it started with.
    if (row.ident != kIdentZi) {
        std::array<hw::ModuleConfig, 16> fitted{};
        fitted[0].fitted = true;
        fitted[0].ident = row.ident;
        fitted[0].version = 203;
        hw::boardBackplane().refit(fitted);
        cycles(row.settle);
    }
    // Taken after the exchange has settled, so that only writes following the request are counted.
    const std::uint32_t first = writes();
    // 1 names slot 0, 2 names another slot, and 0 means that no request is pending.
    writeZi2Ident.store(row.named ? 1 : 2);
    cycles(30);
    // The two identity bytes go out as one EEPROM write, so the count rises by 1 and not by 2.
    EXPECT_EQ(writes(), first + (row.written ? 1 : 0));
    std::uint8_t bytes[2] = {};
    withModule([&](hw::SimModule& m) {
        bytes[0] = m.eeprom(0);
        bytes[1] = m.eeprom(1);
    });
    if (row.written) {
        EXPECT_EQ(bytes[0], 0x42);
        EXPECT_EQ(bytes[1], 0x64);
        // Nothing is refitted after the write, so the type must have been read from the module
        // again.
        EXPECT_EQ(qioQ5100ModuleGetType(kSys, 0), QIO_MODULE_ZI);
    } else {
        EXPECT_EQ(bytes[0], row.ident);
    }
    if (row.named) EXPECT_EQ(writeZi2Ident.load(), 0u) << "taken or refused, never left";
    if (row.ident == 0xFF && row.written) {
        EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 0, 0, 1), 0)
            << "the driver read the blank module's EEPROM, which holds no calibration";
    }
}

// A blank module and a ZI are both written when named. An AI2 is refused even when named, so a
// request for the wrong slot cannot change its identity.
INSTANTIATE_TEST_SUITE_P(
    Rows, Zi2Ident,
    ::testing::Values(IdentRow{"BlankNamed", 0xFF, true, true}, IdentRow{"BlankOtherSlot", 0xFF, false, false},
                      IdentRow{"BlankNamedOnceItsSlotReadsEmpty", 0xFF, true, true, 20},
                      IdentRow{"ZiNamed", kIdentZi, true, true}, IdentRow{"ZiOtherSlot", kIdentZi, false, false},
                      IdentRow{"Ai2Named", 64, true, false}, IdentRow{"Ai2OtherSlot", 64, false, false}),
    [](const ::testing::TestParamInfo<IdentRow>& i) { return std::string(i.param.name); });

}  // namespace
