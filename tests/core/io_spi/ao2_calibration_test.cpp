// The AO2's user calibration through the calibration functions, in manual time on a simulated
// module whose outputs have drifted from what its EEPROM records: the procedure in volts and
// milliamps, what lands in the EEPROM and survives a restart, aborts, refused trims, the restore.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/be.h"
#include "io_spi/ao2_module.h"
#include "slot_fixture.h"

namespace {

// Each test plays the user's side of a calibration against the driver in slot 0 and checks three
// things: the words in the simulated EEPROM, the trims the driver has in use, and the true output.
// Control passes through two values per point: the request word in the shared calibration data,
// which the driver moves on as it takes each step, and the driver's own calibration state. The
// fixture's helpers set a request, run cycles until one of the two reaches the expected number,
// and only then go on. The order is start, range, low measurement, high measurement, then complete
// or abort. A range is 0 for volts, with values in millivolts, or 1 for milliamps, and it also
// indexes the factory counts.
constexpr u32 kCalType = 1;
// What the simulated module's factory recorded: counts at the two references of each range.
constexpr int kFactoryCounts[2][2] = {{21290, 43770}, {18440, 40050}};

// The helpers are public and static because the abort table reaches them from captureless lambdas
// at namespace scope, which have no fixture object and must convert to plain function pointers.
class AoCalibration : public iotest::SlotTest {
public:
    // Must succeed before the other helpers are used: waitState and the tests dereference driver()
    // without checking it. The 12 cycles give the driver time to be built for the slot.
    void start(const std::string& keys = "") {
        startSlot(80, 200, QIO_MODULE_AO2, keys);
        cycles(12);
        ASSERT_NE(driver(), nullptr);
    }
    // The cast gives null when slot 0 has no driver or one of another type, so a wrong module type
    // fails the check in start().
    static QioQ5100AO2Module* driver() { return dynamic_cast<QioQ5100AO2Module*>(QioQ5100Module::getModule(0)); }
    static void configure(u32 type, f64 low, f64 high, u8 p = 0) {
        qioQ5100AOSetConfiguration(kSys, 0, p, type, low, high);
    }
    static u32 request(u8 p) { return qioQ5100AOCalData(0, p)->request.load(); }
    // Tests the request before running a cycle, so it returns at once if the wanted value is
    // already there. The request is 4 at both the low and the high point, so a 4 alone does not
    // tell which point is being driven. On a timeout it returns false after maxCycles cycles.
    static bool waitFor(u8 p, u32 want, int maxCycles = 40) {
        for (int i = 0; i < maxCycles && request(p) != want; ++i) cycles(1);
        return request(p) == want;
    }
    // Follows the driver's state instead of the request. The tests meet 0 with no calibration
    // running, 1 once started, 2 with the low point driven, 5 with the trims computed and 6 after
    // the store.
    static bool waitState(u8 p, u32 want, int maxCycles = 40) {
        for (int i = 0; i < maxCycles && driver()->calibrationState(p) != want; ++i) cycles(1);
        return driver()->calibrationState(p) == want;
    }
    static hw::AnalogueOutput output(int p) {
        hw::AnalogueOutput out;
        withModule([&](hw::SimModule& m) { out = m.analogueOutput(p); });
        return out;
    }
    // Starts a calibration of the range and drives its low point.
    static void begin(u8 p, u8 range) {
        // The start gets two cycles of its own so that the driver has taken it before the range is
        // requested. A failed assertion here leaves only this helper; the calling test runs on.
        qioQ5100AOCalPointCalibrationStart(kSys, 0, p, kCalType);
        cycles(2);
        qioQ5100AOCalSetCalibrationRange(kSys, 0, p, kCalType, range);
        ASSERT_TRUE(waitFor(p, 4));
    }
    // Gives what was measured at the point being driven, and waits for the driver to take it.
    static void measure(u8 p, f32 value) {
        qioQ5100AOCalSetCurrentOutputMeasurement(kSys, 0, p, value);
        // Without these cycles a following waitFor(p, 4) could be satisfied by the 4 of the point
        // just measured.
        cycles(2);
    }
    // The whole procedure with the module's true outputs as the measurements, then the store.
    static void calibrate(u8 p, u8 range) {
        // The measurements are the module's true outputs, so the trims should come out equal to
        // the drift. With volts drifted by 180 and -140 counts, the factory counts 21290 and 43770
        // really give about 935.0 and 9050.5 mV. That is 22480 counts over 8115.5 mV, or 2.77 per
        // mV, so 1000 mV needs 65 * 2.77 = 180 counts more and 9000 mV needs 140 fewer.
        begin(p, range);
        // The request shows 4 when the driver asks for a measurement; one more cycle lets the new
        // count reach the module before its output is read.
        cycles(1);
        measure(p, static_cast<f32>(output(p).value));
        ASSERT_TRUE(waitFor(p, 4));
        cycles(1);
        measure(p, static_cast<f32>(output(p).value));
        ASSERT_TRUE(waitState(p, 5));
        qioQ5100AOCalPointCalibrationComplete(kSys, 0, p);
        ASSERT_TRUE(waitFor(p, 0));
        cycles(2);  // the point takes its configuration again
    }
    // The trim record of point p and range r as the EEPROM holds it: low trim, high trim, check.
    static std::array<u16, 3> trims(const std::array<std::uint8_t, 256>& image, int p, int r) {
        // Records are 6 bytes, three big-endian words, and the points lie 120 bytes apart. Point 0
        // has its volts trims at 28 and its milliamp trims at 34; point 1 has them at 148 and 154.
        const std::size_t at = 28 + 120 * static_cast<std::size_t>(p) + 6 * static_cast<std::size_t>(r);
        return {load_be<u16>(&image[at]), load_be<u16>(&image[at + 2]), load_be<u16>(&image[at + 4])};
    }
};

// The low and high fields are the configured span and refLow and refHigh the two calibration
// references, all in the range's own unit. The drifts are in counts, added to the factory count at
// each reference.
struct RangeCase {
    const char* name;
    u8 range;
    u32 type;
    f32 low, high;
    f64 refLow, refHigh;
    int driftLow, driftHigh;
};

class AoCalibrationRanges : public AoCalibration, public ::testing::WithParamInterface<RangeCase> {};

// Calibrates a drifted module, checks the stored record and both references, then starts
// everything again to show that the trims come from the EEPROM and not from memory.
TEST_P(AoCalibrationRanges, DriftedOutputsComeBackWithinOneCount) {
    const RangeCase& c = GetParam();
    start();
    const bool milliamps = c.range == 1;
    withModule([&](hw::SimModule& m) { m.driftOutput(0, milliamps, c.driftLow, c.driftHigh); });
    configure(c.type, c.low, c.high);
    qioQ5100AOSetDemand(kSys, 0, 0, static_cast<f32>(c.refLow));
    cycles(3);
    // one count of the drifted module at this range
    const f64 step =
        (c.refHigh - c.refLow) / (kFactoryCounts[c.range][1] + c.driftHigh - kFactoryCounts[c.range][0] - c.driftLow);
    // Guards against a test that passes with no drift at all. In the volts case a step is 8000 /
    // 22160 = 0.36 mV and the output is about 65 mV off, far beyond three steps.
    ASSERT_GT(std::fabs(output(0).value - c.refLow), 3 * step) << "the drift shows before the calibration";

    const auto before = eeprom();
    calibrate(0, c.range);
    const auto after = eeprom();
    const auto t = trims(after, 0, c.range);
    // The trims are signed numbers held in unsigned words: -140 is stored as 0xFF74, so the cast
    // is needed before comparing.
    EXPECT_NEAR(static_cast<i16>(t[0]), c.driftLow, 1);
    EXPECT_NEAR(static_cast<i16>(t[1]), c.driftHigh, 1);
    // The sum wraps at 16 bits. For trims of exactly 180 and -140 it is 0x00B4 + 0xFF74 + 0x1234,
    // which leaves 0x125C.
    EXPECT_EQ(t[2], static_cast<u16>(t[0] + t[1] + 0x1234));
    // These are the records at 16 and 22 of point 0, which lie before its trims, and all four of
    // point 1, so a store at a wrong offset shows here.
    for (const std::size_t a : {16u, 22u, 136u, 142u, 148u, 154u}) {
        EXPECT_EQ(std::memcmp(&before[a], &after[a], 6), 0) << "record at " << a << " untouched";
    }
    EXPECT_EQ(qioQ5100AOGetDataPtr(kSys, 0, 0)->userCalibrated.load(), 1u);
    for (const f64 ref : {c.refLow, c.refHigh}) {
        qioQ5100AOSetDemand(kSys, 0, 0, static_cast<f32>(ref));
        cycles(2);
        EXPECT_NEAR(output(0).value, ref, step) << ref;
    }

    // The EEPROM is kept in the state directory: at the next start the module holds the trims, and
    // its driver reads them.
    std::ifstream in(dir.path() / "modules" / "slot_0.eeprom", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is one byte longer than the 256-byte image; only the image is compared.
    ASSERT_EQ(kept.size(), 257u);
    EXPECT_EQ(std::memcmp(kept.data(), after.data(), 256), 0);
    // The driver goes before the board it works on, and start() then builds both again over the
    // same state directory.
    QioQ5100Module::resetForTest();
    board.reset();
    start();
    // The drift belongs to the simulated module and not to its EEPROM, so the new module must be
    // given it again for the kept trims to fit.
    withModule([&](hw::SimModule& m) { m.driftOutput(0, milliamps, c.driftLow, c.driftHigh); });
    configure(c.type, c.low, c.high);
    qioQ5100AOSetDemand(kSys, 0, 0, static_cast<f32>(c.refHigh));
    cycles(30);
    // Equality with the image from before the restart also shows that starting changed nothing in
    // the EEPROM.
    EXPECT_EQ(eeprom(), after);
    EXPECT_EQ(qioQ5100AOGetDataPtr(kSys, 0, 0)->userCalibrated.load(), 1u);
    EXPECT_NEAR(output(0).value, c.refHigh, step);
}

INSTANTIATE_TEST_SUITE_P(Cases, AoCalibrationRanges,
                         ::testing::Values(RangeCase{"Volts", 0, QIO_AO_VOLTAGE, 0, 10000, 1000, 9000, 180, -140},
                                           RangeCase{"Milliamps", 1, QIO_AO_CURRENT, 0, 20, 2, 18, -90, 230}),
                         [](const ::testing::TestParamInfo<RangeCase>& i) { return std::string(i.param.name); });

// Aborts from the states a user can stop in: everything in use goes back to what the EEPROM holds,
// nothing is written, and the point takes its configuration again.
struct Ao2CalibrationAbortCase {
    const char* name;
    // Brings point 0 to the state to abort from. An assertion failing inside it ends only this
    // function, not the test that called it.
    void (*reach)();
};

class AoCalibrationAborts : public AoCalibration, public ::testing::WithParamInterface<Ao2CalibrationAbortCase> {};

// The demand of 5000 mV is set once, before the calibration, so its return at the end shows that
// the abort gives the output back without a new demand.
TEST_P(AoCalibrationAborts, RestoreWhatWasInUseAndWriteNothing) {
    start();
    configure(QIO_AO_VOLTAGE, 0, 10000);
    qioQ5100AOSetDemand(kSys, 0, 0, 5000.0f);
    cycles(3);
    const auto inUse = driver()->calibrationInUse(0);
    const std::uint32_t first = eepromWrites();
    GetParam().reach();
    qioQ5100AOCalPointCalibrationAbort(kSys, 0, 0);
    ASSERT_TRUE(waitFor(0, 0, 10));
    cycles(3);
    EXPECT_EQ(driver()->calibrationState(0), 0u);
    EXPECT_EQ(eepromWrites(), first);
    // Compares the whole of the point's calibration in use, byte for byte, so a trim left behind
    // in either range would show.
    EXPECT_EQ(std::memcmp(&driver()->calibrationInUse(0), &inUse, sizeof inUse), 0);
    EXPECT_EQ(qioQ5100AOGetStatus(kSys, 0, 0), AO_STATUS_GOOD);
    EXPECT_NEAR(output(0).value, 5000.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AoCalibrationAborts,
    ::testing::Values(Ao2CalibrationAbortCase{"Started",
                                              [] {
                                                  qioQ5100AOCalPointCalibrationStart(kSys, 0, 0, kCalType);
                                                  AoCalibration::cycles(2);
                                              }},
                      Ao2CalibrationAbortCase{"DrivingTheLowPoint", [] { AoCalibration::begin(0, 0); }},
                      Ao2CalibrationAbortCase{"DrivingTheHighPoint",
                                              [] {
                                                  AoCalibration::begin(0, 0);
                                                  // Deliberately off the 1000 mV reference. Together
                                                  // with 9020 it gives trims of about -28 and -56
                                                  // counts, so trims not undone by the abort cannot
                                                  // pass for the old ones.
                                                  AoCalibration::measure(0, 1010.0f);
                                                  ASSERT_TRUE(AoCalibration::waitFor(0, 4));
                                              }},
                      Ao2CalibrationAbortCase{"TrimsComputed",
                                              [] {
                                                  AoCalibration::begin(0, 0);
                                                  AoCalibration::measure(0, 1010.0f);
                                                  ASSERT_TRUE(AoCalibration::waitFor(0, 4));
                                                  AoCalibration::measure(0, 9020.0f);
                                                  ASSERT_TRUE(AoCalibration::waitState(0, 5));
                                                  qioQ5100AOCalSetOutput(kSys, 0, 0,
                                                                         3000.0f);  // the user tries the new trims
                                                  AoCalibration::cycles(2);
                                              }}),
    [](const ::testing::TestParamInfo<Ao2CalibrationAbortCase>& i) { return std::string(i.param.name); });

TEST_F(AoCalibration, AMeasuredValueOnAnUnhealthyPointAborts) {
    start("point_0 = \"open\"\n");  // a current output with its loop open: an output fault
    configure(QIO_AO_CURRENT, 4, 20);
    cycles(3);
    ASSERT_EQ(qioQ5100AOGetStatus(kSys, 0, 0), AO_STATUS_OUTPUT_FAULT);
    const std::uint32_t first = eepromWrites();
    // The fault does not stop the calibration from starting or from driving the low point; it is
    // the measured value that ends it.
    begin(0, 1);
    measure(0, 2.1f);
    ASSERT_TRUE(waitFor(0, 0, 10));
    EXPECT_EQ(driver()->calibrationState(0), 0u);
    EXPECT_EQ(eepromWrites(), first);
}

TEST_F(AoCalibration, AMeasuredValueBeforeTheRangeIsSetDoesNothing) {
    start();
    configure(QIO_AO_VOLTAGE, 0, 10000);
    qioQ5100AOCalPointCalibrationStart(kSys, 0, 0, kCalType);
    cycles(2);
    measure(0, 1234.0f);
    cycles(3);
    EXPECT_EQ(driver()->calibrationState(0), 1u);
    qioQ5100AOCalSetCalibrationRange(kSys, 0, 0, kCalType, 0);
    ASSERT_TRUE(waitFor(0, 4));
    // State 2 is the low point, so the early 1234 was not kept as its measurement.
    EXPECT_EQ(driver()->calibrationState(0), 2u);
    cycles(1);
    EXPECT_NEAR(output(0).value, 1000.0, 0.5) << "the low reference is driven";
}

TEST_F(AoCalibration, ARangeOtherThanVoltsOrMilliampsEndsAsAnAbort) {
    start();
    configure(QIO_AO_VOLTAGE, 0, 10000);
    qioQ5100AOSetDemand(kSys, 0, 0, 5000.0f);
    qioQ5100AOCalPointCalibrationStart(kSys, 0, 0, kCalType);
    cycles(2);
    qioQ5100AOCalSetCalibrationRange(kSys, 0, 0, kCalType, 2);
    // The request falls back to 0 with no abort call from the test, and the demand set before the
    // start is driven again.
    ASSERT_TRUE(waitFor(0, 0, 10));
    cycles(3);
    EXPECT_EQ(driver()->calibrationState(0), 0u);
    EXPECT_NEAR(output(0).value, 5000.0, 0.5);
}

struct RefusedCase {
    const char* name;
    f32 low, high;  // measured at the two references (1 V and 9 V)
};

class AoCalibrationRefused : public AoCalibration, public ::testing::WithParamInterface<RefusedCase> {};

// The low value is accepted in every row; the refusal comes with the high one, when the trims can
// be computed. A later complete must then find nothing to store.
TEST_P(AoCalibrationRefused, AbortWithAConsoleLineAndLeaveTheEepromAlone) {
    start();
    configure(QIO_AO_VOLTAGE, 0, 10000);
    const auto before = eeprom();
    const std::uint32_t first = eepromWrites();
    begin(0, 0);
    measure(0, GetParam().low);
    ASSERT_TRUE(waitFor(0, 4));
    ::testing::internal::CaptureStdout();
    measure(0, GetParam().high);
    // The result is kept and asserted only after the capture has ended, since returning early
    // would leave stdout captured for the tests that follow.
    const bool ended = waitFor(0, 0, 10);
    std::fflush(stdout);
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_NE(console.find("AO2 slot 0 point 0: calibration refused"), std::string::npos) << console;
    qioQ5100AOCalPointCalibrationComplete(kSys, 0, 0);
    cycles(10);
    EXPECT_EQ(eepromWrites(), first);
    EXPECT_EQ(eeprom(), before);
}

// The last row shows why the final counts are checked as well as the trims. Measuring 1000 and
// 5000 mV gives 22480 / 4000 = 5.62 counts per mV, so 9000 mV would need 43770 + 22480 = 66250
// counts. That trim fits a signed word, but the count is beyond 65535.
INSTANTIATE_TEST_SUITE_P(Cases, AoCalibrationRefused,
                         ::testing::Values(RefusedCase{"NotANumber", 1000.0f, std::numeric_limits<f32>::quiet_NaN()},
                                           RefusedCase{"Infinite", 1000.0f, std::numeric_limits<f32>::infinity()},
                                           RefusedCase{"Equal", 1000.0f, 1000.0f},
                                           RefusedCase{"TrimsBeyondAWord", 1000.0f, 1000.1f},
                                           RefusedCase{"Reversed", 9000.0f, 1000.0f},
                                           RefusedCase{"CountsBeyondTheTop", 1000.0f, 5000.0f}),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST_F(AoCalibration, ARestoreZeroesAndWritesTheTrimsOfBothRanges) {
    start();
    withModule([](hw::SimModule& m) { m.driftOutput(0, false, 100, 100); });
    configure(QIO_AO_VOLTAGE, 0, 10000);
    // Stores trims of about 100 counts first, so that the zeros found after the restore were
    // really written by it.
    calibrate(0, 0);
    ASSERT_EQ(qioQ5100AOGetDataPtr(kSys, 0, 0)->userCalibrated.load(), 1u);
    const std::uint32_t first = eepromWrites();
    qioQ5100AOCalDefaultCalibration(kSys, 0, 0, kCalType);
    // Seeing 9 first shows the restore under way; the 0 awaited next then means that it has
    // finished, not that it has yet to begin.
    ASSERT_TRUE(waitFor(0, 9, 4));
    ASSERT_TRUE(waitFor(0, 0, 40));
    EXPECT_EQ(eepromWrites(), first + 6) << "low, high and check word of each range";
    const auto image = eeprom();
    for (int r = 0; r < 2; ++r) EXPECT_EQ(trims(image, 0, r), (std::array<u16, 3>{0, 0, 0x1234})) << r;
    cycles(2);
    EXPECT_EQ(qioQ5100AOGetDataPtr(kSys, 0, 0)->userCalibrated.load(), 0u);
}

// Trims equal to zero are still written: a store always writes both trims and the check word.
TEST_F(AoCalibration, ExactMeasurementsOnDefaultCountsStoreZeroTrims) {
    start("calibration = \"erased\"\n");
    configure(QIO_AO_CURRENT, 0, 20);
    cycles(2);
    const std::uint32_t first = eepromWrites();
    begin(0, 1);
    // Given as exact numbers, not read from output(): 2 and 18 mA are the references themselves,
    // so neither needs a correction.
    measure(0, 2.0f);
    ASSERT_TRUE(waitFor(0, 4));
    measure(0, 18.0f);
    ASSERT_TRUE(waitState(0, 5));
    qioQ5100AOCalPointCalibrationComplete(kSys, 0, 0);
    ASSERT_TRUE(waitFor(0, 0));
    EXPECT_EQ(eepromWrites(), first + 3);
    EXPECT_EQ(trims(eeprom(), 0, 1), (std::array<u16, 3>{0, 0, 0x1234}));
}

// An abort that arrives while the stored trims settle keeps them: they are what the EEPROM holds.
TEST_F(AoCalibration, AnAbortAfterTheStoreKeepsTheNewTrims) {
    start();
    withModule([](hw::SimModule& m) { m.driftOutput(0, false, 150, -150); });
    configure(QIO_AO_VOLTAGE, 0, 10000);
    begin(0, 0);
    cycles(1);
    measure(0, static_cast<f32>(output(0).value));
    ASSERT_TRUE(waitFor(0, 4));
    cycles(1);
    measure(0, static_cast<f32>(output(0).value));
    ASSERT_TRUE(waitState(0, 5));
    qioQ5100AOCalPointCalibrationComplete(kSys, 0, 0);
    ASSERT_TRUE(waitState(0, 6));
    qioQ5100AOCalPointCalibrationAbort(kSys, 0, 0);
    ASSERT_TRUE(waitFor(0, 0));
    const auto t = trims(eeprom(), 0, 0);
    // Entry 2 is the volts trim record, the one the EEPROM holds at 28, with the low trim in a and
    // the high trim in b.
    const auto& inUse = driver()->calibrationInUse(0)[2];
    EXPECT_EQ(inUse.a.get(), t[0]);
    EXPECT_EQ(inUse.b.get(), t[1]);
    // The drift of 150 makes the low trim nonzero, so the comparisons above cannot pass on trims
    // that were merely cleared.
    EXPECT_NE(t[0], 0);
    // and a later calibration abandoned at its start goes back to them too
    qioQ5100AOCalPointCalibrationStart(kSys, 0, 0, kCalType);
    cycles(2);
    qioQ5100AOCalPointCalibrationAbort(kSys, 0, 0);
    ASSERT_TRUE(waitFor(0, 0));
    EXPECT_EQ(driver()->calibrationInUse(0)[2].a.get(), t[0]);
    qioQ5100AOSetDemand(kSys, 0, 0, 9000.0f);
    cycles(2);
    // The trims still act on the output: without the high one, 9000 mV would come out about 150 *
    // 0.36 = 54 mV too high.
    EXPECT_NEAR(output(0).value, 9000.0, 0.4);
}

TEST_F(AoCalibration, ARequestLeftWhileIdleIsCleared) {
    start();
    configure(QIO_AO_VOLTAGE, 0, 10000);
    qioQ5100AOCalSetOutput(kSys, 0, 0, 2000.0f);  // no calibration runs
    ASSERT_TRUE(waitFor(0, 0, 4));
    // A new span and demand must still take effect, which shows that the stray request did not
    // leave the point held by calibration.
    configure(QIO_AO_VOLTAGE, 0, 5000);
    qioQ5100AOSetDemand(kSys, 0, 0, 2500.0f);
    cycles(2);
    EXPECT_NEAR(output(0).value, 2500.0, 0.5);
}

}  // namespace
