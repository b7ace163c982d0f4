// The I/O cycle: engine coupling and the accumulated cycle count, the expendable-slot rotation,
// the start-up countdown, and the running task's overrun detection on the real scheduler tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "io_spi/io_task.h"
#include "io_spi/qio_module.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

using iotest::cycle;
using iotest::IoSystemTest;

// A scripted engine: busy while busyCycles > 0 (one cycle used up per question).
int g_busy = 0;
std::vector<u32> g_handed;
QioBoolean engineReady(u8) {
    if (g_busy > 0) {
        --g_busy;
        return QIO_FALSE;
    }
    return QIO_TRUE;
}
void engineRun(u8, u32 cycles) { g_handed.push_back(cycles); }

class EngineCoupling : public IoSystemTest {
protected:
    void SetUp() override {
        startIoSystem(2);
        g_busy = 0;
        g_handed.clear();
        QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, 1, engineReady);
        QioQ5100Module::setUpdateCycleCompleteHookAdd(&Q5810IOSystem_16w, 1, engineRun);
    }
};

TEST_F(EngineCoupling, ABusyEngineGetsAllTheCyclesItMissed) {
    cycle();  // idle: runs with 1
    g_busy = 3;
    for (int k = 0; k < 5; ++k) cycle();
    EXPECT_EQ(g_handed, (std::vector<u32>{1, 4, 1}));
}

TEST_F(EngineCoupling, ADivisorOfTwoExchangesEverySecondCycle) {
    QioQ5100Module::setCycleRateDivisor(1, 2);
    for (int k = 0; k < 6; ++k) cycle();
    EXPECT_EQ(g_handed, (std::vector<u32>{2, 2, 2}));
}

TEST_F(EngineCoupling, AResetBetweenCyclesHandsOverOnlyTheNextCycle) {
    g_busy = 2;
    cycle();
    cycle();
    io_reset_accumulated_ticks();  // the clock was set: the two cycles counted so far are dropped
    cycle();
    EXPECT_EQ(g_handed, (std::vector<u32>{1}));
}

TEST_F(EngineCoupling, WithoutACheckHookEveryCycleExchanges) {
    QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, 1, nullptr);
    QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, 2, engineReady);  // refused
    g_busy = 5;
    for (int k = 0; k < 3; ++k) cycle();
    EXPECT_EQ(g_handed, (std::vector<u32>{1, 1, 1}));
}

TEST_F(IoSystemTest, TheExpendableSlotRotatesOverModulesOneToFifteen) {
    startIoSystem(16);
    std::vector<u32> slots;
    for (int k = 0; k < 17; ++k) slots.push_back(getIoMessageSchedulerExpendableTimeSlot());
    EXPECT_EQ(slots, (std::vector<u32>{72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124, 68, 72, 76}));
}

TEST_F(IoSystemTest, ReadyToRunAfterTwentyCyclesInAMode) {
    startIoSystem(2);
    for (int k = 0; k < 30; ++k) cycle();
    EXPECT_EQ(QioQ5100Module::readyToRun(), 0u) << "mode 0 does not count down";
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    for (int k = 0; k < 19; ++k) cycle();
    EXPECT_EQ(QioQ5100Module::readyToRun(), 0u);
    cycle();
    EXPECT_EQ(QioQ5100Module::readyToRun(), 1u);
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_PRIMARY);
}

// The running task on the scheduler's tick: a hook that keeps the task 80 ms makes it miss slot 64.
u32 g_updates = 0;
u32 g_cyclesToEngine = 0;  // cycles handed to the engine
bool g_stall = false;
void slowHook(u8, u32 cycles) {
    ++g_updates;
    g_cyclesToEngine += cycles;
    if (g_stall) {
        g_stall = false;
        taskDelay(5);  // 83 ms: slot 64 passes meanwhile
    }
}

TEST_F(IoSystemTest, ALateTaskSetsTheSlowOverrunAndWaitsForTheNextSlot) {
    startBoard(iotest::backplane(2), true);
    ASSERT_TRUE(iotest::startIoTask());
    QioQ5100Module::setUpdateCycleCompleteHookAdd(&Q5810IOSystem_16w, 1, slowHook);
    QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, 1, nullptr);
    g_updates = 0;
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 4));
    EXPECT_EQ(QioQ5100Module::getNumberOfModules(), 2);
    EXPECT_GE(g_updates, 2u);
    // the request clears what the start-up's clock loading may have cost
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY_TAKEOVER);
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 2));
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 0) << "on time so far";

    const u32 before = QioQ5100Module::getCycleCount125mS();
    const u32 handedBefore = g_cyclesToEngine;
    g_stall = true;
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 4));
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 1) << "a slow overrun fails mode 2";
    EXPECT_EQ(QioQ5100Module::getSystemFailedCauses() & 2, 2);
    // the lost half cycle is not made up: one cycle fewer than the four that passed
    EXPECT_EQ(QioQ5100Module::getCycleCount125mS() - before, 3u);
    // but its time is: the engine (and with it the system time) is handed all four
    EXPECT_EQ(g_cyclesToEngine - handedBefore, 4u);
}

// A host that holds the whole process up (a stopped process, a suspended machine): the board's ticks
// of the stall lapse, and the first exchange after it hands the engine every cycle that passed at
// once, so system time is right at the first engine cycle after the stall; none is replayed.
std::vector<u32> g_exchanges;
void keepTime(u8, u32 cycles) {
    g_exchanges.push_back(cycles);
    maintain_system_ticks(cycles);
}

TEST_F(IoSystemTest, AStallOfTheHostIsHandedToTheEngineInOneExchangeAndSystemTimeIsRightAtOnce) {
    startBoard(iotest::backplane(2), true);
    ASSERT_TRUE(iotest::startIoTask());
    QioQ5100Module::setUpdateCycleCompleteHookAdd(&Q5810IOSystem_16w, 1, keepTime);
    QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, 1, nullptr);
    constexpr std::uint64_t kSecond = 1000000000ULL;
    constexpr std::uint64_t kCycleNs = kSecond / 8;
    for (const std::uint64_t stallNs : {3 * kSecond / 10, 20 * kSecond, 3600 * kSecond}) {
        SCOPED_TRACE(stallNs);
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * 2));
        g_exchanges.clear();
        // System time against the board's clock, from the end of a cycle.
        const f64 ticksBefore = get_ticks();
        const std::uint64_t nsBefore = kernel::clockNowNs();
        ASSERT_TRUE(kernel::clockStall(stallNs));
        // The task waited for slot 64 when the stall came: its next cycle is the first whole one.
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(2 * 128));
        const u32 stallCycles = static_cast<u32>(stallNs / kCycleNs);
        ASSERT_FALSE(g_exchanges.empty());
        EXPECT_LE(g_exchanges.size(), 3u) << "the stall's cycles are not replayed one by one";
        EXPECT_GE(g_exchanges.front(), stallCycles) << "the first exchange after the stall takes them all";
        const f64 boardTicks = static_cast<f64>(kernel::clockNowNs() - nsBefore) / kCycleNs;
        EXPECT_NEAR(get_ticks() - ticksBefore, boardTicks, 1.0) << "system time is right within a tick";
    }
}

// The I/O task loads the clock as the clock chip's second turns over; the board's cycles count from
// there, so the first exchange after the load, which adds a tick, comes a whole cycle after it. It
// used to come at the end of the cycle the turnover fell in, adding a whole tick for a part of one:
// the clock ran up to 125 ms ahead of the chip for good.
std::vector<std::uint64_t> g_exchangeNs;
void noteExchange(u8, u32 cycles) {
    g_exchangeNs.push_back(kernel::clockNowNs());
    maintain_system_ticks(cycles);
}

TEST_F(IoSystemTest, TheFirstTickAfterTheClockIsLoadedComesAWholeCycleAfterTheLoad) {
    startBoard(iotest::backplane(2));
    // The tick starts 60 ms into the chip's second, so its cycles meet the turnover half way.
    ASSERT_TRUE(kernel::clockAdvance(60000000));
    int rc = -1;
    ASSERT_TRUE(board->runInTask([&] { rc = sysQuillmereFpgaRTCPtiInit(1024); }));
    ASSERT_EQ(rc, 0);
    g_system_time_init.store(1);
    ASSERT_EQ(initIoMessageScheduler(), 0);
    g_exchangeNs.clear();
    QioQ5100Module::setUpdateCycleCompleteHookAdd(&Q5810IOSystem_16w, 1, noteExchange);
    QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, 1, nullptr);
    for (int tick = 0; tick < 4 * 1024 && g_system_time_init.load() != 0; ++tick) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(1));
    }
    ASSERT_EQ(g_system_time_init.load(), 0);
    const std::uint64_t loadedAt = kernel::clockNowNs();
    const f64 loaded = get_ticks();
    g_exchangeNs.clear();
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(2 * 128));
    ASSERT_FALSE(g_exchangeNs.empty());
    EXPECT_GE(g_exchangeNs.front() - loadedAt, 125000000u - 2 * 976563u) << "ns from the load to its first tick";
    EXPECT_EQ(get_ticks() - loaded, static_cast<f64>(g_exchangeNs.size()));
}

}  // namespace
