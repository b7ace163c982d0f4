// The real clock's time-outs wake their own threads, which then run the interrupt work due by then
// in the idle executor's place. Whichever thread runs a routine, it runs at interrupt level, one at a
// time, never while a task holds the interrupt lock; and every time-out ends, also one whose deadline
// another waiter had and gave up. Nothing here asserts timing.
#include "kernel_fixture.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using kerneltest::spawn;

class RealClockStandIn : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Real); }
    void TearDown() override { kernel::clockShutdown(); }

    static bool endsEventually(const std::atomic<bool>& done) {
        for (int waited = 0; waited < 30000 && !done; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done;
    }
};

struct RoutineLog {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> notAtInterruptLevel{0};
    std::atomic<int> runs{0};
    std::atomic<int> onATasksThread{0};
    std::atomic<int> whileLockHeld{0};
    std::atomic<bool> lockHeld{false};
    SEM_ID tick = nullptr;  // given every 64th run
};

void routine(void* arg) {
    auto* log = static_cast<RoutineLog*>(arg);
    if (log->inside.fetch_add(1) != 0) log->overlaps.fetch_add(1);
    if (!intContext()) log->notAtInterruptLevel.fetch_add(1);
    if (log->lockHeld) log->whileLockHeld.fetch_add(1);
    char thread[16] = {};
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    if (std::strcmp(thread, "executor") != 0) log->onATasksThread.fetch_add(1);
    if (log->runs.fetch_add(1) % 64 == 0) semGive(log->tick);
    errnoSet(0x1234);
    log->inside.fetch_sub(1);
}

// Two 1024 Hz sources beside tasks that wait a tick or two, one that waits on a semaphore the
// routines give, and one that holds the interrupt lock now and then.
TEST_F(RealClockStandIn, RoutinesRunAtInterruptLevelOneAtATimeAndNeverUnderATasksInterruptLock) {
    RoutineLog log;
    log.tick = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const kernel::SourceId a = kernel::sourceAddPeriodic("a", 1000000000u, 1024u, routine, &log);
    const kernel::SourceId b = kernel::sourceAddPeriodic("b", 1000000000u, 1024u, routine, &log);
    constexpr int kRounds = 60;
    std::atomic<int> ended{0};
    std::atomic<int> given{0};
    std::atomic<int> errnoChanged{0};
    for (const int ticks : {1, 1, 2}) {
        spawn("delay", [&, ticks] {
            for (int i = 0; i < kRounds / ticks; ++i) {
                // Whatever routines its time-out ran, a task's error number stays its own.
                errnoSet(7);
                taskDelay(ticks);
                if (errnoGet() != 7) errnoChanged.fetch_add(1);
            }
            ended.fetch_add(1);
        });
    }
    spawn("taker", [&] {
        for (int i = 0; i < kRounds; ++i) {
            if (semTake(log.tick, 1) == OK) given.fetch_add(1);
        }
        ended.fetch_add(1);
    });
    spawn("locker", [&] {
        for (int i = 0; i < kRounds / 4; ++i) {
            const int key = intLock();
            log.lockHeld = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
            while (std::chrono::steady_clock::now() < until) {
            }
            log.lockHeld = false;
            intUnlock(key);
            taskDelay(3);
        }
        ended.fetch_add(1);
    });
    for (int waited = 0; waited < 30000 && ended < 5; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ended, 5);
    kernel::sourceRemove(a);
    kernel::sourceRemove(b);
    EXPECT_GT(log.runs, 0);
    EXPECT_EQ(log.overlaps, 0);
    EXPECT_EQ(log.notAtInterruptLevel, 0);
    EXPECT_EQ(log.whileLockHeld, 0);
    EXPECT_EQ(errnoChanged, 0);
    EXPECT_GT(given, 0);
    // The tasks' own time-outs ran some of the routines: the executor did not wake for them.
    EXPECT_GT(log.onATasksThread, 0);
    semDelete(log.tick);
}

// Two waits end at one tick: the second sleeps a little past it, woken by the first's thread. When
// the first is given its semaphore early, the second still times out, on its own.
TEST_F(RealClockStandIn, AWaitSharingItsDeadlineTimesOutWhenTheOtherWaiterIsGivenEarly) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        SEM_ID first = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID second = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        std::atomic<std::uint32_t> armedAt[2] = {0, 0};
        std::atomic<int> armed{0};
        std::atomic<int> result[2] = {-2, -2};
        std::atomic<std::uint32_t> endedAt{0};
        std::atomic<bool> done{false};
        constexpr int kTicks = 6;
        // The test's own thread is no task: it arms nothing the two could share.
        spawn("first", [&] {
            armedAt[0] = tickGet();
            armed.fetch_add(1);
            result[0] = semTake(first, kTicks);
        });
        spawn("second", [&] {
            armedAt[1] = tickGet();
            armed.fetch_add(1);
            result[1] = semTake(second, kTicks);
            endedAt = tickGet();
            done = true;
        });
        while (armed < 2) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        semGive(first);
        ASSERT_TRUE(endsEventually(done));
        EXPECT_EQ(result[0], OK);
        EXPECT_EQ(result[1], ERROR);
        EXPECT_GE(endedAt - armedAt[1], static_cast<std::uint32_t>(kTicks));
        semDelete(first);
        semDelete(second);
        if (armedAt[0] == armedAt[1]) return;  // they shared the deadline
    }
    ADD_FAILURE() << "the two waits never armed in one tick";
}

}  // namespace
