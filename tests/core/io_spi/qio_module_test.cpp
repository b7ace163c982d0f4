// The driver base: the factory table, the I/O system's start, expected-module changes and the
// driver swap, reset pacing and the LED rhythm.
#include "io_spi/qio_module.h"

#include <gtest/gtest.h>

#include "io_spi/data_areas.h"
#include "io_system_fixture.h"

namespace {

using iotest::cycle;
using iotest::IoSystemTest;
using K = QioDriverKind;

// Checks the factory's choice on its own, with no board started: the kind follows from module
// type, cycle, system kind and module count together. Where a type has a Fast kind, it is cycle 0
// that selects it, and a combination without a driver of its own yields Plain instead of an error.
TEST(Factory, DriverKindTable) {
    struct Case {
        // Type and cycle are plain numbers here, so the table can also pass values without a named
        // constant, such as type 7 and cycle 2 in its last rows.
        u32 type;
        u32 cycle;
        u8 systemKind;
        u8 modules;
        K kind;
    };
    // Rows that differ in a single input mark the limits. AO2 at cycle 0 on system kind 1 gets
    // AO2Fast with 6 modules but Plain with 7, while kind 2 still gets AO2Fast with 16. DI16 has a
    // driver for either cycle on kind 2 and none on kind 1.
    const Case cases[] = {
        {QIO_MODULE_NONE, 1, 2, 16, K::Plain},      {QIO_MODULE_NONE, 0, 2, 16, K::Plain},
        {QIO_MODULE_UNKNOWN, 1, 2, 16, K::Plain},   {QIO_MODULE_AI2, 1, 2, 16, K::AI2},
        {QIO_MODULE_AI2, 0, 2, 16, K::Plain},       {QIO_MODULE_AI3, 1, 2, 16, K::AI3},
        {QIO_MODULE_AI4, 1, 2, 16, K::AI4},         {QIO_MODULE_ZI, 1, 2, 16, K::ZI2},
        {QIO_MODULE_AO2, 1, 2, 16, K::AO2},         {QIO_MODULE_AO2, 0, 2, 16, K::AO2Fast},
        {QIO_MODULE_AO2, 0, 1, 6, K::AO2Fast},      {QIO_MODULE_AO2, 0, 1, 7, K::Plain},
        {QIO_MODULE_DI16, 0, 2, 16, K::Di16Fast},   {QIO_MODULE_DI16, 1, 2, 16, K::Di16Slow},
        {QIO_MODULE_DI16, 0, 1, 16, K::Plain},      {QIO_MODULE_DI16, 1, 1, 16, K::Plain},
        {QIO_MODULE_DI4, 0, 2, 16, K::Plain},       {QIO_MODULE_DI4, 1, 2, 16, K::DiSlow},
        {QIO_MODULE_DI8_LG, 1, 2, 16, K::DiSlow},   {QIO_MODULE_DI6_HV, 1, 2, 16, K::DiSlow},
        {QIO_MODULE_DI8_LGV2, 0, 2, 16, K::DiFast}, {QIO_MODULE_DI8_COV2, 1, 2, 16, K::DiSlow},
        {QIO_MODULE_DO4_LG, 0, 2, 16, K::Plain},    {QIO_MODULE_RLY4, 1, 2, 16, K::DoSlow},
        {QIO_MODULE_DO4_24V2, 0, 2, 16, K::DoFast}, {QIO_MODULE_RLY4V2, 1, 2, 16, K::DoSlow},
        {QIO_MODULE_DO8, 0, 1, 16, K::Do8},         {QIO_MODULE_DO8, 1, 2, 16, K::Do8},
        {QIO_MODULE_DO16, 0, 2, 16, K::Do16},       {QIO_MODULE_DO16, 1, 1, 16, K::Plain},
        {QIO_MODULE_RLY8, 1, 2, 16, K::Do8},        {QIO_MODULE_RLY8, 0, 1, 16, K::Plain},
        {QIO_MODULE_FI2, 0, 2, 16, K::FI2Fast},     {QIO_MODULE_FI2, 1, 2, 16, K::FI2},
        {QIO_MODULE_AI8_TC, 1, 2, 16, K::AI8},      {QIO_MODULE_AI8_FMA, 1, 2, 16, K::AI8},
        {QIO_MODULE_AI8_MA, 0, 2, 16, K::Plain},    {7, 1, 2, 16, K::Plain},
        {QIO_MODULE_AI2, 2, 2, 16, K::Plain},
    };
    for (const Case& c : cases) {
        // A failed row does not stop the loop, and several rows share a type, so the message has
        // to print all four inputs to identify the row.
        EXPECT_EQ(qioFactoryDriverKind(c.type, c.cycle, c.systemKind, c.modules), c.kind)
            << qioModuleGetNameFromType(c.type) << " cycle " << c.cycle << " kind " << int(c.systemKind) << " modules "
            << int(c.modules);
    }
}

TEST_F(IoSystemTest, StartWithFourModulesWatchesOnlyThoseSlots) {
    startBoard(iotest::backplane(4));
    // Slot 15 has no module on this backplane of four. Its record is overwritten between the
    // board's start and initialise, so the 3 found in it at the end can only have been written by
    // the reset of the areas.
    QioDoPointRuntimeRecord* runtime = qioQ5100DoPointRuntime(15, 15);
    runtime->status = 0;
    QioQ5100Module::initialise();
    MessageScheduler* s = sysQuillmereSpiMessageScheduler;
    EXPECT_EQ(QioQ5100Module::getNumberOfModules(), 4);
    EXPECT_FALSE(s->sendingEnabled()) << "sending stays off until a mode is applied";
    for (u8 m = 0; m < 16; ++m) {
        if (m < 4) {
            ASSERT_NE(QioQ5100Module::getIdentMessage(m), nullptr);
            ASSERT_NE(QioQ5100Module::getModule(m), nullptr);
            // reset (disabled), ident (70 us start delay), then the slot's null message
            ScheduledMessage* first = s->firstMessage(64 + 4 * m);
            // The chains of neighbouring modules start four time slots apart: module 0 at 64,
            // module 3 at 64 + 4 * 3 = 76. The reset message is linked in from the start and
            // merely disabled.
            EXPECT_EQ(first, QioQ5100Module::getResetMessage(m));
            EXPECT_EQ(first->getEnable(), 0);
            EXPECT_EQ(first->getNext(), QioQ5100Module::getIdentMessage(m));
            EXPECT_EQ(QioQ5100Module::getIdentMessage(m)->getStartDelay(), 70);
            EXPECT_EQ(QioQ5100Module::getModule(m)->getExpectedType(), QIO_MODULE_NONE);
            EXPECT_EQ(QioQ5100Module::getModule(m)->getCycle(), QIO_CYCLE_SLOW);
        } else {
            // Slots 4 to 15 must be harmless to ask about: the getters return null, and a
            // requested type is refused with 0 and not remembered.
            EXPECT_EQ(QioQ5100Module::getIdentMessage(m), nullptr) << int(m);
            EXPECT_EQ(QioQ5100Module::getResetMessage(m), nullptr) << int(m);
            EXPECT_EQ(QioQ5100Module::getModule(m), nullptr) << int(m);
            EXPECT_EQ(QioQ5100Module::setExpectedModule(m, QIO_MODULE_AI2, QIO_CYCLE_SLOW), 0u);
            EXPECT_EQ(QioQ5100Module::getExpectedModule(m), QIO_MODULE_NONE);
        }
    }
    // Walks every time slot's chain to its tail, including slots that belong to no module. The
    // null check must come first and be fatal, because the walk dereferences the head.
    for (unsigned slot = 0; slot < 128; ++slot) {
        ScheduledMessage* last = s->firstMessage(slot);
        ASSERT_NE(last, nullptr) << slot;
        while (last->getNext() != nullptr) last = last->getNext();
        EXPECT_NE(dynamic_cast<NullSpiScheduledMessage*>(last), nullptr) << "slot " << slot << " ends in a null";
    }
    EXPECT_EQ(runtime->status.load(), 3u) << "the areas are reset for all 16 slots";
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(0, 0, 0, 0), 0);
    EXPECT_EQ(QioQ5100Module::calIsPointRangeCalibrated(9, 0, 0, 0), 0);
}

// A request is only recorded when it is made, and the swap happens in the next cycle. The return
// value compares with the latest request, not with the driver in place: AI2 then DI16 both give 1,
// a second DI16 gives 0.
TEST_F(IoSystemTest, TwoChangesBeforeACycleBuildOneDriverForTheLastType) {
    startIoSystem(4);
    QioQ5100Module* before = QioQ5100Module::getModule(2);
    EXPECT_EQ(QioQ5100Module::setExpectedModule(2, QIO_MODULE_AI2, QIO_CYCLE_SLOW), 1u);
    EXPECT_EQ(QioQ5100Module::setExpectedModule(2, QIO_MODULE_DI16, QIO_CYCLE_SLOW), 1u);
    EXPECT_EQ(QioQ5100Module::setExpectedModule(2, QIO_MODULE_DI16, QIO_CYCLE_SLOW), 0u) << "unchanged";
    EXPECT_EQ(before->getExpectedChanged(), 1);
    iotest::cycle();
    QioQ5100Module* after = QioQ5100Module::getModule(2);
    ASSERT_NE(after, nullptr);
    // From here on the old pointer is only compared, never dereferenced, since the swap has
    // replaced that driver.
    EXPECT_NE(after, before);
    EXPECT_EQ(after->getExpectedType(), QIO_MODULE_DI16);
    EXPECT_EQ(after->getExpectedChanged(), 0);
    EXPECT_EQ(after->getSlot(), 2);
    iotest::cycle();
    EXPECT_EQ(QioQ5100Module::getModule(2), after) << "no rebuild without a change";
    EXPECT_EQ(QioQ5100Module::setExpectedModule(2, QIO_MODULE_DI16, QIO_CYCLE_SLOW), 0u);
    EXPECT_EQ(QioQ5100Module::getExpectedModule(2), QIO_MODULE_DI16);
}

TEST_F(IoSystemTest, AFailedFactoryLeavesTheOldDriverInTheSlot) {
    startIoSystem(2);
    QioQ5100Module* before = QioQ5100Module::getModule(1);
    ASSERT_EQ(QioQ5100Module::setExpectedModule(1, QIO_MODULE_FI2, QIO_CYCLE_SLOW), 1u);
    // Armed before the cycle, because that is where the factory runs. One failure is injected, so
    // the following cycle's attempt succeeds without a new request.
    QioQ5100Module::injectFactoryFailures(1);
    iotest::cycle();
    EXPECT_EQ(QioQ5100Module::getModule(1), before) << "the slot keeps a driver";
    EXPECT_EQ(before->getExpectedChanged(), 1) << "the rebuild is still due";
    iotest::cycle();
    ASSERT_NE(QioQ5100Module::getModule(1), before);
    EXPECT_EQ(QioQ5100Module::getModule(1)->getExpectedType(), QIO_MODULE_FI2);
}

// The failure is armed before initialise, which builds the first drivers. Both slots are checked,
// so the test does not depend on which of them meets the failure.
TEST_F(IoSystemTest, AFactoryFailureAtStartStillLeavesAPlainDriverInTheSlot) {
    startBoard(iotest::backplane(2));
    QioQ5100Module::injectFactoryFailures(1);
    QioQ5100Module::initialise();
    for (u8 m = 0; m < 2; ++m) {
        QioQ5100Module* driver = QioQ5100Module::getModule(m);
        ASSERT_NE(driver, nullptr) << "slot " << int{m};
        EXPECT_EQ(driver->getExpectedType(), QIO_MODULE_NONE);
        EXPECT_EQ(driver->getCycle(), QIO_CYCLE_SLOW);
    }
    // The slot can still be given its module.
    EXPECT_EQ(QioQ5100Module::setExpectedModule(0, QIO_MODULE_AI2, QIO_CYCLE_SLOW), 1u);
    iotest::cycle();
    EXPECT_EQ(QioQ5100Module::getExpectedModule(0), QIO_MODULE_AI2);
}

TEST_F(IoSystemTest, ASlowAO2AnnouncesItsFirstSlotAsExpendable) {
    startIoSystem(4);
    EXPECT_EQ(getIoMessageSchedulerExpendableTimeSlot(), 72u);
    ASSERT_EQ(QioQ5100Module::setExpectedModule(0, QIO_MODULE_AO2, QIO_CYCLE_SLOW), 1u);
    iotest::cycle();
    EXPECT_EQ(getIoMessageSchedulerExpendableTimeSlot(), 76u) << "slot 0 carries the cycle signal";
    ASSERT_EQ(QioQ5100Module::setExpectedModule(3, QIO_MODULE_AO2, QIO_CYCLE_SLOW), 1u);
    iotest::cycle();
    // Slot 0 still holds its AO2 as well, yet the answer moves to 12, which is 4 * 3 for module 3.
    // Repeated reads with no cycle between them must not change it.
    for (int k = 0; k < 20; ++k) EXPECT_EQ(getIoMessageSchedulerExpendableTimeSlot(), 12u);
}

// Reset enables of slot 0's plain driver over cycles after a change to the given mode.
std::vector<u32> resetCycles(QioOperatingMode mode, int cycles) {
    // Collects the indices of the cycles that end with the reset message enabled; index 0 is the
    // first cycle after the mode request.
    std::vector<u32> enabled;
    QioQ5100Module::setOperatingMode(mode);
    for (int k = 0; k < cycles; ++k) {
        iotest::cycle();
        if (QioQ5100Module::getResetMessage(0)->getEnable() != 0) enabled.push_back(static_cast<u32>(k));
    }
    return enabled;
}

TEST_F(IoSystemTest, APlainPrimaryDriverResetsItsModuleEvery200Cycles) {
    startIoSystem(2);
    // 401 cycles cover indices 0 to 400, just enough to see the third reset. Comparing the whole
    // list also proves that no reset is enabled in between.
    EXPECT_EQ(resetCycles(QIO_MODE_PRIMARY, 401), (std::vector<u32>{0, 200, 400}));
}

TEST_F(IoSystemTest, APlainSecondaryDriverNeverResets) {
    startIoSystem(2);
    EXPECT_TRUE(resetCycles(QIO_MODE_SECONDARY, 401).empty());
    // The helper leaves the secondary mode in force, so the resulting driver state can be read
    // here.
    EXPECT_EQ(QioQ5100Module::getModule(1)->getModuleState(), QIO_STATE_STANDBY);
}

TEST_F(IoSystemTest, LedsBlinkInStepAfterTheTest) {
    startIoSystem(2);
    std::string blink, flash;
    // One sample per 125 ms call, so 24 samples span three seconds: one second of test, then two
    // full blink periods of eight samples.
    for (int k = 0; k < 24; ++k) {
        QioQ5100Module::callback125mS();
        blink += QioQ5100Module::ledMapState(LED_STATE_BLINK) ? '1' : '0';
        flash += QioQ5100Module::ledMapState(LED_STATE_FAST) ? '1' : '0';
    }
    // the first 8 cycles are the LED test (all on); then 4 off / 4 on, and on / off alternating
    EXPECT_EQ(blink, "111111110000111100001111");
    // Both patterns start with an off sample at index 8. Blink then changes at 12, 16 and 20, all
    // even indices where the fast pattern is off, which keeps the two in step.
    EXPECT_EQ(flash, "111111110101010101010101");
    EXPECT_EQ(QioQ5100Module::ledMapState(LED_STATE_OFF), 0);
    EXPECT_EQ(QioQ5100Module::ledMapState(LED_STATE_ON), 1);
    // A state outside the known ones maps to off.
    EXPECT_EQ(QioQ5100Module::ledMapState(7), 0);
}

}  // namespace
