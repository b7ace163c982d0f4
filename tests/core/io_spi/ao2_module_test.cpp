// The AO2 driver on the simulated module, in manual time: the counts it loads and the statuses it
// publishes for configurations and demands, the run check, a missing or wrong module, a takeover
// and the safe states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "board/spi_sender.h"
#include "hw/sim_board.h"
#include "io_spi/ao2_module.h"
#include "slot_fixture.h"

namespace {

constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

class Ao2Module : public iotest::SlotTest {
protected:
    void start(const std::string& keys = "") {
        startSlot(80, 200, QIO_MODULE_AO2, keys);
        cycles(12);
        ASSERT_NE(driver(), nullptr);
        ASSERT_EQ(driver()->driverState(), 3u);
    }
    static QioQ5100AO2Module* driver() { return dynamic_cast<QioQ5100AO2Module*>(QioQ5100Module::getModule(0)); }
    static void configure(u8 p, u32 type, f64 low, f64 high) {
        qioQ5100AOSetConfiguration(kSys, 0, p, type, low, high);
    }
    static void demand(u8 p, f32 v) { qioQ5100AOSetDemand(kSys, 0, p, v); }
    static u32 status(u8 p) { return qioQ5100AOGetStatus(kSys, 0, p); }
    static hw::AnalogueOutput output(int p) {
        hw::AnalogueOutput out;
        withModule([&](hw::SimModule& m) { out = m.analogueOutput(p); });
        return out;
    }
};

struct CountCase {
    const char* name;
    bool erased;  // the module's factory records blank: the default counts serve
    u32 type;
    f32 low, high, demand;
    u16 count;
    u32 status;
    bool milliamps;
};

class Ao2Counts : public Ao2Module, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Ao2Counts, LoadTheCountAndPublishTheStatus) {
    const CountCase& c = GetParam();
    start(c.erased ? "calibration = \"erased\"\n" : "");
    configure(1, c.type, c.low, c.high);
    demand(1, c.demand);
    cycles(4);
    EXPECT_EQ(output(1).count, c.count);
    EXPECT_EQ(output(1).milliamps, c.milliamps);
    EXPECT_EQ(status(1), c.status);
    EXPECT_EQ(status(0), AO_STATUS_GOOD) << "the other point, unconfigured";
}

// The module's factory records: 21290 / 43770 counts at 1 V / 9 V, 18440 / 40050 at 2 / 18 mA.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ao2Counts,
    ::testing::Values(CountCase{"TenVoltsOnDefaultCounts", true, QIO_AO_VOLTAGE, 0, 10000, 10000, 46621, 6, false},
                      CountCase{"ThreeVolts", false, QIO_AO_VOLTAGE, 0, 10000, 3000, 26910, 0, false},
                      CountCase{"TwelveMilliamps", false, QIO_AO_CURRENT, 4, 20, 12, 31946, 0, true},
                      CountCase{"OverVoltsClipped", false, QIO_AO_VOLTAGE, 0, 10000, 11000, 47985, 2, false},
                      CountCase{"OverVoltsOnDefaultCounts", true, QIO_AO_VOLTAGE, 0, 10000, 11000, 48031, 6, false},
                      CountCase{"UnderMilliampsClipped", false, QIO_AO_CURRENT, 4, 20, -1, 15603, 3, true},
                      CountCase{"UnconfiguredIsZeroMilliamps", true, QIO_AO_NONE, 0, 1, 7, 15719, 0, true},
                      CountCase{"CurrentBeyondTwentyIsInvalid", false, QIO_AO_CURRENT, 0, 25, 12, 18480, 4, false},
                      CountCase{"UnknownTypeIsInvalid", false, 3, 0, 10, 5, 18480, 4, false},
                      CountCase{"NaNVoltsDrivesZeroVolts", false, QIO_AO_VOLTAGE, 0, 10000, kNaN, 18480, 4, false},
                      CountCase{"NaNMilliampsDrivesZeroMilliamps", false, QIO_AO_CURRENT, 4, 20, kNaN, 15738, 4, true},
                      CountCase{"PlusInfinityClipsHigh", false, QIO_AO_VOLTAGE, 0, 10000, kInf, 47985, 2, false},
                      CountCase{"MinusInfinityClipsLow", false, QIO_AO_VOLTAGE, 0, 10000, -kInf, 17075, 3, false}),
    [](const ::testing::TestParamInfo<CountCase>& i) { return std::string(i.param.name); });

TEST_F(Ao2Module, StartsAsStartingThenDrivesVoltsAndMilliamps) {
    startSlot(80, 200, QIO_MODULE_AO2);
    EXPECT_EQ(status(0), AO_STATUS_STARTING);
    cycles(12);
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    configure(1, QIO_AO_CURRENT, 4, 20);
    demand(0, 4000);
    demand(1, 12);
    cycles(3);
    EXPECT_NEAR(output(0).value, 4000.0, 0.5);
    EXPECT_FALSE(output(0).milliamps);
    EXPECT_NEAR(output(1).value, 12.0, 0.001);
    EXPECT_TRUE(output(1).milliamps);
    EXPECT_EQ(status(0), AO_STATUS_GOOD);
    EXPECT_EQ(status(1), AO_STATUS_GOOD);
    EXPECT_EQ(qioQ5100AOGetDataPtr(kSys, 0, 0)->userCalibrated.load(), 0u);
    withModule([](hw::SimModule& m) {
        EXPECT_FALSE(m.outputLedLit(0));
        EXPECT_FALSE(m.outputLedLit(1));
    });
}

TEST_F(Ao2Module, TheFirstFourCyclesReportStarting) {
    startSlot(80, 200, QIO_MODULE_AO2);

    // the driver was built in the first cycle after the slot expected it, and has run once since
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(driver()->pointStatus(0), AO_STATUS_STARTING) << i;
        if (i < 3) cycles(1);
    }
    cycles(1);
    EXPECT_NE(driver()->pointStatus(0), AO_STATUS_STARTING);
}

TEST_F(Ao2Module, AnOpenCurrentLoopIsAnOutputFaultFromTheThirdRunningCycle) {
    start("point_1 = \"open\"\n");
    configure(1, QIO_AO_CURRENT, 4, 20);
    demand(1, 12);
    cycles(3);
    EXPECT_EQ(status(1), AO_STATUS_OUTPUT_FAULT);
    withModule([](hw::SimModule& m) { EXPECT_TRUE(m.outputLedLit(1)); });
    configure(1, QIO_AO_VOLTAGE, 0, 10000);  // a voltage output has no loop to lose
    cycles(3);
    EXPECT_EQ(status(1), AO_STATUS_GOOD);
}

TEST_F(Ao2Module, ChannelOneFailingItsCheckReportsFailedWhileTheModuleRuns) {
    start();
    configure(1, QIO_AO_VOLTAGE, 0, 10000);
    demand(1, 5000);
    cycles(2);
    withModule([](hw::SimModule& m) { m.garbleOutputReplies(1, 1); });
    cycles(1);
    EXPECT_EQ(status(1), AO_STATUS_FAILED);
    EXPECT_EQ(status(0), AO_STATUS_GOOD);
    EXPECT_EQ(driver()->driverState(), 3u) << "a failure of channel 1 after a good channel 0 keeps the module";
    cycles(3);
    EXPECT_EQ(status(1), AO_STATUS_GOOD);
}

TEST_F(Ao2Module, ChannelZeroFailingItsCheckDropsTheModuleWhichStartsAgain) {
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    demand(0, 5000);
    cycles(2);
    withModule([](hw::SimModule& m) { m.garbleOutputReplies(0, 1); });
    cycles(1);
    EXPECT_EQ(driver()->driverState(), 1u);
    EXPECT_EQ(status(0), AO_STATUS_FAILED);
    EXPECT_EQ(status(1), AO_STATUS_FAILED);
    cycles(25);
    EXPECT_EQ(driver()->driverState(), 3u);
    EXPECT_EQ(status(0), AO_STATUS_GOOD);
    EXPECT_NEAR(output(0).value, 5000.0, 0.5);
}

// A host that stalls the process now and then lets the module's slots pass unsent, and the run
// check after it cannot tell anything of the module: that is no module fault. The output stays
// driven, its demand goes out at the next turn, its status stays good.
TEST_F(Ao2Module, StallsOfTheHostLeaveTheOutputDrivenAndGood) {
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    demand(0, 3000);
    cycles(4);
    ASSERT_EQ(status(0), AO_STATUS_GOOD);
    for (std::uint64_t phase = 0; phase < 128; phase += 3) {
        const f32 wanted = 3000.0f + 10.0f * static_cast<f32>(phase);
        demand(0, wanted);
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(phase % 7 + 1));
        ASSERT_TRUE(kernel::clockStall(20000000 + phase * 1000000));
        for (int half = 0; half < 4; ++half) {
            ASSERT_TRUE(kernel::clockAdvanceTicks1024(64));
            ASSERT_EQ(status(0), AO_STATUS_GOOD) << "a stall at phase " << phase << ", half " << half;
            ASSERT_TRUE(output(0).on) << "a stall at phase " << phase << ", half " << half;
        }
        cycles(1);
        ASSERT_NEAR(output(0).value, wanted, 0.5) << "a stall at phase " << phase;
    }
}

// The I/O task late at every cycle (a host that keeps it from its half-cycles): the messages go
// out twice between two checks, which then cannot tell anything. The output stays driven; its
// status is good for three seconds at most, then "starting" (no data) until a check can be made again:
// never failed, and the module is never restarted for it.
bool g_aoLate = false;
void aoLateHook(u8, u32) {
    if (g_aoLate) taskDelay(5);  // 83 ms: slot 64 passes meanwhile
}

TEST_F(Ao2Module, ALateTaskLeavesTheOutputDrivenAndItsStatusUncheckedAfterASecond) {
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    demand(0, 4000);
    cycles(4);
    ASSERT_EQ(status(0), AO_STATUS_GOOD);
    QioQ5100Module::setUpdateCycleCompleteHookAdd(kSys, QIO_CYCLE_SLOW, aoLateHook);
    g_aoLate = true;
    const std::uint64_t from = kernel::clockNowNs();
    bool unchecked = false;
    for (double late = 0.0; late < 5.0; late = static_cast<double>(kernel::clockNowNs() - from) / 1e9) {
        cycles(1);
        ASSERT_TRUE(output(0).on) << late;
        ASSERT_NEAR(output(0).value, 4000.0, 0.5) << late;
        ASSERT_NE(status(0), AO_STATUS_FAILED) << late;
        if (late < 0.5) ASSERT_EQ(status(0), AO_STATUS_GOOD) << late;
        if (late > 3.5) ASSERT_EQ(status(0), AO_STATUS_STARTING) << late;
        unchecked = unchecked || status(0) == AO_STATUS_STARTING;
    }
    EXPECT_TRUE(unchecked);
    g_aoLate = false;
    cycles(4);
    EXPECT_EQ(status(0), AO_STATUS_GOOD);
    EXPECT_EQ(driver()->driverState(), 3u);
}

TEST_F(Ao2Module, AWrongModuleTypeReportsFailed) {
    startSlot(64, 203, QIO_MODULE_AO2);
    cycles(12);
    EXPECT_EQ(status(0), AO_STATUS_FAILED);
    EXPECT_EQ(status(1), AO_STATUS_FAILED);
    EXPECT_EQ(driver()->driverState(), 1u);
}

// Whatever takes the module away, its outputs go off (the module's own reset, its lost supply or
// the power-fail reset of every module) and both points report failed.
struct SafeCase {
    const char* name;
    void (*fault)();
};

class Ao2SafeStates : public Ao2Module, public ::testing::WithParamInterface<SafeCase> {};

TEST_P(Ao2SafeStates, OutputOffAndStatusFailed) {
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    configure(1, QIO_AO_CURRENT, 4, 20);
    demand(0, 6000);
    demand(1, 8);
    cycles(3);
    ASSERT_TRUE(output(0).on);
    GetParam().fault();
    for (int i = 0; i < 10 && driver()->driverState() == 3; ++i) cycles(1);
    cycles(1);
    EXPECT_NE(driver()->driverState(), 3u);
    EXPECT_FALSE(output(0).on);
    EXPECT_FALSE(output(1).on);
    EXPECT_EQ(status(0), AO_STATUS_FAILED);
    EXPECT_EQ(status(1), AO_STATUS_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ao2SafeStates,
                         ::testing::Values(SafeCase{"Pulled", [] { iotest::SlotTest::pull(); }},
                                           SafeCase{"Garbled",
                                                    [] {
                                                        iotest::SlotTest::withModule(
                                                            [](hw::SimModule& m) { m.garbleOutputReplies(0, 1000); });
                                                    }},
                                           SafeCase{"WrongModulePlugged", [] { iotest::SlotTest::refit(64, 203); }},
                                           SafeCase{"BackplaneRemoved",
                                                    [] { hw::boardBackplane().setPresent(false); }}),
                         [](const ::testing::TestParamInfo<SafeCase>& i) { return std::string(i.param.name); });

// A module pulled and put back, or one whose supply dipped for a moment, comes back with its chip
// unconfigured: it drives nothing until the driver configures it again. Once the driver has had a
// cycle to see it, the point either drives its demand or reports failed, and it drives again
// within a second.
struct ReseatCase {
    const char* name;
    int gapMs;       // 0: the supply dips, the slot never reads empty
    int moreCycles;  // before the fault: the chip's status toggle in either phase
};

class Ao2Reseated : public Ao2Module, public ::testing::WithParamInterface<ReseatCase> {};

TEST_P(Ao2Reseated, DrivesWhatItReports) {
    const ReseatCase& c = GetParam();
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    demand(0, 4000);
    cycles(3 + c.moreCycles);
    ASSERT_NEAR(output(0).value, 4000.0, 0.5);
    if (c.gapMs == 0) {
        withModule([](hw::SimModule& m) { m.powerLost(); });
    } else {
        pull();
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(static_cast<std::uint64_t>(c.gapMs) * 1024 / 1000));
        refit(80, 200);
    }
    cycles(1);
    bool drives = false;
    for (int i = 1; i <= 8; ++i) {
        cycles(1);
        const hw::AnalogueOutput out = output(0);
        drives = out.on && std::fabs(out.value - 4000.0) < 0.5;
        if (status(0) == AO_STATUS_GOOD) {
            EXPECT_TRUE(drives) << "status Ok " << i << " cycles on, the output " << (out.on ? "at " : "off ")
                                << out.value;
        }
    }
    EXPECT_TRUE(drives);
    EXPECT_EQ(status(0), AO_STATUS_GOOD);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ao2Reseated,
                         ::testing::Values(ReseatCase{"ReseatedIn200ms", 200, 0}, ReseatCase{"ReseatedIn500ms", 500, 0},
                                           ReseatCase{"ReseatedIn1s", 1000, 0}, ReseatCase{"SupplyDipped", 0, 0},
                                           ReseatCase{"SupplyDippedACycleLater", 0, 1}),
                         [](const ::testing::TestParamInfo<ReseatCase>& i) { return std::string(i.param.name); });

// The power-fail interrupt resets every module at once; the driver is not told.
TEST_F(Ao2Module, APowerFailureResetsTheModule) {
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    demand(0, 6000);
    cycles(3);
    ASSERT_TRUE(output(0).on);
    ASSERT_TRUE(board->runInTask([] { sysQuillmereQ5810SpiMessageSenderPowerDown(); }));
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(2));
    EXPECT_FALSE(output(0).on);
    EXPECT_FALSE(output(1).on);
}

// Configuration holds the outputs at 0.0.
TEST_F(Ao2Module, ConfigurationDrivesZero) {
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    demand(0, 6000);
    cycles(3);
    demand(0, 0.0f);  // what the output block writes while the instrument is being configured
    cycles(2);
    EXPECT_NEAR(output(0).value, 0.0, 0.5);
    EXPECT_EQ(status(0), AO_STATUS_GOOD);
}

TEST_F(Ao2Module, ATakeoverResumesWithoutResettingTheChip) {
    start();
    configure(0, QIO_AO_VOLTAGE, 0, 10000);
    demand(0, 7000);
    cycles(3);
    int resets = 0;
    withModule([&](hw::SimModule& m) { resets = m.resets(); });
    QioQ5100Module::getModule(0)->setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
    cycles(3);
    EXPECT_EQ(driver()->driverState(), 5u);
    QioQ5100Module::getModule(0)->setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_CHANGING_TO_PRIMARY));
    cycles(1);
    EXPECT_EQ(driver()->driverState(), 6u);
    EXPECT_EQ(driver()->eepromState(), 1u) << "the calibration is read again";
    cycles(1);
    EXPECT_EQ(driver()->driverState(), 3u);
    cycles(3);
    EXPECT_EQ(QioQ5100Module::getModule(0)->getModuleState(), static_cast<u32>(QIO_STATE_ACTIVE));
    EXPECT_EQ(status(0), AO_STATUS_GOOD);
    EXPECT_NEAR(output(0).value, 7000.0, 0.5);
    withModule([&](hw::SimModule& m) { EXPECT_EQ(m.resets(), resets) << "no reset, no total configuration"; });
}

TEST_F(Ao2Module, AChangedExpectedTypeRebuildsTheDriverAndTakesItsMessagesOut) {
    start();
    ASSERT_EQ(QioQ5100Module::setExpectedModule(0, QIO_MODULE_DI16, QIO_CYCLE_SLOW), 1u);
    cycles(2);
    EXPECT_EQ(driver(), nullptr);
    // the scheduler goes on sending without the deleted driver's messages (the sanitizer watches)
    const u32 before = hw::spiTransfers();
    cycles(4);
    EXPECT_GT(hw::spiTransfers(), before);
}

}  // namespace
