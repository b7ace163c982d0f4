// The host-driven digital output drivers on simulated modules, in manual time: the bits of each
// message, time-proportioning and valve positioning on the slow cycle, modes a module cannot run,
// lost communication, a wrong or changed type, and the outputs off before every Reset.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "io_spi/do_host_module.h"
#include "slot_fixture.h"

namespace {

constexpr int kIdentRly8 = 34, kIdentDo8 = 21, kIdentDo16 = 22;
constexpr std::uint64_t kMs = 1000000;

using qio::DoHostModule;

class DoHostTest : public iotest::SlotTest {
protected:
    void start(int ident, QioModuleType type) {
        startSlot(ident, 200, type);
        cycles(4);
        ASSERT_EQ(driverState(), 4u);
        for (u8 p = 0; p < points(); ++p) ASSERT_EQ(qioQ5100DOGetStatus(kSys, 0, p), QIO_DO_GOOD) << int(p);
    }
    static u32 driverState() {
        QioQ5100Module* m = QioQ5100Module::getModule(0);
        if (auto* d = dynamic_cast<QioQ5100Do8Module*>(m)) return d->driverState();
        if (auto* d = dynamic_cast<QioQ5100Do16Module*>(m)) return d->driverState();
        return 99;
    }
    static u8 points() { return dynamic_cast<QioQ5100Do16Module*>(QioQ5100Module::getModule(0)) ? 16 : 8; }
    // The bits of every message the driver would send now, for the 8-point driver.
    static std::vector<u8> words8() {
        std::vector<u8> w;
        auto* d = dynamic_cast<QioQ5100Do8Module*>(QioQ5100Module::getModule(0));
        if (d == nullptr) return w;
        for (int k = 0; k < 8; ++k) w.push_back(d->message(k).getTxPtr()[0]);
        return w;
    }
};

TEST_F(DoHostTest, OnOffDemandsReachEveryMessageAndTheRelays) {
    start(kIdentRly8, QIO_MODULE_RLY8);
    qioQ5100DOOOSetState(kSys, 0, 0, 1);
    qioQ5100DOOOSetState(kSys, 0, 2, 1);
    cycles(2);
    EXPECT_EQ(outputs(), 0x05);
    EXPECT_EQ(words8(), std::vector<u8>(8, 0x05));
    qioQ5100DOOOSetState(kSys, 0, 0, 0);
    cycles(2);
    EXPECT_EQ(outputs(), 0x04);
}

TEST_F(DoHostTest, SixteenPointsCarryTheirBitsAndTheModulesHealth) {
    start(kIdentDo16, QIO_MODULE_DO16);
    qioQ5100DOOOSetState(kSys, 0, 0, 1);
    qioQ5100DOOOSetState(kSys, 0, 15, 1);
    cycles(2);
    EXPECT_EQ(outputs(), 0x8001);
    withModule([](hw::SimModule& m) { m.setSupplyFault(true); });
    cycles(2);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 3), QIO_DO_UNHEALTHY);
    withModule([](hw::SimModule& m) { m.setSupplyFault(false); });
    cycles(2);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 3), QIO_DO_GOOD);
}

// A relay switched on in on/off mode and moved to time-proportioning follows its generator: at
// demand 0 it goes off, at 50 % it pulses with the average asked for.
TEST_F(DoHostTest, TimeProportioningRunsOnTheSlowCycle) {
    start(kIdentDo8, QIO_MODULE_DO8);
    qioQ5100DOOOSetState(kSys, 0, 1, 1);
    cycles(2);
    ASSERT_EQ(outputs(), 0x02);
    qioQ5100DOTPOSetMinimumPulseTimeuS(kSys, 0, 1, 15625);
    qioQ5100DOSetMode(kSys, 0, 1, QIO_DO_TPO);
    cycles(2);
    EXPECT_EQ(outputs(), 0x00) << "a relay on in on/off mode is not left on";
    qioQ5100DOTPOSetDemand(kSys, 0, 1, 50.0f);
    cycles(2);
    clearTiming();
    cycles(80);  // 10 s
    const hw::OutputTiming t = timing(1);
    EXPECT_NEAR(static_cast<double>(t.onNs) / (10000.0 * kMs), 0.5, 0.01);
    EXPECT_GE(t.shortestOnNs, 15 * kMs);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 1), QIO_DO_GOOD);
}

struct MinimumRow {
    const char* name;
    int ident;
    QioModuleType type;
    u32 minimumUs;
    u32 status;
    std::uint64_t shortestMs;  // no pulse shorter than this
};

class DoMinimumPulse : public DoHostTest, public ::testing::WithParamInterface<MinimumRow> {};

TEST_P(DoMinimumPulse, MinimumPulsesAreHeldAndReported) {
    const MinimumRow& row = GetParam();
    start(row.ident, row.type);
    qioQ5100DOTPOSetMinimumPulseTimeuS(kSys, 0, 0, row.minimumUs);
    qioQ5100DOSetMode(kSys, 0, 0, QIO_DO_TPO);
    qioQ5100DOTPOSetDemand(kSys, 0, 0, 20.0f);
    cycles(2);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), row.status);
    clearTiming();
    cycles(160);
    const hw::OutputTiming t = timing(0);
    if (row.shortestMs == 0) {
        EXPECT_EQ(t.pulses, 0u);
        return;
    }
    EXPECT_GT(t.pulses, 2u);
    EXPECT_GE(t.shortestOnNs, row.shortestMs * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DoMinimumPulse,
    ::testing::Values(MinimumRow{"relay150ms", kIdentRly8, QIO_MODULE_RLY8, 150000, QIO_DO_CONFIG_REJECTED, 200},
                      MinimumRow{"relay200ms", kIdentRly8, QIO_MODULE_RLY8, 200000, QIO_DO_GOOD, 200},
                      MinimumRow{"do8OneTick", kIdentDo8, QIO_MODULE_DO8, 1, QIO_DO_GOOD, 15},
                      MinimumRow{"do8Beyond240000Ticks", kIdentDo8, QIO_MODULE_DO8, 4000000000u, QIO_DO_CONFIG_REJECTED,
                                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Modes the driver cannot run switch an output that was on off and report status 2.
TEST_F(DoHostTest, ModesItCannotRunAreDrivenOff) {
    start(kIdentRly8, QIO_MODULE_RLY8);
    struct Row {
        u8 point;
        u32 mode;
    };
    const Row rows[] = {
        {0, QIO_DO_ONE_SHOT}, {1, QIO_DO_PULSE_TRAIN}, {2, 6}, {3, QIO_DO_VP_RAISE}, {4, QIO_DO_VP_LOWER}};
    for (const Row& r : rows) qioQ5100DOOOSetState(kSys, 0, r.point, 1);
    cycles(2);
    ASSERT_EQ(outputs(), 0x1F);
    for (const Row& r : rows) qioQ5100DOSetMode(kSys, 0, r.point, r.mode);
    cycles(2);
    EXPECT_EQ(outputs(), 0x00);
    for (const Row& r : rows) EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, r.point), QIO_DO_CONFIG_REJECTED) << int(r.point);
    qioQ5100DOSetMode(kSys, 0, 2, QIO_DO_ON_OFF);
    cycles(2);
    EXPECT_EQ(outputs(), 0x04);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 2), QIO_DO_GOOD);
}

// A valve pair: raise on the even point, lower on the odd, never both in one message.
TEST_F(DoHostTest, ValvePairsRaiseAndLowerNeverTogether) {
    start(kIdentRly8, QIO_MODULE_RLY8);
    qioQ5100DOVPSetStaticTimeuS(kSys, 0, 2, 200000);
    qioQ5100DOVPSetBacklashuS(kSys, 0, 2, 100000);
    qioQ5100DOSetMode(kSys, 0, 2, QIO_DO_VP_RAISE);
    qioQ5100DOSetMode(kSys, 0, 3, QIO_DO_VP_LOWER);
    qioQ5100DOVPSetDemand(kSys, 0, 2, 30.0f);
    cycles(2);
    for (int i = 0; i < 40; ++i) {
        for (const u8 w : words8()) ASSERT_NE(w & 0x0C, 0x0C) << i;
        cycles(1);
        if (i == 20) qioQ5100DOVPSetDemand(kSys, 0, 2, -30.0f);
    }
    EXPECT_GT(timing(2).pulses, 0u);
    EXPECT_GT(timing(3).pulses, 0u);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 2), QIO_DO_GOOD);
}

// Two unacknowledged messages stop the module: every bit of every message is off before the Reset
// goes out, every point reports 1 until the module answers again.
TEST_F(DoHostTest, LostCommunicationWritesEverythingOffBeforeTheReset) {
    start(kIdentRly8, QIO_MODULE_RLY8);
    qioQ5100DOOOSetState(kSys, 0, 0, 1);
    cycles(2);
    ASSERT_EQ(outputs(), 0x01);
    withModule([](hw::SimModule& m) { m.garbleReplies(1000000); });
    bool resetSeen = false;
    for (int i = 0; i < 10 && !resetSeen; ++i) {
        cycles(1);
        resetSeen = QioQ5100Module::getResetMessage(0)->getEnable() != 0;
        if (resetSeen) EXPECT_EQ(words8(), std::vector<u8>(8, 0));
    }
    ASSERT_TRUE(resetSeen);
    cycles(2);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_MODULE_FAILED);
    EXPECT_EQ(outputs(), 0x00) << "the Reset switched the relay off";
    withModule([](hw::SimModule& m) { m.garbleReplies(0); });
    cycles(40);
    EXPECT_EQ(driverState(), 4u);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_GOOD);
    EXPECT_EQ(outputs(), 0x01);
}

TEST_F(DoHostTest, AModuleOfAnotherTypeGetsNoOutputs) {
    startSlot(kIdentDo8, 200, QIO_MODULE_RLY8);
    qioQ5100DOOOSetState(kSys, 0, 0, 1);
    cycles(40);
    EXPECT_EQ(outputs(), 0x00);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_MODULE_FAILED);
    EXPECT_NE(driverState(), 4u);
}

TEST_F(DoHostTest, AChangedExpectedTypeRebuildsTheDriverWithOutputsOff) {
    start(kIdentRly8, QIO_MODULE_RLY8);
    qioQ5100DOOOSetState(kSys, 0, 0, 1);
    cycles(2);
    ASSERT_EQ(outputs(), 0x01);
    ASSERT_EQ(QioQ5100Module::setExpectedModule(0, QIO_MODULE_DO16, QIO_CYCLE_SLOW), 1u);
    cycles(4);
    EXPECT_NE(dynamic_cast<QioQ5100Do16Module*>(QioQ5100Module::getModule(0)), nullptr);
    EXPECT_EQ(outputs(), 0x00);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_MODULE_FAILED);
}

}  // namespace

namespace {

// Safe states: whatever stops a module, its outputs end off (and its points report 1 while the
// driver cannot run it); when it is back the outputs follow their demands again. A power failure
// of the module switches its outputs off until the next message drives them.
struct SafeModule {
    const char* name;
    int ident;
    QioModuleType type;
};
struct SafeFault {
    const char* name;
    void (*apply)();
    void (*heal)(int ident);
    bool fails;   // the module stays stopped and its points report 1 while it lasts
    bool atOnce;  // the outputs drop with the fault, not with the driver's Reset
};

void garble() {
    iotest::SlotTest::withModule([](hw::SimModule& m) { m.garbleReplies(1000000); });
}
void ungarble(int) {
    iotest::SlotTest::withModule([](hw::SimModule& m) { m.garbleReplies(0); });
}
void powerFail() {
    iotest::SlotTest::withModule([](hw::SimModule& m) { m.powerLost(); });
}
void nothing(int) {}

const SafeModule kSafeModules[] = {
    {"RLY8", 34, QIO_MODULE_RLY8}, {"DO16", 22, QIO_MODULE_DO16}, {"RLY4v2", 32, QIO_MODULE_RLY4V2}};
const SafeFault kSafeFaults[] = {
    {"pulled", [] { iotest::SlotTest::pull(); }, [](int ident) { iotest::SlotTest::refit(ident, 200); }, true, true},
    {"garbled", garble, ungarble, true, false},
    {"backplaneRemoved", [] { hw::boardBackplane().setPresent(false); },
     [](int) { hw::boardBackplane().setPresent(true); }, true, true},
    {"powerFailure", powerFail, nothing, false, true},
};

class SafeStates : public iotest::SlotTest, public ::testing::WithParamInterface<std::tuple<SafeModule, SafeFault>> {
protected:
    // A module out of its slot drives nothing: all off.
    static std::uint16_t outputs() {
        std::uint16_t o = 0;
        withModule([&](hw::SimModule& m) { o = m.outputs(); });
        return o;
    }
};

TEST_P(SafeStates, OutputsEndOffAndComeBackWithTheModule) {
    const auto& [module, fault] = GetParam();
    startSlot(module.ident, 200, module.type);
    cycles(4);
    qioQ5100DOOOSetState(kSys, 0, 0, 1);
    qioQ5100DOOOSetState(kSys, 0, 2, 1);
    cycles(3);
    ASSERT_EQ(outputs(), 0x05);
    fault.apply();
    if (fault.atOnce) EXPECT_EQ(outputs(), 0x00) << "off at once";
    cycles(3);
    if (fault.fails) {
        EXPECT_EQ(outputs(), 0x00);
        EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_MODULE_FAILED);
        EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 1), QIO_DO_MODULE_FAILED);
    }
    fault.heal(module.ident);
    cycles(40);
    EXPECT_EQ(outputs(), 0x05);
    EXPECT_EQ(qioQ5100DOGetStatus(kSys, 0, 0), QIO_DO_GOOD);
}

INSTANTIATE_TEST_SUITE_P(Matrix, SafeStates,
                         ::testing::Combine(::testing::ValuesIn(kSafeModules), ::testing::ValuesIn(kSafeFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
