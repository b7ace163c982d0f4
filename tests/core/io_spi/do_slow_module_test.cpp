// The 4-point output driver on a simulated RLY4v2, in manual time: one-shots and pulse trains in
// half-cycles, the module's own time-proportioning with its 160 s limit, a valve pair at 62.5 ms
// per tick, the points failed while the module is away, and the minimum kept when its supply dips.
#include <gtest/gtest.h>

#include <string>

#include "io_spi/do_slow_module.h"
#include "slot_fixture.h"

namespace {

constexpr int kIdentRly4 = 32;
constexpr std::uint64_t kDoSlowModuleMs = 1000000;
constexpr std::uint64_t kHalf = 62500000;

class DoSlowModule : public iotest::SlotTest {
protected:
    void SetUp() override {
        startSlot(kIdentRly4, 200, QIO_MODULE_RLY4V2);
        cycles(4);
        ASSERT_EQ(driver()->driverState(), 2u);
        for (u8 p = 0; p < 4; ++p) ASSERT_EQ(qioQ5100DOGetStatus(kSys, 0, p), QIO_DO_GOOD) << int(p);
    }
    static QioQ5100DoSlowModule* driver() { return dynamic_cast<QioQ5100DoSlowModule*>(QioQ5100Module::getModule(0)); }
};

TEST_F(DoSlowModule, AOneShotRunsWholeHalfCyclesAndDropsTheRest) {
    qioQ5100DOSetMode(kSys, 0, 1, QIO_DO_ONE_SHOT);
    cycles(2);
    clearTiming();
    qioQ5100DOOSOutputPulse(kSys, 0, 1, 200000);
    cycles(8);
    const hw::OutputTiming t = timing(1);
    EXPECT_EQ(t.onNs, 3 * kHalf) << "on, on, on; the last 12.5 ms dropped";
    EXPECT_EQ(t.pulses, 1u) << "the request taken once";
    EXPECT_EQ(qioQ5100DoPointRuntime(0, 1)->oneShotPulse.load(), 0u);
}

struct TrainRow {
    u32 periodUs;
    u32 pulses;
    std::uint64_t onEach;  // ns
};

TEST_F(DoSlowModule, PulseTrainsCountTheirPulsesInHalfCycles) {
    const TrainRow rows[] = {{0, 3, kHalf}, {250000, 2, 2 * kHalf}, {300000, 2, 3 * kHalf}};
    for (const TrainRow& row : rows) {
        qioQ5100DOSetMode(kSys, 0, 2, QIO_DO_ONE_SHOT);
        qioQ5100DOPTSetPerioduS(kSys, 0, 2, row.periodUs);
        qioQ5100DOSetMode(kSys, 0, 2, QIO_DO_PULSE_TRAIN);
        cycles(2);
        clearTiming();
        qioQ5100DOPTSendPulses(kSys, 0, 2, row.pulses);
        cycles(20);
        const hw::OutputTiming t = timing(2);
        EXPECT_EQ(t.pulses, row.pulses) << row.periodUs;
        EXPECT_EQ(t.onNs, row.pulses * row.onEach) << row.periodUs;
        EXPECT_EQ(t.shortestOnNs, row.onEach) << row.periodUs;
    }
}

TEST_F(DoSlowModule, ModuleTimeProportioningAndItsLongestMinimum) {
    struct Row {
        u32 minimumUs;
        u32 status;
    };
    for (const Row row : {Row{160000000, QIO_DO_GOOD}, Row{160000001, QIO_DO_CONFIG_REJECTED}}) {
        qioQ5100DOSetMode(kSys, 0, 0, QIO_DO_ON_OFF);
        qioQ5100DOOOSetState(kSys, 0, 0, 1);
        cycles(2);
        qioQ5100DOTPOSetMinimumPulseTimeuS(kSys, 0, 0, row.minimumUs);
        qioQ5100DOTPOSetDemand(kSys, 0, 0, 100.0f);
        qioQ5100DOSetMode(kSys, 0, 0, QIO_DO_TPO);
        cycles(4);
        EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), row.status) << row.minimumUs;
        EXPECT_EQ(outputs() & 1, row.status == QIO_DO_GOOD ? 1 : 0) << row.minimumUs;
    }
    // A short minimum: the module's cycle holds the demand on average.
    qioQ5100DOTPOSetMinimumPulseTimeuS(kSys, 0, 0, 100000);
    qioQ5100DOTPOSetDemand(kSys, 0, 0, 30.0f);
    cycles(4);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_GOOD);
    clearTiming();
    cycles(8 * 60);
    const hw::OutputTiming t = timing(0);
    EXPECT_NEAR(static_cast<double>(t.onNs) / (60000.0 * kDoSlowModuleMs), 0.30, 0.005);
    EXPECT_GE(t.shortestOnNs, 100 * kDoSlowModuleMs);
}

// The module runs time-proportioning with the minimum it was sent, and forgets it with its power.
// Pulled and put back, or with its supply dipping for a moment, it must come back to the configured
// cycle: at 30 % and a 1 s minimum, 4 s cycles with 1.2 s pulses, never the 0.6 s pulses of a
// module without a minimum.
struct TpoReseat {
    const char* name;
    int gapMs;       // 0: the supply dips, the slot never reads empty
    int moreCycles;  // before the fault: either command may be the next one sent
};

class DoSlowTpoReseated : public DoSlowModule, public ::testing::WithParamInterface<TpoReseat> {};

TEST_P(DoSlowTpoReseated, KeepsItsMinimumPulse) {
    qioQ5100DOTPOSetMinimumPulseTimeuS(kSys, 0, 0, 1000000);
    qioQ5100DOTPOSetDemand(kSys, 0, 0, 30.0f);
    qioQ5100DOSetMode(kSys, 0, 0, QIO_DO_TPO);
    cycles(8 * 10 + GetParam().moreCycles);
    if (GetParam().gapMs == 0) {
        withModule([](hw::SimModule& m) { m.powerLost(); });
    } else {
        pull();
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(static_cast<std::uint64_t>(GetParam().gapMs) * 1024 / 1000));
        refit(kIdentRly4, 200);
    }
    clearTiming();
    cycles(8 * 40);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_GOOD);
    const hw::OutputTiming t = timing(0);
    EXPECT_GE(t.shortestOnNs, 1000 * kDoSlowModuleMs);
    EXPECT_NEAR(static_cast<double>(t.onNs) / (40000.0 * kDoSlowModuleMs), 0.30, 0.04);
}

INSTANTIATE_TEST_SUITE_P(Cases, DoSlowTpoReseated,
                         ::testing::Values(TpoReseat{"ReseatedIn200ms", 200, 0}, TpoReseat{"ReseatedIn500ms", 500, 0},
                                           TpoReseat{"ReseatedIn1s", 1000, 0}, TpoReseat{"SupplyDipped", 0, 0},
                                           TpoReseat{"SupplyDippedACycleLater", 0, 1}),
                         [](const ::testing::TestParamInfo<TpoReseat>& i) { return std::string(i.param.name); });

// A valve pair ticks twice per cycle: raise on point 0, lower on point 1, never both.
TEST_F(DoSlowModule, AValvePairRaisesAndLowersAtHalfCycleTicks) {
    qioQ5100DOVPSetStaticTimeuS(kSys, 0, 0, 125000);
    qioQ5100DOSetMode(kSys, 0, 0, QIO_DO_VP_RAISE);
    qioQ5100DOSetMode(kSys, 0, 1, QIO_DO_VP_LOWER);
    qioQ5100DOVPSetDemand(kSys, 0, 0, 100.0f);
    cycles(2);
    clearTiming();
    cycles(16);
    EXPECT_EQ(outputs() & 3, 1);
    EXPECT_EQ(timing(1).onNs, 0u);
    qioQ5100DOVPSetDemand(kSys, 0, 0, -100.0f);
    cycles(16);
    EXPECT_EQ(outputs() & 3, 2);
    const hw::OutputTiming raise = timing(0), lower = timing(1);
    EXPECT_GT(raise.onNs, 2000 * kDoSlowModuleMs);
    EXPECT_GT(lower.onNs, 1000 * kDoSlowModuleMs);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_GOOD);
}

TEST_F(DoSlowModule, AModuleThatStopsAnsweringFailsItsPointsUntilItIsBack) {
    qioQ5100DOOOSetState(kSys, 0, 3, 1);
    cycles(2);
    ASSERT_EQ(outputs(), 0x08);
    pull();
    cycles(3);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 3), QIO_DO_MODULE_FAILED);
    refit(kIdentRly4, 200);
    cycles(40);
    EXPECT_EQ(driver()->driverState(), 2u);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 3), QIO_DO_GOOD);
    EXPECT_EQ(outputs(), 0x08);
}

}  // namespace
