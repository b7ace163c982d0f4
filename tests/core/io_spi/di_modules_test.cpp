// The digital input drivers on simulated modules, in manual time: the DI16's own debounce, edges
// and latches, lost communication, its field supply and a takeover; the small modules' debounce
// bytes, their first replies, the DI4 pulse rule and the resynchronisation.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "io_spi/di16_module.h"
#include "io_spi/di_slow_module.h"
#include "slot_fixture.h"

namespace {

// Each test puts a simulated module in slot 0, steps manual cycles and compares the published
// point records with what the driver should have made of the inputs. A fixture's start() fits the
// module with its first inputs and checks that the expected driver class was built; the test then
// changes inputs, supply or presence and runs cycles before it looks. Results are read either
// straight from the record through point(), which leaves counts and latches alone, or with
// qioQ5100DIGetData(), which takes them so that counting starts again.
QioDiDataRecord& point(u8 p) { return *qioQ5100DiData(0, p); }

class Di16Module : public iotest::SlotTest {
protected:
    // Four cycles bring the driver to state 2, its running state. The states value has one bit per
    // input, so 0x0101 starts with inputs 0 and 8 on.
    void start(std::uint32_t states = 0) {
        startSlot(8, 200, QIO_MODULE_DI16, "inputs = " + std::to_string(states) + "\n");
        cycles(4);
        ASSERT_NE(driver(), nullptr);
        ASSERT_EQ(driver()->driverState(), 2u);
    }
    // dynamic_cast gives null when slot 0 holds another driver class, which start() reports as a
    // failure.
    static QioQ5100Di16SlowModule* driver() {
        return dynamic_cast<QioQ5100Di16SlowModule*>(QioQ5100Module::getModule(0));
    }
};

struct ReadsCase {
    u32 us;
    u16 reads;
    bool inRange;
};

class Di16Debounce : public Di16Module, public ::testing::WithParamInterface<ReadsCase> {};

TEST_P(Di16Debounce, TimesBecomeReadsOfTheModule) {
    const ReadsCase& c = GetParam();
    u16 reads = 0;
    // One read stands for 15625 us and a part of a read counts as a whole one, so 15626 us gives
    // 2. The count ends at 65535, which is 1023984375 us; one microsecond more is held at 65535
    // and returns false.
    EXPECT_EQ(QioQ5100Di16SlowModule::debounceReads(c.us, &reads), c.inRange);
    EXPECT_EQ(reads, c.reads);
    start();
    qioQ5100DISetDebounceTimeuS(kSys, 0, 3, c.us);
    cycles(2);
    EXPECT_EQ(driver()->debounceReadsOf(3), c.reads);
    // Status 2 marks a time that had to be cut to the limit. Point 4 shows that the mark stays
    // with the point concerned.
    EXPECT_EQ(point(3).status.load(), c.inRange ? 0u : 2u);
    EXPECT_EQ(point(4).status.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Di16Debounce,
                         ::testing::Values(ReadsCase{0, 0, true}, ReadsCase{1, 1, true}, ReadsCase{15625, 1, true},
                                           ReadsCase{15626, 2, true}, ReadsCase{1023984375, 65535, true},
                                           ReadsCase{1023984376, 65535, false}),
                         [](const ::testing::TestParamInfo<ReadsCase>& i) { return std::to_string(i.param.us); });

TEST_F(Di16Module, AChangeIsTakenAfterItsDebounceTime) {
    start();
    qioQ5100DISetDebounceTimeuS(kSys, 0, 0, 500000);  // 32 reads, four cycles
    qioQ5100DISetDebounceTimeuS(kSys, 0, 1, 0);
    // The new times have to reach the driver before the inputs move, or the change could be judged
    // by the old ones.
    cycles(2);
    inputs(0x0003);
    cycles(1);
    EXPECT_EQ(point(1).state.load(), 1u) << "no debounce: the next exchange";
    EXPECT_EQ(point(0).state.load(), 0u);
    // A cycle holds eight reads, so 32 reads need four: point 0 is still off after the fourth
    // cycle since the change and has to be on by the sixth.
    cycles(3);
    EXPECT_EQ(point(0).state.load(), 0u);
    cycles(2);
    EXPECT_EQ(point(0).state.load(), 1u);
    EXPECT_EQ(point(0).edgeCount.load(), 1u);
}

TEST_F(Di16Module, APulseShorterThanTheDebounceIsNotSeen) {
    start();
    qioQ5100DISetDebounceTimeuS(kSys, 0, 5, 500000);
    cycles(2);
    inputs(0x0020);
    // Two cycles are 16 reads, half of the 32 needed. The eight cycles that follow would bring out
    // a change taken late.
    cycles(2);
    inputs(0);
    cycles(8);
    EXPECT_EQ(point(5).state.load(), 0u);
    EXPECT_EQ(point(5).edgeCount.load(), 0u);
    EXPECT_EQ(point(5).changeLatch.load(), 0u);
}

TEST_F(Di16Module, EdgesAddUpUntilReadAndTheLatchHolds) {
    start();
    // One cycle per level lets the driver see each of them: on, off, on makes two rises, and the
    // fall between them adds nothing.
    inputs(0x0001);
    cycles(1);
    inputs(0);
    cycles(1);
    inputs(0x0001);
    cycles(1);
    EXPECT_EQ(point(0).edgeCount.load(), 2u) << "two exchanges, no reader";
    inputs(0);
    cycles(2);
    EXPECT_EQ(point(0).changeLatch.load(), 1u) << "stays until the reader clears it";
    QioDIData read;
    qioQ5100DIGetData(kSys, 0, 0, &read);
    EXPECT_EQ(read.edgeCount, 2u);
    EXPECT_EQ(read.changeLatch, 1u);
    // The read only hands the values over here; the record itself is looked at two cycles later,
    // when count and latch are both back at zero.
    cycles(2);
    EXPECT_EQ(point(0).edgeCount.load(), 0u);
    EXPECT_EQ(point(0).changeLatch.load(), 0u);
}

TEST_F(Di16Module, TwoBadTransfersFailThePointsUntilTheModuleIsBack) {
    start(0x0101);
    ASSERT_EQ(point(8).state.load(), 1u);
    pull();
    // Both bad transfers fall within this one cycle.
    cycles(1);
    EXPECT_EQ(point(8).status.load(), 1u);
    EXPECT_EQ(point(8).state.load(), 0u);
    EXPECT_NE(driver()->driverState(), 2u);
    refit(8, 200, 0x0101);
    cycles(12);
    EXPECT_EQ(driver()->driverState(), 2u);
    EXPECT_EQ(point(8).status.load(), 0u);
    EXPECT_EQ(point(8).state.load(), 1u);
}

TEST_F(Di16Module, ALostFieldSupplyReadsEveryPointOffWithStatusOne) {
    start(0xFFFF);
    ASSERT_EQ(point(15).state.load(), 1u);
    // Unlike a pulled module, this one still answers, so the driver stays in state 2. Its inputs
    // mean nothing without the supply, so all sixteen, on until now, are published as off.
    withModule([](hw::SimModule& m) { m.setSupplyFault(true); });
    cycles(1);
    for (u8 p = 0; p < 16; ++p) {
        EXPECT_EQ(point(p).state.load(), 0u) << int(p);
        EXPECT_EQ(point(p).status.load(), 1u) << int(p);
    }
    EXPECT_EQ(driver()->driverState(), 2u) << "the driver keeps running";
    withModule([](hw::SimModule& m) { m.setSupplyFault(false); });
    cycles(1);
    EXPECT_EQ(point(15).state.load(), 1u);
    EXPECT_EQ(point(15).status.load(), 0u);
}

TEST_F(Di16Module, ATakeoverStartsFromThePublishedStates) {
    start(0x0004);
    // The mode is given as a module state value cast to the mode type. Standby shows as driver
    // state 6 here and as 5 in the slow driver.
    QioQ5100Module::getModule(0)->setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
    cycles(3);
    EXPECT_EQ(driver()->driverState(), 6u);
    // the partner published point 2 on with two edges; the driver follows it
    QioDIData partner{2, 1, 0, 0};
    // The partner's record goes in during standby, before the change to primary that starts from
    // it. Its first value is the edge count, its second the state. Input 2 stays on throughout and
    // matches the published state, so the count remains 2; a rise counted again would make it 3.
    qioQ5100DISecondarySetData(kSys, 0, 2, &partner);
    QioQ5100Module::getModule(0)->setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_CHANGING_TO_PRIMARY));
    cycles(2);
    EXPECT_EQ(driver()->driverState(), 2u);
    // The test asks only for the changeover; going on to active is the driver's own step.
    EXPECT_EQ(QioQ5100Module::getModule(0)->getModuleState(), static_cast<u32>(QIO_STATE_ACTIVE));
    EXPECT_EQ(point(2).state.load(), 1u);
    EXPECT_EQ(point(2).edgeCount.load(), 2u) << "no new rise for an input that stayed on";
}

class DiSlowModule : public iotest::SlotTest {
protected:
    // Runs no cycles once the driver is built, unlike the DI16 fixture, because one test below
    // follows the start-up cycle by cycle. Other tests have to run enough cycles themselves to
    // reach state 3, the running state of this driver.
    void start(int ident, int version, QioModuleType type, std::uint32_t states = 0) {
        startSlot(ident, version, type, "inputs = " + std::to_string(states) + "\n");
        ASSERT_NE(driver(), nullptr);
    }
    static QioQ5100DiSlowModule* driver() { return dynamic_cast<QioQ5100DiSlowModule*>(QioQ5100Module::getModule(0)); }
    // The debounce byte held by the simulated module, so it shows what arrived there and not just
    // what the driver meant to send.
    static std::uint8_t sent(int input) {
        std::uint8_t b = 0;
        withModule([&](hw::SimModule& m) { b = m.inputDebounce(input); });
        return b;
    }
};

struct ByteCase {
    u32 us;
    u8 byte;
    bool inRange;
};

class DiSlowDebounce : public DiSlowModule, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(DiSlowDebounce, TimesGoToTheModuleInTenMillisecondUnits) {
    const ByteCase& c = GetParam();
    u8 byte = 0;
    // Whole 10 ms units with the remainder dropped, where the DI16 rounds up: 9999 us gives 0 and
    // 15000 us gives 1. The byte is full at 2550000 us; one microsecond more stays at 255 and
    // returns false.
    EXPECT_EQ(QioQ5100DiSlowModule::debounceByte(c.us, &byte), c.inRange);
    EXPECT_EQ(byte, c.byte);
    start(4, 100, QIO_MODULE_DI8_LG);
    qioQ5100DISetDebounceTimeuS(kSys, 0, 6, c.us);  // carried by the second command of the pair
    cycles(12);
    EXPECT_EQ(sent(6), c.byte);
    EXPECT_EQ(point(6).status.load(), c.inRange ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiSlowDebounce,
                         ::testing::Values(ByteCase{9999, 0, true}, ByteCase{15000, 1, true},
                                           ByteCase{2550000, 255, true}, ByteCase{2550001, 255, false}),
                         [](const ::testing::TestParamInfo<ByteCase>& i) { return std::to_string(i.param.us); });

// A module whose supply dipped has forgotten its debounce times and answers as before: the commands
// carry them every cycle, both halves within two.
TEST_F(DiSlowModule, ASupplyDipLosesTheDebounceTimesForTwoCyclesAtMost) {
    start(4, 100, QIO_MODULE_DI8_LG);
    qioQ5100DISetDebounceTimeuS(kSys, 0, 1, 30000);
    qioQ5100DISetDebounceTimeuS(kSys, 0, 6, 50000);
    cycles(12);
    withModule([](hw::SimModule& m) { m.powerLost(); });
    cycles(2);
    // 30000 us is 3 units and 50000 us is 5. Inputs 1 and 6 are used because they travel in
    // different commands of the pair.
    EXPECT_EQ(sent(1), 3);
    EXPECT_EQ(sent(6), 5);
    EXPECT_EQ(point(6).status.load(), 0u);
}

TEST_F(DiSlowModule, ASecondVersionModuleRunsWhereTheFirstIsExpected) {
    start(4, 200, QIO_MODULE_DI8_LG, 0x81);  // a DI8_LGv2 fitted
    // A second version maps to the type of the first, while DI6_HV maps to itself. This lets the
    // fitted module pass for the expected one.
    EXPECT_EQ(SlowDIEquivalent(QIO_MODULE_DI8_LGV2), QIO_MODULE_DI8_LG);
    EXPECT_EQ(SlowDIEquivalent(QIO_MODULE_DI8_COV2), QIO_MODULE_DI8_CO);
    EXPECT_EQ(SlowDIEquivalent(QIO_MODULE_DI6_HV), QIO_MODULE_DI6_HV);
    cycles(8);
    EXPECT_EQ(driver()->driverState(), 3u);
    EXPECT_EQ(point(7).state.load(), 1u);
    EXPECT_EQ(point(7).status.load(), 0u);
}

TEST_F(DiSlowModule, TheFirstThreeGoodRepliesAreIgnored) {
    start(6, 100, QIO_MODULE_DI6_MV, 0x01);
    // the driver was built in the first cycle after the slot expected it and enabled its message
    // in the second; its first reply comes in the third: three pass, the fourth is taken
    for (int i = 0; i < 4; ++i) {
        // The checks come before the cycle, so the last pass looks after three cycles and the
        // fourth cycle brings the reply that counts.
        EXPECT_EQ(driver()->driverState(), 2u) << i;
        EXPECT_EQ(point(0).state.load(), 0u) << i;
        cycles(1);
    }
    EXPECT_EQ(driver()->driverState(), 3u);
    EXPECT_EQ(point(0).state.load(), 1u);
    // The record starts at off, so an input that is already on counts as one rise with the first
    // accepted reply.
    EXPECT_EQ(point(0).edgeCount.load(), 1u);
}

// Inputs that move between two replies: what the module reports (debounced state, pulse byte)
// and the rises the driver counts, on a DI4 and on a DI8.
struct PulseCase {
    const char* name;
    std::uint32_t before;
    std::vector<std::uint32_t> between;
    u32 di4, di8;  // edges counted
};

class DiSlowPulses : public DiSlowModule, public ::testing::WithParamInterface<std::tuple<PulseCase, bool>> {};

TEST_P(DiSlowPulses, CountTheRises) {
    const auto& [c, di4] = GetParam();
    start(di4 ? 1 : 4, 100, di4 ? QIO_MODULE_DI4 : QIO_MODULE_DI8_LG, c.before);
    qioQ5100DISetDebounceTimeuS(kSys, 0, 0, 0);
    cycles(8);
    ASSERT_EQ(driver()->driverState(), 3u);
    QioDIData read;
    // Takes the rise counted at start-up when the input began on, so that the second read holds
    // only what happened in between.
    qioQ5100DIGetData(kSys, 0, 0, &read);
    // No cycle runs between these changes, so the driver never sees the single levels and has only
    // the next replies to judge by.
    for (const std::uint32_t s : c.between) inputs(s);
    cycles(2);
    qioQ5100DIGetData(kSys, 0, 0, &read);
    EXPECT_EQ(read.edgeCount, di4 ? c.di4 : c.di8);
    EXPECT_EQ(read.changeLatch, 1u);
}

// Three sequences on two module types make six tests. On, off, on from off holds two real rises
// but counts 1 on both types, as a reply cannot tell how many pulses there were. Off, on, off from
// on holds one rise: the DI8 counts it, the DI4 does not.
INSTANTIATE_TEST_SUITE_P(Cases, DiSlowPulses,
                         ::testing::Combine(::testing::Values(PulseCase{"PulseWithTheStateUnchanged", 0, {1, 0}, 1, 1},
                                                              PulseCase{"PulseWithARise", 0, {1, 0, 1}, 1, 1},
                                                              PulseCase{"PulseWithAFall", 1, {0, 1, 0}, 0, 1}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PulseCase, bool>>& i) {
                             return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "OnDI4" : "OnDI8");
                         });

TEST_F(DiSlowModule, AFailedModuleReportsFailedAndAnInputOnAcrossItsRecoveryCountsOneRise) {
    start(4, 100, QIO_MODULE_DI8_LG, 0x02);
    cycles(8);
    QioDIData read;
    // Takes the start-up rise, so the count of 1 at the end can only come from the recovery.
    qioQ5100DIGetData(kSys, 0, 1, &read);
    ASSERT_EQ(read.state, 1u);
    pull();
    cycles(2);
    EXPECT_EQ(point(1).status.load(), 1u);
    EXPECT_EQ(driver()->driverState(), 1u);
    refit(4, 100, 0x02);
    cycles(20);
    EXPECT_EQ(driver()->driverState(), 3u);
    qioQ5100DIGetData(kSys, 0, 1, &read);
    EXPECT_EQ(read.state, 1u);
    EXPECT_EQ(read.status, 0u);
    EXPECT_EQ(read.edgeCount, 1u);
}

TEST_F(DiSlowModule, ATakeoverResynchronisesFromThePublishedStates) {
    start(4, 100, QIO_MODULE_DI8_LG, 0x04);
    cycles(8);
    QioQ5100Module::getModule(0)->setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_STANDBY));
    cycles(2);
    EXPECT_EQ(driver()->driverState(), 5u);
    QioDIData partner{0, 1, 0, 0};
    qioQ5100DISecondarySetData(kSys, 0, 2, &partner);
    QioQ5100Module::getModule(0)->setModuleOperatingMode(static_cast<QioOperatingMode>(QIO_STATE_CHANGING_TO_PRIMARY));
    cycles(3);
    EXPECT_EQ(driver()->driverState(), 3u);
    EXPECT_EQ(QioQ5100Module::getModule(0)->getModuleState(), static_cast<u32>(QIO_STATE_ACTIVE));
    QioDIData read;
    qioQ5100DIGetData(kSys, 0, 2, &read);
    EXPECT_EQ(read.state, 1u);
    // Input 2 was on before and after the changeover, and the partner's count of 0 replaced the
    // driver's own.
    EXPECT_EQ(read.edgeCount, 0u) << "the input the partner saw on is no new rise";
}

}  // namespace
