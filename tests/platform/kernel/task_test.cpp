#include "kernel_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using KernelTask = kerneltest::ManualClock;
using kerneltest::spawn;

struct SetOnDestroy {
    std::atomic<bool>& flag;
    ~SetOnDestroy() { flag = true; }
};

TEST_F(KernelTask, LiveTasksAreListedAndFoundByName) {
    SEM_ID park = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const TASK_ID alpha = spawn(
        "alpha", [park] { semTake(park, WAIT_FOREVER); }, 50);
    const TASK_ID beta = spawn(
        "beta", [park] { semTake(park, WAIT_FOREVER); }, 120);
    const std::string longName(40, 'n');
    const TASK_ID longer = spawn(longName, [park] { semTake(park, WAIT_FOREVER); });
    settle();

    TaskInfo list[8];
    ASSERT_EQ(3, taskListGet(list, 8));
    EXPECT_EQ(alpha, list[0].id);
    EXPECT_STREQ("alpha", list[0].name);
    EXPECT_EQ(50, list[0].priority);
    EXPECT_EQ(beta, list[1].id);
    EXPECT_EQ(120, list[1].priority);
    EXPECT_EQ(std::string(31, 'n'), list[2].name);
    EXPECT_EQ(1, taskListGet(list, 1));

    EXPECT_EQ(beta, taskNameToId("beta"));
    EXPECT_EQ(longer, taskNameToId(std::string(31, 'n').c_str()));
    EXPECT_EQ(ERROR, taskNameToId("gamma"));
    EXPECT_STREQ("alpha", taskName(alpha));

    int priority = 0;
    EXPECT_EQ(OK, taskPrioritySet(beta, 7));
    EXPECT_EQ(OK, taskPriorityGet(beta, &priority));
    EXPECT_EQ(7, priority);
    EXPECT_EQ(ERROR, taskPrioritySet(beta, 256));
    EXPECT_EQ(S_taskLib_ILLEGAL_PRIORITY, errnoGet());

    semFlush(park);
    settle();
    EXPECT_EQ(0, taskListGet(list, 8));
    EXPECT_TRUE(taskIsGone(alpha));
    EXPECT_EQ(nullptr, taskName(alpha));
    EXPECT_EQ(ERROR, taskPrioritySet(alpha, 10));
}

TEST_F(KernelTask, TaskSeesItsOwnIdNameAndErrno) {
    std::atomic<TASK_ID> seenId{0};
    std::string seenName;
    std::atomic<int> seenErrno{0};
    errnoSet(11);
    const TASK_ID id = spawn("self", [&] {
        seenId = taskIdSelf();
        seenName = taskName(0);
        errnoSet(22);
        seenErrno = errnoGet();
    });
    settle();
    EXPECT_EQ(id, seenId.load());
    EXPECT_EQ("self", seenName);
    EXPECT_EQ(22, seenErrno.load());
    EXPECT_EQ(11, errnoGet());
    EXPECT_EQ(0, taskIdSelf());
}

TEST_F(KernelTask, SpawnFailsOnInjectionAndOnBadArguments) {
    kernel::injectSpawnFailure(S_memLib_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(ERROR, spawn("first", [] {}));
    EXPECT_EQ(S_memLib_NOT_ENOUGH_MEMORY, errnoGet());
    EXPECT_NE(ERROR, spawn("second", [] {}));  // the injection is used up

    kernel::injectSpawnFailure(S_taskLib_ILLEGAL_OPTIONS);
    kernel::injectSpawnFailure(0);
    EXPECT_NE(ERROR, spawn("cleared", [] {}));

    EXPECT_EQ(ERROR, spawn(
                         "bad priority", [] {}, 300));
    EXPECT_EQ(S_taskLib_ILLEGAL_PRIORITY, errnoGet());
    EXPECT_EQ(ERROR, taskSpawn(
                         "bad stack", 100, 0, -1, [](std::intptr_t) {}, 0));
    EXPECT_EQ(S_taskLib_ILLEGAL_STACK_INFO, errnoGet());
    settle();
}

TEST_F(KernelTask, TaskDelayWaitsWholeTicks) {
    for (int delay : {1, 3, 60}) {
        SCOPED_TRACE(delay);
        const std::uint32_t start = tickGet();
        std::atomic<bool> done{false};
        std::atomic<std::uint32_t> when{0};
        spawn("sleeper", [&, delay] {
            taskDelay(delay);
            when = tickGet() - start;
            done = true;
        });
        settle();
        advanceTicks(static_cast<std::uint64_t>(delay - 1));
        EXPECT_FALSE(done);
        advanceTicks(1);
        EXPECT_TRUE(done);
        EXPECT_EQ(static_cast<std::uint32_t>(delay), when.load());
    }
}

TEST_F(KernelTask, ClockRateSetsTicksPerSecond) {
    EXPECT_EQ(60, sysClkRateGet());
    ASSERT_TRUE(kernel::clockAdvance(1000000000ULL));
    EXPECT_EQ(60U, ticksSinceStart());

    ASSERT_EQ(OK, sysClkRateSet(100));
    EXPECT_EQ(100, sysClkRateGet());
    std::atomic<bool> done{false};
    spawn("sleeper", [&] {
        taskDelay(100);
        done = true;
    });
    settle();
    ASSERT_TRUE(kernel::clockAdvance(1000000000ULL - 1));
    EXPECT_FALSE(done);
    ASSERT_TRUE(kernel::clockAdvance(1));
    EXPECT_TRUE(done);
    EXPECT_EQ(160U, ticksSinceStart());
    EXPECT_EQ(ERROR, sysClkRateSet(0));
    EXPECT_EQ(100, sysClkRateGet());
}

TEST_F(KernelTask, DeletingABlockedTaskUnwindsIt) {
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> destroyed{false}, returned{false};
    const TASK_ID id = spawn("victim", [&] {
        SetOnDestroy guard{destroyed};
        semTake(never, WAIT_FOREVER);
        returned = true;
    });
    settle();
    EXPECT_FALSE(taskIsGone(id));
    ASSERT_EQ(OK, taskDelete(id));
    settle();
    EXPECT_TRUE(taskIsGone(id));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(returned);
    EXPECT_EQ(ERROR, taskDelete(id));
}

// A delete that lands while a task is entering a wait (past the check, not yet queued) still ends
// it: stopping the instrument relies on every task ending. Real clock, so the spawn does not wait
// for the task to block first.
class KernelTaskRealClock : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Real); }
    void TearDown() override { kernel::clockShutdown(); }
};

TEST_F(KernelTaskRealClock, DeleteRacingAWaitStillEndsTheTask) {
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    for (int round = 0; round < 400; ++round) {
        std::atomic<bool> entering{false};
        const TASK_ID id = spawn("racer", [&] {
            entering = true;
            for (volatile int spin = 0; spin < round * 4; spin = spin + 1) {
            }
            semTake(never, WAIT_FOREVER);
        });
        while (!entering) std::this_thread::yield();
        ASSERT_EQ(OK, taskDelete(id));
        for (int waited = 0; waited < 5000 && !taskIsGone(id); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(taskIsGone(id)) << "round " << round;
    }
}

// What a task's thread frees as it exits (thread-local state, such as the crypto library's random
// generators) is freed before a shutdown returns: a process ending right after it loses nothing.
TEST_F(KernelTaskRealClock, AShutdownReturnsOnceEveryEndedTasksThreadHasExited) {
    static std::atomic<int> exited{0};
    struct SlowThreadState {
        ~SlowThreadState() {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ++exited;
        }
    };
    exited = 0;
    SEM_ID park = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    for (const char* name : {"ends", "deleted"}) {
        spawn(name, [park, name] {
            static thread_local SlowThreadState state;
            (void)state;
            if (std::string(name) == "deleted") semTake(park, WAIT_FOREVER);
        });
    }
    kernel::clockShutdown();
    EXPECT_EQ(exited, 2);
    kernel::clockStart(kernel::ClockMode::Real);
}

// The stop lets a delete-safe task that makes progress (wait after wait) finish its safe section,
// however long that takes past the grace; only one held in a single wait is ended there.
TEST_F(KernelTaskRealClock, AShutdownLetsASafeTaskThatProgressesFinishItsSection) {
    std::atomic<bool> inside{false}, finished{false};
    spawn("working", [&] {
        taskSafe();
        inside = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) taskDelay(1);
        finished = true;
        taskUnsafe();
        taskDelay(1);
    });
    while (!inside) std::this_thread::yield();
    ::testing::internal::CaptureStderr();
    kernel::clockShutdown();
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    EXPECT_EQ(std::string::npos, report.find("left behind")) << report;
    kernel::clockStart(kernel::ClockMode::Real);
}

// A task deleted while busy outside the kernel ends at its next blocking call, without waiting.
TEST_F(KernelTask, DeletedTaskEndsAtItsNextBlockingCall) {
    kerneltest::Gate gate;
    std::atomic<bool> passedDelay{false};
    const TASK_ID id = spawn("busy", [&] {
        gate.waitInside();
        taskDelay(1000);
        passedDelay = true;
    });
    settle();
    ASSERT_EQ(OK, taskDelete(id));
    EXPECT_FALSE(taskIsGone(id));
    gate.open();
    settle();
    EXPECT_TRUE(taskIsGone(id));
    EXPECT_FALSE(passedDelay);
}

TEST_F(KernelTask, DeletingOneselfEndsAtOnce) {
    std::atomic<bool> destroyed{false}, after{false};
    const TASK_ID id = spawn("quitter", [&] {
        SetOnDestroy guard{destroyed};
        taskDelete(0);
        after = true;
    });
    settle();
    EXPECT_TRUE(taskIsGone(id));
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(after);
}

// A mutex held by a task that is deleted goes to the next waiter rather than staying locked.
TEST_F(KernelTask, MutexOfADeletedTaskPassesToTheNextWaiter) {
    SEM_ID mutex = semMCreate(SEM_Q_FIFO);
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const TASK_ID holder = spawn("holder", [&] {
        semTake(mutex, WAIT_FOREVER);
        semTake(never, WAIT_FOREVER);
    });
    settle();
    std::atomic<int> got{99};
    spawn("next", [&] {
        got = semTake(mutex, WAIT_FOREVER);
        semGive(mutex);
    });
    settle();
    EXPECT_EQ(99, got.load());
    taskDelete(holder);
    settle();
    EXPECT_EQ(OK, got.load());
}

// A task that is delete-safe (a taskSafe section, or a delete-safe mutex held, once per take) is
// not ended by a delete: its waits go on, and it ends at its first blocking call once unsafe. A
// plain mutex protects nothing.
TEST_F(KernelTask, ADeleteWaitsUntilTheTaskIsNoLongerSafe) {
    SEM_ID safeMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    SEM_ID plainMutex = semMCreate(SEM_Q_PRIORITY);
    struct Case {
        const char* name;
        std::function<void()> enter;
        std::function<void()> leave;
        bool safe;
    };
    const Case cases[] = {
        {"taskSafe", [] { taskSafe(); }, [] { taskUnsafe(); }, true},
        {"nested taskSafe", [] { taskSafe(), taskSafe(); }, [] { taskUnsafe(), taskUnsafe(); }, true},
        {"delete-safe mutex", [=] { semTake(safeMutex, WAIT_FOREVER); }, [=] { semGive(safeMutex); }, true},
        {"delete-safe mutex taken twice", [=] { semTake(safeMutex, WAIT_FOREVER), semTake(safeMutex, WAIT_FOREVER); },
         [=] { semGive(safeMutex), semGive(safeMutex); }, true},
        {"plain mutex", [=] { semTake(plainMutex, WAIT_FOREVER); }, [=] { semGive(plainMutex); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        std::atomic<bool> woke{false}, leftSafety{false}, passedNextWait{false}, destroyed{false};
        const TASK_ID id = spawn("safe", [&] {
            SetOnDestroy guard{destroyed};
            c.enter();
            woke = semTake(go, WAIT_FOREVER) == OK;
            c.leave();
            leftSafety = true;
            taskDelay(1);
            passedNextWait = true;
        });
        settle();
        ASSERT_EQ(OK, taskDelete(id));
        settle();
        EXPECT_EQ(taskIsGone(id), !c.safe);
        semGive(go);
        settle();
        EXPECT_TRUE(taskIsGone(id));
        EXPECT_TRUE(destroyed);
        EXPECT_EQ(woke, c.safe);
        EXPECT_EQ(leftSafety, c.safe);
        EXPECT_FALSE(passedNextWait);
        semDelete(go);
    }
    // Nothing is left held by the tasks that ended.
    EXPECT_EQ(OK, semTake(safeMutex, NO_WAIT));
    EXPECT_EQ(OK, semTake(plainMutex, NO_WAIT));
}

// Deleting a delete-safe mutex while its owner waits ends the protection, and a delete that waited
// for it ends the task in that wait.
TEST_F(KernelTask, DeletingAHeldDeleteSafeMutexLetsAWaitingDeleteEndItsOwner) {
    SEM_ID safeMutex = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const TASK_ID id = spawn("owner", [&] {
        semTake(safeMutex, WAIT_FOREVER);
        semTake(safeMutex, WAIT_FOREVER);
        semTake(never, WAIT_FOREVER);
    });
    settle();
    ASSERT_EQ(OK, taskDelete(id));
    settle();
    EXPECT_FALSE(taskIsGone(id));
    ASSERT_EQ(OK, semDelete(safeMutex));
    settle();
    EXPECT_TRUE(taskIsGone(id));
}

// Leaving safety never throws, so a destructor may wait in a safe section while its task is deleted.
TEST_F(KernelTask, ADestructorWaitingInASafeSectionOfADeletedTaskFinishesAndTheTaskThenEnds) {
    struct WaitsWhenDestroyed {
        SEM_ID done;
        std::atomic<bool>& finished;
        ~WaitsWhenDestroyed() {
            taskSafe();
            finished = semTake(done, WAIT_FOREVER) == OK;
            taskUnsafe();
        }
    };
    kerneltest::Gate gate;
    SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> finished{false}, passedNextWait{false};
    const TASK_ID id = spawn("owner", [&] {
        {
            WaitsWhenDestroyed owned{done, finished};
            gate.waitInside();
        }
        taskDelay(1);
        passedNextWait = true;
    });
    settle();
    ASSERT_EQ(OK, taskDelete(id));
    gate.open();
    settle();
    EXPECT_FALSE(taskIsGone(id));
    semGive(done);
    settle();
    EXPECT_TRUE(taskIsGone(id));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(passedNextWait);
}

// The same for a thread that is not a kernel task and ends while holding a mutex and taskLock.
TEST_F(KernelTask, WhatAnEndedThreadHeldIsReleased) {
    SEM_ID mutex = semMCreate(SEM_Q_FIFO);
    std::thread([mutex] {
        semTake(mutex, WAIT_FOREVER);
        taskLock();
    }).join();
    std::atomic<int> took{99}, locked{99};
    spawn("after", [&] {
        took = semTake(mutex, NO_WAIT);
        locked = taskLock();
        taskUnlock();
    });
    settle();
    EXPECT_EQ(OK, took.load());
    EXPECT_EQ(OK, locked.load());
}

TEST_F(KernelTask, TaskLockExcludesOtherTasksAndIsDroppedWhileBlocked) {
    kerneltest::Gate gate;
    std::atomic<bool> secondIn{false};
    spawn("locker", [&] {
        taskLock();
        taskLock();
        gate.waitInside();
        taskUnlock();
        taskUnlock();
    });
    settle();
    spawn("second", [&] {
        taskLock();
        secondIn = true;
        taskUnlock();
    });
    settle();
    EXPECT_FALSE(secondIn);
    gate.open();
    settle();
    EXPECT_TRUE(secondIn);

    // A task that pends inside taskLock lets others in until it resumes.
    SEM_ID wakeUp = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<bool> resumedWithLock{false};
    spawn("pender", [&] {
        taskLock();
        semTake(wakeUp, WAIT_FOREVER);
        resumedWithLock = taskUnlock() == OK;
    });
    settle();
    std::atomic<bool> thirdIn{false};
    spawn("third", [&] {
        taskLock();
        thirdIn = true;
        taskUnlock();
    });
    settle();
    EXPECT_TRUE(thirdIn);
    semGive(wakeUp);
    settle();
    EXPECT_TRUE(resumedWithLock);
}

}  // namespace
