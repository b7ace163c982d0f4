// The module queries of the I/O function interface on a running I/O system: what the slots' ident
// messages accepted from the modules board.toml fits.
#include "io_spi/io_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "io_spi/data_areas.h"
#include "io_spi/io_task.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

using iotest::IoSystemTest;

// Describes the fitted modules in board.toml text, lets the I/O task run on the simulated clock
// until the idents are in, and then questions the slots through the function interface. The order
// matters: the board first with its tick on, then the task, then an operating mode, then enough
// cycles for the idents. FittedSlotTest does this in its SetUp. Tests that need no ident skip the
// task, and the support tables are checked with no board at all.
TEST_F(IoSystemTest, FittedTypesAndVersionsComeFromTheSlotsIdents) {
    startBoard(iotest::backplane(4) +
                   "[slot_0]\nident = 70\nversion = 203\n"   // AI8-TC 2.03
                   "[slot_2]\nident = 8\nversion = 199\n"    // DI16 1.99
                   "[slot_3]\nident = 73\nversion = 200\n",  // factory-only ident
               true);
    ASSERT_TRUE(iotest::startIoTask());
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    // At 1024 ticks a second, 128 ticks are one 125 ms cycle, so this runs eight cycles, one
    // second.
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 8));
    const QioSystem* sys = &Q5810IOSystem_16w;
    EXPECT_EQ(qioQ5100GetMaximumNumberOfModules(sys), 4);

    struct Case {
        u8 slot;
        QioModuleType type;
        u8 major, minor;
    };
    // The version number splits at the hundreds: 203 gives 2 and 3, 199 gives 1 and 99. An ident
    // that maps to no usable type still reports its version, as slot 3 shows. Slot 1 is empty, 4
    // and 15 lie beyond this backplane of 4, and 16 and 255 are no slots at all; these all answer
    // none and 0.
    const Case cases[] = {
        {0, QIO_MODULE_AI8_TC, 2, 3},  {1, QIO_MODULE_NONE, 0, 0},   {2, QIO_MODULE_DI16, 1, 99},
        {3, QIO_MODULE_UNKNOWN, 2, 0}, {4, QIO_MODULE_NONE, 0, 0},   {15, QIO_MODULE_NONE, 0, 0},
        {16, QIO_MODULE_NONE, 0, 0},   {255, QIO_MODULE_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        // Cast to int so that the slot is printed as a number, not as a character.
        SCOPED_TRACE(int{c.slot});
        EXPECT_EQ(qioQ5100ModuleGetType(sys, c.slot), c.type);
        EXPECT_EQ(qioQ5100ModuleGetMajorVersion(sys, c.slot), c.major);
        EXPECT_EQ(qioQ5100ModuleGetMinorVersion(sys, c.slot), c.minor);
    }
    EXPECT_EQ(qioQ5100AICalGetProcessWord(sys, 4), 0) << "no module slot";
}

// The transfer-complete interrupt stores a new ident reply byte by byte; a process word read
// meanwhile (the instrument's block, at task level) waits for the whole reply, never giving one byte
// of the old reply and one of the new. The test stands in for the interrupt: it holds the interrupt
// lock, as the interrupt level does, between the two bytes.
TEST_F(IoSystemTest, TheProcessWordIsReadWholeBetweenTwoReplies) {
    startBoard(iotest::backplane(2) + "[slot_0]\nident = 64\nversion = 203\n", true);
    ASSERT_TRUE(iotest::startIoTask());
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 8));
    IdentSpiScheduledMessage* ident = QioQ5100Module::getIdentMessage(0);
    ASSERT_NE(ident, nullptr);
    // This is the receive buffer the process word is read from, so writing to it stands for a
    // reply arriving.
    std::uint8_t* reply = ident->getRxPtr();
    reply[0] = 0xAB;
    reply[1] = 0xCD;

    const int key = intLock();
    // Half of the new reply is now in place. The first byte is the high one, so a read at this
    // moment would give 0x12CD, a word that neither reply contains.
    reply[0] = 0x12;
    // No two-byte word is negative, so -1 means the reader has not answered yet.
    std::atomic<int> word{-1};
    // The read needs its own thread, because this one must keep the lock while the read is under
    // way.
    std::thread reader([&] { word = qioQ5100AICalGetProcessWord(&Q5810IOSystem_16w, 0); });
    // A read that does not wait for the interrupt level has answered by now.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (word.load() < 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // When the reader waits as it should, the loop above runs its full 500 ms, so this test always
    // takes that long. A reader that did not wait would have ended it early with a mixed word,
    // which the last check reports.
    reply[1] = 0x34;
    // Unlock before the join: the reader is waiting for this lock, and joining first would hang
    // the test.
    intUnlock(key);
    reader.join();
    EXPECT_EQ(word.load(), 0x1234);
}

TEST_F(IoSystemTest, WithoutABackplaneNoSlotHoldsAModule) {
    // Size 0 makes even slot 0 lie outside the backplane, and the queries must answer none and 0
    // for it.
    startIoSystem(0);
    EXPECT_EQ(qioQ5100GetMaximumNumberOfModules(&Q5810IOSystem_16w), 0);
    EXPECT_EQ(qioQ5100ModuleGetType(&Q5810IOSystem_16w, 0), QIO_MODULE_NONE);
    EXPECT_EQ(qioQ5100AICalGetProcessWord(&Q5810IOSystem_16w, 0), 0);
}

}  // namespace

namespace {

using iotest::IoSystemTest;
const QioSystem* const sys16 = &Q5810IOSystem_16w;

// An AI2 2.03 in slot 0 of a backplane of 4, the ident accepted after a few cycles.
class FittedSlotTest : public IoSystemTest {
protected:
    void SetUp() override {
        startBoard(iotest::backplane(4) + "[slot_0]\nident = 64\nversion = 203\n", true);
        ASSERT_TRUE(iotest::startIoTask());
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 8));
        // Makes the accepted ident a precondition: a fatal failure in SetUp keeps the test body
        // from running, so a late ident is not mistaken for a fault in the function under test.
        ASSERT_EQ(qioQ5100ModuleGetType(sys16, 0), QIO_MODULE_AI2);
    }
};

TEST_F(FittedSlotTest, VersionTextPerSlot) {
    // The minor part is padded to two digits, so 3 is shown as 03.
    EXPECT_STREQ(qioQ5100ModuleGetVersion(sys16, 0), "2.03");
    EXPECT_STREQ(qioQ5100ModuleGetVersion(sys16, 1), "0.00") << "empty slot";
    EXPECT_STREQ(qioQ5100ModuleGetVersion(sys16, 200), "0.00") << "no such slot";
    EXPECT_STREQ(qioQ5100ModuleGetVersion(sys16, 0), "2.03") << "another slot's call leaves slot 0's text";
    EXPECT_EQ(qioQ5100ModuleGetRawType(sys16, 0), QIO_MODULE_AI2);
}

// A change of the expected type returns every measured record of the slot, and only of the slot,
// to its reset values; the configuration stays. The same type again resets nothing.
TEST_F(FittedSlotTest, ExpectedTypeChangeResetsTheSlotsMeasuredData) {
    // Gives a slot's records values that differ from their reset values, for instance status 0
    // where the reset gives 8 for AO and 5 for FI. High point numbers are used for the measured
    // records, so a reset loop that stops short is noticed. The output type is configuration and
    // is there to survive.
    const auto stain = [](u8 slot) {
        qioQ5100AIMeasuredValueData(slot, 7)->value = 12.5f;
        qioQ5100AIMeasuredValueData(slot, 7)->status = QIO_AI_GOOD;
        qioQ5100DiData(slot, 15)->status = QIO_DI_GOOD;
        qioQ5100DiData(slot, 15)->state = 1;
        qioQ5100DoPointRuntime(slot, 3)->onOffDemand = 1;
        qioQ5100DoPointRuntime(slot, 3)->status = QIO_DO_GOOD;
        qioQ5100AOData(slot, 1)->demand = 5.0f;
        qioQ5100AOData(slot, 1)->status = 0;
        qioQ5100FIData(slot, 1)->pulseTotal = 9;
        qioQ5100FIData(slot, 1)->status = 0;
        qioQ5100AOConfig(slot, 0)->outputType = QIO_AO_CURRENT;
    };
    stain(0);
    // Slot 1 gets the same values as a control and must keep them.
    stain(1);
    // The answer says whether the expected type matches the fitted one. The reset comes from the
    // change of the expected type.
    EXPECT_EQ(qioQ5100ModuleSetExpectedType(sys16, 0, QIO_MODULE_AI2, QIO_CYCLE_SLOW), 1u) << "the fitted type";
    EXPECT_EQ(qioQ5100ModuleGetExpectedType(sys16, 0), QIO_MODULE_AI2);
    EXPECT_EQ(qioQ5100AIMeasuredValueData(0, 7)->value, 0.0f);
    EXPECT_EQ(qioQ5100AIMeasuredValueData(0, 7)->status, QIO_AI_INITIALISING);
    EXPECT_EQ(qioQ5100AIMeasuredValueData(0, 7)->secondStatus, QIO_AI2_INITIALISING);
    EXPECT_EQ(qioQ5100DiData(0, 15)->status, QIO_DI_RESET);
    EXPECT_EQ(qioQ5100DiData(0, 15)->state, 1u) << "only the status word";
    EXPECT_EQ(qioQ5100DoPointRuntime(0, 3)->onOffDemand, 0u);
    EXPECT_EQ(qioQ5100DoPointRuntime(0, 3)->status, QIO_DO_NOT_RUNNING);
    EXPECT_EQ(qioQ5100AOData(0, 1)->demand, 0.0f);
    EXPECT_EQ(qioQ5100AOData(0, 1)->status, 8u);
    EXPECT_EQ(qioQ5100FIData(0, 1)->pulseTotal, 0u);
    EXPECT_EQ(qioQ5100FIData(0, 1)->status, 5u);
    EXPECT_EQ(qioQ5100AOConfig(0, 0)->outputType, QIO_AO_CURRENT) << "configuration is kept";
    EXPECT_EQ(qioQ5100AIMeasuredValueData(1, 7)->value, 12.5f) << "another slot is untouched";

    // The first change wiped slot 0, so it needs fresh values before the repeated call can be
    // shown to leave them alone.
    stain(0);
    EXPECT_EQ(qioQ5100ModuleSetExpectedType(sys16, 0, QIO_MODULE_AI2, QIO_CYCLE_SLOW), 1u);
    EXPECT_EQ(qioQ5100AIMeasuredValueData(0, 7)->value, 12.5f) << "unchanged: nothing reset";
    EXPECT_EQ(qioQ5100ModuleSetExpectedType(sys16, 0, QIO_MODULE_DI16, QIO_CYCLE_SLOW), 0u) << "not fitted";
    EXPECT_EQ(qioQ5100ModuleSetExpectedType(sys16, 4, QIO_MODULE_AI2, QIO_CYCLE_SLOW), 0u) << "beyond the backplane";
    // The refused call must not store its type either, so slot 4 still expects nothing.
    EXPECT_EQ(*qioQ5100ExpectedModules(4), 0u);
}

TEST_F(IoSystemTest, PointIndicesSplitPerKind) {
    startIoSystem(4);
    struct Case {
        u32 kind;
        u16 index;
        u8 module, point;
    };
    // Index is module times points per module, plus point: AI has 8, so 17 is 2 * 8 + 1; AO and FI
    // have 2, so 5 is 2 * 2 + 1 and 31 is 15 * 2 + 1; DI and DO have 16, so 255 is 15 * 16 + 15.
    // Kind 7 has no points and gives 0 for both.
    const Case cases[] = {{QIO_KIND_AI, 17, 2, 1}, {QIO_KIND_AO, 5, 2, 1},   {QIO_KIND_DI, 255, 15, 15},
                          {QIO_KIND_DO, 16, 1, 0}, {QIO_KIND_FI, 31, 15, 1}, {7, 40, 0, 0}};
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " index " << c.index);
        EXPECT_EQ(qioQ5100GetModuleNumberForPointIndex(sys16, c.kind, c.index), c.module);
        EXPECT_EQ(qioQ5100GetPointNumberForPointIndex(sys16, c.kind, c.index), c.point);
    }
    // Pushes text still held in the stdio buffer into the capture before it is read.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Comparing the whole output also proves that the valid kinds print nothing and that the
    // point-number call stays silent for kind 7.
    EXPECT_EQ(out, "qioQ5100GetModuleNumberForPointIndex( 7, 40)\r\n") << "only the kind without points";
}

TEST(ModuleSupport, TypesCyclesAndCompatibilityBySystemKind) {
    const QioSystem* q51 = &Q51IOSystem_4w;
    const QioSystem* q51Big = &Q51IOSystem_16w;
    // The two relay types are mirror images: each system kind supports the one that the other
    // lacks.
    EXPECT_EQ(qioQ5100ModuleIsModuleTypeSupported(sys16, QIO_MODULE_RLY8), 1);
    EXPECT_EQ(qioQ5100ModuleIsModuleTypeSupported(q51, QIO_MODULE_RLY8), 0);
    EXPECT_EQ(qioQ5100ModuleIsModuleTypeSupported(sys16, QIO_MODULE_RLY4), 0);
    EXPECT_EQ(qioQ5100ModuleIsModuleTypeSupported(q51, QIO_MODULE_RLY4), 1);
    EXPECT_EQ(qioQ5100ModuleIsModuleTypeSupported(sys16, QIO_MODULE_UNKNOWN), 0);
    EXPECT_EQ(qioQ5100ModuleIsModuleTypeSupported(sys16, QIO_MODULE_AI8_FMA), 1);
    EXPECT_EQ(qioQ5100ModuleIsCycleRateSupported(sys16, QIO_MODULE_AI2, QIO_CYCLE_FAST), 0);
    EXPECT_EQ(qioQ5100ModuleIsCycleRateSupported(sys16, QIO_MODULE_DI16, QIO_CYCLE_FAST), 1);
    EXPECT_EQ(qioQ5100ModuleIsCycleRateSupported(sys16, QIO_MODULE_AO2, QIO_CYCLE_FAST), 1);
    EXPECT_EQ(qioQ5100ModuleIsCycleRateSupported(q51, QIO_MODULE_AO2, QIO_CYCLE_FAST), 1) << "size index 2";
    // Same system kind and module as the line above, but the 16-wide system refuses the fast rate,
    // so the answer depends on size as well as kind.
    EXPECT_EQ(qioQ5100ModuleIsCycleRateSupported(q51Big, QIO_MODULE_AO2, QIO_CYCLE_FAST), 0);
    EXPECT_EQ(qioQ5100ModuleIsCycleRateSupported(q51Big, QIO_MODULE_AO2, QIO_CYCLE_SLOW), 1);
    EXPECT_EQ(qioQ5100ModuleIsCycleRateSupported(sys16, 99, QIO_CYCLE_FAST), 1);
    EXPECT_EQ(qioQ5100ModuleIsModuleCompatible(sys16, QIO_MODULE_AI2, QIO_MODULE_AI4, 0), 1);
    // Compatibility has a direction: AI2 then AI4 is accepted, the swapped pair is not. For the
    // relay pair, a last argument of 1 lifts that refusal.
    EXPECT_EQ(qioQ5100ModuleIsModuleCompatible(sys16, QIO_MODULE_AI4, QIO_MODULE_AI2, 0), 0);
    EXPECT_EQ(qioQ5100ModuleIsModuleCompatible(sys16, QIO_MODULE_RLY4, QIO_MODULE_RLY4V2, 0), 1);
    EXPECT_EQ(qioQ5100ModuleIsModuleCompatible(sys16, QIO_MODULE_RLY4V2, QIO_MODULE_RLY4, 0), 0);
    EXPECT_EQ(qioQ5100ModuleIsModuleCompatible(sys16, QIO_MODULE_RLY4V2, QIO_MODULE_RLY4, 1), 1);
    EXPECT_EQ(qioQ5100ModuleIsRedundantCapable(sys16, QIO_MODULE_DO4_24), 0);
    EXPECT_EQ(qioQ5100ModuleIsRedundantCapable(sys16, QIO_MODULE_DO4_24V2), 1);
}

}  // namespace
