// The AI2's user calibration through the calibration functions, in manual time on the simulated
// module: the procedure, aborts, restore, refused values, a cut between the stored words and a
// stray request.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "ai_calibration_fixture.h"
#include "base/be.h"
#include "base/module_wire.h"

namespace {

// Runs user calibrations on a simulated module and checks the measured value, the EEPROM image and
// the number of writes to it. A test starts channel 1, measures a low and a high point, and then
// completes, aborts or disturbs the procedure. Time moves only as cycles are run, so a test can
// stop between two writes to the EEPROM. The points are usually fed 1 % high (20.2 mV declared as
// 20.0), which makes the constants in force visible: with the new ones 40.4 mV reads 40.0, with
// the factory's 40 mV reads 40.0.
class Ai2Calibration : public iotest::AiCalibrationTest<iotest::Ai2Test> {
protected:
    // Channel 1 on the +-150 mV range, calibrated with the module reading 1 % high.
    void startOnChannel1() {
        start("");
        signal(1, "mV 10");
        configure(1, QIO_AI_MILLIVOLTS, 0, -100, 100);
        enterCalibration(1, 1, 12);
    }
};

// Channel 1's table starts at 16 + 120 = 136 and a range takes 8 bytes, so range 1 is at 144, with
// its low word at 144 and its high word at 148.
constexpr std::size_t kCh1Range1 = 16 + 120 + 8;  // channel 1, calibration range 1: low, high word

// Compares the image before and after a complete calibration, then measures with the new
// constants. This shows both that the words were stored and that the driver uses them.
TEST_F(Ai2Calibration, TheProcedureStoresBothWordsAndTheNewConstantsApply) {
    startOnChannel1();
    const auto before = eeprom();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    const auto after = eeprom();
    EXPECT_NE(std::memcmp(&before[kCh1Range1], &after[kCh1Range1], 8), 0);
    for (const std::size_t a : {kCh1Range1, kCh1Range1 + 4}) {
        // The top four bits of each stored word hold check bits computed from that word, so both
        // words have to agree with their own.
        EXPECT_EQ(after[a] >> 4, module_wire::calibrationCheckBits(&after[a])) << a;
    }
    // the defaults and the other ranges are untouched
    EXPECT_EQ(std::memcmp(&before[192], &after[192], 40), 0);
    // These 120 bytes end at 136, just before channel 1's table.
    EXPECT_EQ(std::memcmp(&before[16], &after[16], 120), 0);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 1, 1), 1);
    signal(1, "mV 40.4");
    cycles(12);
    EXPECT_EQ(measured(1).status, QIO_AI_GOOD);
    // The constants take out the 1 %: 40.4 / 1.01 = 40.0.
    EXPECT_NEAR(measured(1).value, 40.0, 0.005);
}

TEST_F(Ai2Calibration, TheEepromIsKeptInTheStateDirectory) {
    startOnChannel1();
    const auto factory = eeprom();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    const auto image = eeprom();
    std::ifstream in(dir.path() / "modules" / "slot_0.eeprom", std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 256 bytes of image and one more that tells whose calibration it is.
    ASSERT_EQ(kept.size(), 257u);
    EXPECT_EQ(std::memcmp(kept.data(), image.data(), 256), 0);
    EXPECT_EQ(kept[256], 0) << "a module with the factory's calibration wrote it";
    // The module comes up with the kept table at the next start.
    std::array<hw::ModuleConfig, 16> ai2{};
    // Describes the same module again: same slot, ident and version, and no serial given, so it
    // should find the kept file.
    ai2[0].fitted = true;
    ai2[0].ident = 64;
    ai2[0].version = 203;
    ai2[0].points[1] = hw::parseAnalogueSignal("mV 40.4", nullptr).value();
    {
        // A second backplane on the same directory shares no memory with the first, so an equal
        // image can only have come from the file.
        hw::SimBackplane next(2, ai2);
        next.keepEepromsIn((dir.path() / "modules").string());
        EXPECT_EQ(next.withModule(0, [](hw::SimModule* m) { return m->eepromImage(); }), image);
    }
    // Another AI2 (another serial) plugged in its place has its factory's table: it reads 40.4 mV
    // as 40.4, where the calibrated module read it as 40.0.
    std::array<hw::ModuleConfig, 16> none{};
    // The slot is emptied and cycles are run before the next module goes in, so the driver sees a
    // removal followed by a new module.
    hw::boardBackplane().refit(none);
    cycles(30);
    std::array<hw::ModuleConfig, 16> another = ai2;
    another[0].serial = "B2";
    hw::boardBackplane().refit(another);
    // Read straight after the refit, before any cycle: the other serial gets the factory image,
    // not the one kept for the first module.
    EXPECT_EQ(eeprom(), factory);
    cycles(60);
    EXPECT_EQ(measured(1).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(1).value, 40.4, 0.005);
}

TEST_F(Ai2Calibration, WordsAreWrittenLowClearedThenHighThenLow) {
    startOnChannel1();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    const std::uint32_t first = writes();
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    std::array<std::uint8_t, 256> cut{};
    // Goes one cycle at a time and stops as soon as the count moves, so the image is taken between
    // the first and second write. The limit of 20 ends the loop if no write comes, and the ASSERT
    // below then reports it.
    for (int i = 0; i < 20 && writes() == first; ++i) cycles(1);
    ASSERT_EQ(writes(), first + 1);
    cut = eeprom();
    EXPECT_EQ(load_be<std::uint32_t>(&cut[kCh1Range1]), 0u) << "the low word is cleared first";
    ASSERT_TRUE(waitFor(1, 0, 40));
    // Clear the low word, write the high word, write the low word: three writes for a range.
    EXPECT_EQ(writes(), first + 3);

    // Power lost after the first write: the module comes back with that image and the range reads
    // not calibrated, never a mixture of two calibrations.
    std::array<hw::ModuleConfig, 16> none{};
    hw::boardBackplane().refit(none);
    cycles(30);
    std::array<hw::ModuleConfig, 16> back{};
    back[0].fitted = true;
    back[0].ident = 64;
    back[0].version = 203;
    back[0].points[1] = hw::parseAnalogueSignal("mV 10", nullptr).value();
    hw::boardBackplane().refit(back);
    // Loaded after the module is fitted but before any cycle runs, so the driver starts up on the
    // interrupted image.
    withModule([&](hw::SimModule& m) { m.loadEepromImage(cut); });
    cycles(60);
    EXPECT_EQ(measured(1).status, QIO_AI_NOT_CALIBRATED);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD) << "channel 0's ranges keep their constants";
}

// Aborts while the second point is still being measured, so nothing has been stored yet and the
// factory constants must come back.
TEST_F(Ai2Calibration, AbortBeforeTheStoreRestoresTheConstantsAndWritesNothing) {
    startOnChannel1();
    const std::uint32_t first = writes();
    measurePoint("mV 20.2", 20.0f);
    signal(1, "mV 80.8");
    // Starts the second point by hand in place of measurePoint, so the test can stop while it is
    // still accumulating.
    qioQ5100AICalRestartMeasurement(kSys, 0, 1);
    cycles(20);  // in the second accumulation
    qioQ5100AICalPointCalibrationAbort(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 20));
    EXPECT_EQ(writes(), first);
    signal(1, "mV 40");
    cycles(12);
    EXPECT_EQ(measured(1).status, QIO_AI_GOOD);
    // Had the new constants stayed, 40 mV would read about 39.6 (40 / 1.01), far outside the
    // tolerance.
    EXPECT_NEAR(measured(1).value, 40.0, 0.002) << "the factory constants are back";
}

// Once the low word is cleared, stopping would leave the range without a calibration. The abort is
// therefore ignored and the remaining two writes follow.
TEST_F(Ai2Calibration, AbortOnceTheStoreHasBegunIsIgnored) {
    startOnChannel1();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    const std::uint32_t first = writes();
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    for (int i = 0; i < 20 && writes() == first; ++i) cycles(1);
    qioQ5100AICalPointCalibrationAbort(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    EXPECT_EQ(writes(), first + 3);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 1, 1), 1);
}

// The values declared for the two points. The signals are 20 and 80 mV in each case, so the
// refusal depends on these alone.
struct Refused {
    const char* name;
    f32 low, high;
};

class Ai2RefusedValues : public Ai2Calibration, public ::testing::WithParamInterface<Refused> {};

// Refused values end the procedure without a request from the caller: a line goes to the console,
// the EEPROM isn't written and the factory constants apply again.
TEST_P(Ai2RefusedValues, AbandonWithAConsoleLineAndLeaveTheEepromAlone) {
    startOnChannel1();
    const auto before = eeprom();
    const std::uint32_t first = writes();
    measurePoint("mV 20", GetParam().low);
    ::testing::internal::CaptureStdout();
    measurePoint("mV 80", GetParam().high);
    // Kept in a variable so that the capture is closed before the ASSERT below can leave the test.
    // The flush brings buffered text into the capture.
    const bool abandoned = waitFor(1, 0, 20);
    std::fflush(stdout);
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(abandoned) << "abandoned like an abort";
    EXPECT_NE(console.find("calibration values refused"), std::string::npos) << console;
    // The procedure is already over, so this late request must not start a store.
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    cycles(10);
    EXPECT_EQ(writes(), first);
    EXPECT_EQ(eeprom(), before);
    signal(1, "mV 40");
    cycles(12);
    EXPECT_NEAR(measured(1).value, 40.0, 0.002);
}

// The sums are -20 + -60 = -80 and -80 + 80 = 0, neither of them positive. The third case has a
// value that isn't a number, and 151 lies outside the range of +-150 mV.
INSTANTIATE_TEST_SUITE_P(Cases, Ai2RefusedValues,
                         ::testing::Values(Refused{"SumNotPositive", -20.0f, -60.0f}, Refused{"SumZero", -80.0f, 80.0f},
                                           Refused{"NotFinite", 20.0f, std::numeric_limits<f32>::quiet_NaN()},
                                           Refused{"BeyondTheRange", 20.0f, 151.0f}),
                         [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

// Calibrates one range first, so the restore has something to undo, then expects all five ranges
// of the channel to equal the defaults.
TEST_F(Ai2Calibration, ARestoreRewritesTheDefaultsOfEveryRange) {
    startOnChannel1();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    ASSERT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 1, 1), 1);
    const std::uint32_t first = writes();
    qioQ5100AICalSetDefaultCalibration(kSys, 0, 1);
    // Waits for state 10 before waiting for 0. The channel is at 0 before the request too, so the
    // second wait alone could succeed before the restore had begun.
    ASSERT_TRUE(waitFor(1, 10, 10));
    ASSERT_TRUE(waitFor(1, 0, 100));
    EXPECT_EQ(writes(), first + 15) << "three writes for each of the five ranges";
    const auto image = eeprom();
    // Five ranges of 8 bytes are 40: channel 1's table at 136 against the defaults at 192.
    EXPECT_EQ(std::memcmp(&image[136], &image[192], 40), 0);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 1, 1, 1), 0);
    signal(1, "mV 40");
    cycles(12);
    EXPECT_NEAR(measured(1).value, 40.0, 0.002);
}

// A garbled reply restarts the driver, which then reads the module's EEPROM again: not while the
// new constants are still on their way there, or the constants the calibration replaces return.
class Ai2GarbledWhileStoring : public Ai2Calibration, public ::testing::WithParamInterface<bool> {};

// Puts the garbled reply before or after the complete request, depending on the parameter. Both
// orders must end with the new constants in use, although the driver restarts in between.
TEST_P(Ai2GarbledWhileStoring, TheNewConstantsApply) {
    const bool afterTheCompleteRequest = GetParam();
    startOnChannel1();
    measurePoint("mV 20.2", 20.0f);
    measurePoint("mV 80.8", 80.0f);
    if (afterTheCompleteRequest) qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    withModule([](hw::SimModule& m) { m.garbleReplies(1); });
    // Gives the driver time to meet the garbled reply and restart while the new constants are
    // still pending.
    cycles(8);
    if (!afterTheCompleteRequest) qioQ5100AICalPointCalibrationComplete(kSys, 0, 1);
    ASSERT_TRUE(waitFor(1, 0, 40));
    signal(1, "mV 40.4");
    cycles(12);
    EXPECT_EQ(measured(1).status, QIO_AI_GOOD);
    // With the factory constants the same signal would read 40.4, so 40.0 proves that the restart
    // didn't bring them back.
    EXPECT_NEAR(measured(1).value, 40.0, 0.005);
}

INSTANTIATE_TEST_SUITE_P(Moments, Ai2GarbledWhileStoring, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AfterTheCompleteRequest" : "BeforeTheCompleteRequest");
                         });

// Asks for the first range number past channel 0's table. The procedure must end by itself, and
// the channel must go on measuring with the constants it had.
TEST_F(Ai2Calibration, ARangeBeyondTheChannelsTableIsAbandoned) {
    start("");
    signal(0, "mV 10");
    configure(0, QIO_AI_MILLIVOLTS, 0, -100, 100);
    cycles(12);
    qioQ5100AICalPointCalibrationStart(kSys, 0, 0, 0);
    cycles(2);
    qioQ5100AICalSetCalibrationRange(kSys, 0, 0, 0, 4);  // channel 0 has ranges 0..3
    ASSERT_TRUE(waitFor(0, 0, 20));
    cycles(12);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 10.0, 0.002);
}

// Sends a process word while no calibration is running and configures the channel straight after.
// The request must be cleared and the new configuration must take effect.
TEST_F(Ai2Calibration, AStrayRequestDoesNotHoldTheConfigurationOut) {
    start("");
    signal(0, "mV 10");
    configure(0, QIO_AI_MILLIVOLTS, 0, -100, 100);
    cycles(12);
    qioQ5100AICalSetProcessWord(kSys, 0, 0x1234);
    configure(0, QIO_AI_MILLIVOLTS, 0, -50, 50);
    cycles(12);
    // Zero means that the stray word is no longer pending, so it can't block a later
    // configuration.
    EXPECT_EQ(request(0), 0u);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 10.0, 0.002);
}

}  // namespace
