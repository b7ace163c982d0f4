/*
 * Drives kernel time by hand and checks what falls due: sources, watchdogs, delays, the calendar,
 * and what a shutdown ends. The fixture starts a manual clock before each of its tests and shuts
 * it down afterwards. A typical test spawns tasks or registers a source, settles so that the tasks
 * reach their waits, advances, then reads atomics that the routines and tasks filled in. Tests
 * that shut the clock down themselves start it again, since what follows needs a running clock.
 * The real-clock test has no fixture and does its own start and shutdown.
 */
#include "kernel/delete_safe.h"
#include "kernel_fixture.h"

#include <atomic>
#include <functional>
#include <string>

namespace {

using KernelClock = kerneltest::ManualClock;
using kerneltest::spawn;

// In nanoseconds. Passed with 1024 as a source's period it makes the fraction 1000000000/1024 =
// 976562.5 ns, which a whole number of nanoseconds could not hold.
constexpr std::uint64_t kSecond = 1000000000ULL;

// The cast is unchecked: arg must be the std::atomic<int> given at registration, and it must
// outlive the source.
void countFiring(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

TEST_F(KernelClock, NothingMovesUntilAdvanced) {
    EXPECT_EQ(kernel::ClockMode::Manual, kernel::clockMode());
    EXPECT_EQ(0U, kernel::clockNowNs());
    EXPECT_EQ(0U, ticksSinceStart());
    // Far less than one system tick, so this also shows that the clock is not rounded to ticks.
    ASSERT_TRUE(kernel::clockAdvance(123));
    EXPECT_EQ(123U, kernel::clockNowNs());
}

// One advance wakes A, which wakes B, which wakes C: all of it happens before the advance returns.
TEST_F(KernelClock, AdvanceReturnsOnlyAfterAChainOfWakeUpsHasRun) {
    SEM_ID toB = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID toC = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> cDone{false};
    spawn("A", [&] {
        // Only A waits for time; B and C wait for semaphores, so a single tick has to carry the
        // whole chain.
        taskDelay(1);
        semGive(toB);
    });
    spawn("B", [&] {
        semTake(toB, WAIT_FOREVER);
        semGive(toC);
    });
    spawn("C", [&] {
        semTake(toC, WAIT_FOREVER);
        cDone = true;
    });
    // Lets all three tasks reach their waits first. Otherwise A might begin its delay after the
    // advance and count its tick from there.
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_FALSE(cDone);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_TRUE(cDone);
}

TEST_F(KernelClock, A1024HzSourceFiresExactly1024TimesASecond) {
    std::atomic<int> firings{0};
    const kernel::SourceId id = kernel::sourceAddPeriodic("tick", kSecond, 1024, countFiring, &firings);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(kernel::clockAdvance(kSecond));
    EXPECT_EQ(1024, firings.load());
    // One second is 60 system ticks at the default rate.
    EXPECT_EQ(60U, ticksSinceStart());

    // Each step of 1/1024 s must hold exactly one firing, although neither the step nor the period
    // is a whole number of nanoseconds.
    for (int i = 1; i <= 1024; ++i) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(1));
        ASSERT_EQ(1024 + i, firings.load());
    }
    // The half nanosecond of each step is carried over: dropping it would leave the clock 1024 *
    // 0.5 = 512 ns short here.
    EXPECT_EQ(2 * kSecond, kernel::clockNowNs());

    kernel::sourceRemove(id);
    ASSERT_TRUE(kernel::clockAdvance(kSecond));
    EXPECT_EQ(2048, firings.load());
}

TEST_F(KernelClock, OneShotFiresOnceAtItsTime) {
    std::atomic<int> firings{0};
    // Moves the clock off zero, so that the delay is seen to count from the registration: the
    // source is due at 5001000, not at 5000000.
    ASSERT_TRUE(kernel::clockAdvance(1000));
    ASSERT_GT(kernel::sourceAddOneShot("once", 5000000, countFiring, &firings), 0);
    // Ends at 5000999, one nanosecond before the source is due.
    ASSERT_TRUE(kernel::clockAdvance(4999999));
    EXPECT_EQ(0, firings.load());
    ASSERT_TRUE(kernel::clockAdvance(1));
    EXPECT_EQ(1, firings.load());
    ASSERT_TRUE(kernel::clockAdvance(kSecond));
    EXPECT_EQ(1, firings.load());

    const kernel::SourceId removed = kernel::sourceAddOneShot("removed", 10, countFiring, &firings);
    kernel::sourceRemove(removed);
    ASSERT_TRUE(kernel::clockAdvance(kSecond));
    EXPECT_EQ(1, firings.load());
}

// A period is the second argument divided by the third, so zero is refused in either place, as is
// a missing routine. Accepted sources get an id above 0.
TEST_F(KernelClock, BadSourcePeriodsAreRefused) {
    std::atomic<int> firings{0};
    EXPECT_EQ(-1, kernel::sourceAddPeriodic("zero", 0, 1, countFiring, &firings));
    EXPECT_EQ(-1, kernel::sourceAddPeriodic("no den", 1000, 0, countFiring, &firings));
    EXPECT_EQ(-1, kernel::sourceAddPeriodic("no routine", 1000, 1, nullptr, nullptr));
}

struct WatchdogRecord {
    std::atomic<int> firings{0};
    std::atomic<std::uint32_t> tick{0};
    std::atomic<bool> atInterruptLevel{false};
};

void recordWatchdog(std::intptr_t arg) {
    auto* record = reinterpret_cast<WatchdogRecord*>(arg);
    // Stored relative to the first tick, because the tick count need not start at 0.
    record->tick = tickGet() - kernel::clockFirstTick();
    record->atInterruptLevel = intContext();
    // Counted last, so a reader that sees the new count also finds the tick and the level of that
    // firing.
    ++record->firings;
}

TEST_F(KernelClock, WatchdogFiresAtItsTickAtInterruptLevel) {
    WatchdogRecord record;
    WDOG_ID wd = wdCreate();
    ASSERT_EQ(OK, wdStart(wd, 5, recordWatchdog, reinterpret_cast<std::intptr_t>(&record)));
    advanceTicks(4);
    EXPECT_EQ(0, record.firings.load());
    advanceTicks(1);
    EXPECT_EQ(1, record.firings.load());
    EXPECT_EQ(5U, record.tick.load());
    EXPECT_TRUE(record.atInterruptLevel);
    advanceTicks(20);
    EXPECT_EQ(1, record.firings.load());
    EXPECT_EQ(OK, wdDelete(wd));
    // The null record would crash recordWatchdog if this start were accepted and fired; the
    // deleted id has to be refused.
    EXPECT_EQ(ERROR, wdStart(wd, 1, recordWatchdog, 0));
}

TEST_F(KernelClock, WatchdogCancelAndRestart) {
    WatchdogRecord record;
    WDOG_ID wd = wdCreate();
    wdStart(wd, 5, recordWatchdog, reinterpret_cast<std::intptr_t>(&record));
    advanceTicks(3);
    ASSERT_EQ(OK, wdCancel(wd));
    advanceTicks(10);
    EXPECT_EQ(0, record.firings.load());

    wdStart(wd, 5, recordWatchdog, reinterpret_cast<std::intptr_t>(&record));
    advanceTicks(3);
    wdStart(wd, 5, recordWatchdog, reinterpret_cast<std::intptr_t>(&record));  // replaces the pending start
    // Passes tick 18, where the start made at tick 13 would have fired, and stops at 20.
    advanceTicks(4);
    EXPECT_EQ(0, record.firings.load());
    advanceTicks(1);
    EXPECT_EQ(1, record.firings.load());
    // 3 + 10 + 3 ticks had passed at the last start, and 5 more make 21.
    EXPECT_EQ(21U, record.tick.load());
    advanceTicks(10);
    EXPECT_EQ(1, record.firings.load());
}

// The semaphore's id travels as the watchdog's integer argument. Giving does not wait, so a
// routine at interrupt level may do it.
void giveFromInterrupt(std::intptr_t arg) { semGive(reinterpret_cast<SEM_ID>(arg)); }

TEST_F(KernelClock, TaskWokenByAWatchdogRunsWithinTheSameAdvance) {
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<std::uint32_t> wokeAt{0};
    spawn("woken", [&] {
        semTake(sem, WAIT_FOREVER);
        wokeAt = ticksSinceStart();
    });
    WDOG_ID wd = wdCreate();
    wdStart(wd, 2, giveFromInterrupt, reinterpret_cast<std::intptr_t>(sem));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10));
    // The advance covers ten ticks, yet the task reads 2: the clock stops at the watchdog's tick
    // and lets the woken task run before it moves on.
    EXPECT_EQ(2U, wokeAt.load());
}

TEST_F(KernelClock, SettleGuardNamesATaskThatNeverBlocks) {
    kernel::clockSetSettleGuard(200);
    std::atomic<bool> stop{false};
    spawn("spinner", [&] {
        // Spins without a kernel call, so settling can never find this task blocked.
        while (!stop) {
        }
        taskDelay(1);
    });
    ::testing::internal::CaptureStderr();
    const bool settled = kernel::clockSettle();
    const std::string report = ::testing::internal::GetCapturedStderr();
    kernel::clockSetSettleGuard(5000);
    // Expectations rather than assertions: returning here would destroy `stop` while the spinner
    // still reads it.
    EXPECT_FALSE(settled);
    EXPECT_NE(std::string::npos, report.find("spinner"));
    // Must come before the last settle: the spinner then leaves its loop and blocks in taskDelay,
    // which lets the settle succeed.
    stop = true;
    EXPECT_TRUE(kernel::clockSettle());
}

TEST_F(KernelClock, ShutdownEndsTasksAndResetsTheClock) {
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const TASK_ID id = spawn("forever", [never] { semTake(never, WAIT_FOREVER); });
    const TASK_ID sleeper = spawn("sleeper", [] {
        for (;;) taskDelay(60);
    });
    std::atomic<int> firings{0};
    kernel::sourceAddPeriodic("tick", kSecond, 1024, countFiring, &firings);
    // Differs from the default of 60, so the reset after the restart shows.
    sysClkRateSet(100);
    ASSERT_TRUE(kernel::clockAdvance(kSecond));

    kernel::clockShutdown();
    EXPECT_TRUE(taskIsGone(id));
    EXPECT_TRUE(taskIsGone(sleeper));
    EXPECT_EQ(ERROR, semGive(never));

    kernel::clockStart(kernel::ClockMode::Manual);
    EXPECT_EQ(0U, kernel::clockNowNs());
    EXPECT_EQ(60, sysClkRateGet());
    const int before = firings.load();
    ASSERT_TRUE(kernel::clockAdvance(kSecond));
    // An unchanged count proves that the periodic source did not survive the shutdown.
    EXPECT_EQ(before, firings.load());
}

// An owner whose destructor waits, delete-safe (in a section, holding a delete-safe mutex), for what
// never comes.
struct WaitsWhenDestroyed {
    // The owner is built as {safeMutex, never}. Both fields have the same type, so swapping them
    // would compile and change which semaphore is held.
    SEM_ID safeMutex;
    SEM_ID never;
    ~WaitsWhenDestroyed() {
        DeleteSafeSection safe;
        semTake(safeMutex, WAIT_FOREVER);
        semTake(never, WAIT_FOREVER);
    }
};

// A task that waits, delete-safe, for what never comes (a halted board's power-fail task keeps the
// memories' semaphore for good while the engine waits for it holding the parameter database) is
// still ended by the stop's shutdown, not left behind; in a destructor too, where an unwind would
// end the process, also once the shutdown deletes the mutex it holds.
TEST_F(KernelClock, ShutdownEndsATaskWaitingWhileDeleteSafe) {
    struct Case {
        const char* name;
        std::function<void(SEM_ID, SEM_ID)> waitForGood;
    };
    const Case cases[] = {{"a delete-safe mutex held",
                           [](SEM_ID safeMutex, SEM_ID never) {
                               semTake(safeMutex, WAIT_FOREVER);
                               semTake(never, WAIT_FOREVER);
                           }},
                          {"taskSafe",
                           [](SEM_ID, SEM_ID never) {
                               taskSafe();
                               // The time-out cannot end this wait, as nothing advances the clock
                               // before the shutdown.
                               semTake(never, 600);
                           }},
                          {"a destructor", [](SEM_ID safeMutex, SEM_ID never) {
                               WaitsWhenDestroyed owner{safeMutex, never};
                           }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, because the shutdown at the end of a case takes the kernel's
        // semaphores with it.
        SEM_ID safeMutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
        SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        const TASK_ID id = spawn("held", [&c, safeMutex, never] { c.waitForGood(safeMutex, never); });
        ::testing::internal::CaptureStderr();
        kernel::clockShutdown();
        const std::string report = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(taskIsGone(id));
        EXPECT_EQ(std::string::npos, report.find("left behind")) << report;
        kernel::clockStart(kernel::ClockMode::Manual);
    }
}

// The calendar counts whole seconds of system ticks from its last set and starts again at 0.
TEST_F(KernelClock, CalendarCountsOnFromItsLastSetAndStartsAtZero) {
    EXPECT_EQ(0U, kernel::realtimeGet());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(30));
    kernel::realtimeSet(1080909296U);
    struct Step {
        std::uint64_t ticks;
        std::uint32_t expected;
    };
    for (const Step& step : {Step{59, 1080909296U}, Step{1, 1080909297U}, Step{120, 1080909299U}}) {
        // With 60 ticks a second the steps reach 59, 60 and 180 ticks after the set: 0, 1 and 3
        // whole seconds. The 30 ticks before the set must not count, or the first step would
        // already show a second.
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(step.ticks));
        EXPECT_EQ(step.expected, kernel::realtimeGet());
    }
    // The largest 32-bit value: one more second wraps it to 0.
    kernel::realtimeSet(0xFFFFFFFFU);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(60));
    EXPECT_EQ(0U, kernel::realtimeGet());
    kernel::realtimeSet(7);
    kernel::clockShutdown();
    kernel::clockStart(kernel::ClockMode::Manual);
    EXPECT_EQ(0U, kernel::realtimeGet());
}

// Real time: only checks that the clock moves and a source fires; no timing is asserted.
TEST(KernelRealClock, SourceFiresAndTimeMovesOn) {
    kernel::clockStart(kernel::ClockMode::Real);
    EXPECT_EQ(kernel::ClockMode::Real, kernel::clockMode());
    SEM_ID fired = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    kernel::sourceAddPeriodic(
        "tick", kSecond, 1024, [](void* arg) { semGive(static_cast<SEM_ID>(arg)); }, fired);
    const std::uint64_t before = kernel::clockNowNs();
    // Up to 1800 ticks, 30 s at the default rate, so a silent source fails the test instead of
    // hanging it. The second take needs another firing, as the first emptied the semaphore.
    EXPECT_EQ(OK, semTake(fired, 60 * 30));
    EXPECT_EQ(OK, semTake(fired, 60 * 30));
    EXPECT_GT(kernel::clockNowNs(), before);
    EXPECT_FALSE(kernel::clockAdvance(1));  // only the manual clock is advanced by hand
    kernel::clockShutdown();
}

}  // namespace
