// Task wrappers on the manual kernel clock: recorded settings, completion, spawn failures and
// stopping a running body by destroying its wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "tasks/os_task.h"
#include "testsupport/outside_gate.h"

namespace {

// Each test gets a freshly started kernel clock in manual mode, so ticks pass only where the test
// advances them.
class OSTaskTest : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }

    // Searches a snapshot of at most 64 tasks. A missing id is recorded as a failure without
    // ending the test, and the caller then compares against an empty TaskInfo.
    static TaskInfo infoOf(TASK_ID id) {
        TaskInfo all[64];
        int n = taskListGet(all, 64);
        for (int i = 0; i < n; ++i) {
            if (all[i].id == id) return all[i];
        }
        ADD_FAILURE() << "no live task " << id;
        return TaskInfo{};
    }
};

// Returns at once.
class ReturningBody : public OSRunnableTask {
public:
    void runTask() override { ran = true; }
    // Atomic because the spawned task writes it while the test reads it; the same holds for the
    // flags and counters of the other bodies.
    std::atomic<bool> ran{false};
};

// Loops until asked to stop, a tick at a time.
class PollingBody : public OSRunnableTask {
public:
    void runTask() override {
        while (!stopRequested()) {
            ++loops;
            // The wait gives up the processor on each pass, and it bounds how long a stop request
            // can go unnoticed to about one tick.
            taskDelay(1);
        }
        returned = true;
    }
    std::atomic<int> loops{0};
    std::atomic<bool> returned{false};
};

// Never looks at its stop flag: waits for ever on a semaphore.
class BlockedBody : public OSRunnableTask {
public:
    // Created empty and given by nobody, so the take in runTask can't succeed. The body doesn't
    // delete it; the test using it does.
    BlockedBody() : sem(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {}
    void runTask() override { semTake(sem, WAIT_FOREVER); }
    SEM_ID sem;
};

TEST_F(OSTaskTest, SpawnsWithDefaultPriorityAndTheFloatingPointOption) {
    struct {
        u16 priority;
        u32 options;
        int expectedPriority;
        int expectedOptions;
    } const cases[] = {
        {0, 0, 101, VX_FP_TASK},
        {112, 0, 112, VX_FP_TASK},
        {1, 0x4, 1, VX_FP_TASK | 0x4},
        {50, VX_FP_TASK, 50, VX_FP_TASK},
    };
    for (const auto& c : cases) {
        // Declared before the wrapper so that it is destroyed after it: the body is still looping
        // at the end of each round, and the wrapper's destructor has to end that task while the
        // body exists.
        PollingBody body;
        OSTask task("tSet", c.priority, c.options, 4000, &body);
        EXPECT_EQ(task.get_taskid(), 0) << "not spawned before start";
        task.start();
        ASSERT_TRUE(kernel::clockSettle());
        TaskInfo info = infoOf(task.get_taskid());
        EXPECT_EQ(info.priority, c.expectedPriority);
        EXPECT_EQ(info.options, c.expectedOptions);
        EXPECT_EQ(info.stackSize, 4000);
    }
}

TEST_F(OSTaskTest, NameOfTwentyThreeCharactersIsKeptWholeAndLongerCut) {
    const std::string exact = "abcdefghijklmnopqrstuvw";
    ASSERT_EQ(exact.size(), 23u);
    ReturningBody body;
    OSTask whole(exact.c_str(), 0, 0, 4000, &body);
    EXPECT_EQ(std::string(whole.name()), exact);
    // The 26-character string is a temporary that dies with this statement, so the name read on
    // the next line has to be the wrapper's own copy, cut to 23 characters.
    OSTask cut((exact + "xyz").c_str(), 0, 0, 4000, &body);
    EXPECT_EQ(std::string(cut.name()), exact);
    whole.start();
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(std::string(taskName(whole.get_taskid())), exact);
}

TEST_F(OSTaskTest, CompletedAfterTheBodyReturnsAndTheTaskStaysAlive) {
    ReturningBody body;
    OSTask task("tDone", 0, 0, 4000, &body);
    EXPECT_EQ(task.completed(), 0);
    task.start();
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_TRUE(body.ran.load());
    EXPECT_EQ(task.completed(), 1);
    // Completion only sets the flag; the task itself has to outlast these ticks, so its id stays
    // usable until the wrapper is destroyed.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(180));
    EXPECT_FALSE(taskIsGone(task.get_taskid())) << "sleeps instead of exiting";
}

TEST_F(OSTaskTest, SpawnFailurePrintsItsReason) {
    struct {
        int error;
        const char* reason;
    } const cases[] = {
        {S_memLib_NOT_ENOUGH_MEMORY, "out of memory"},
        {S_objLib_OBJ_ID_ERROR, "out of memory"},
        {0x580001, "out of memory"},
        {S_taskLib_ILLEGAL_PRIORITY, "invalid priority"},
        {0x110003, "invalid priority"},
        {S_taskLib_ILLEGAL_OPTIONS, "illegal options"},
        {S_taskLib_ILLEGAL_STACK_INFO, "illegal stack information"},
        {0x123456, "unknown error"},
    };
    for (const auto& c : cases) {
        ReturningBody body;
        OSTask task("tFail", 0, 0, 4000, &body);
        // Has to come before start, which is where the spawn is attempted; each round injects its
        // own error.
        kernel::injectSpawnFailure(c.error);
        testing::internal::CaptureStdout();
        task.start();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string("OSTask : Failed to create task tFail (") + c.reason + ")\n");
        // A failed spawn leaves ERROR as the id, which tells it apart from the 0 of a wrapper not
        // yet started.
        EXPECT_EQ(task.get_taskid(), ERROR);
        ASSERT_TRUE(kernel::clockSettle());
        EXPECT_FALSE(body.ran.load());
        // The flag stays 0 after a failed spawn too, so on its own it can't tell a task that never
        // ran from one still running.
        EXPECT_EQ(task.completed(), 0);
    }
}

TEST_F(OSTaskTest, DestroyingTheWrapperStopsARunningBodyAndEndsItsTask) {
    PollingBody body;
    auto task = std::make_unique<OSTask>("tPoll", 0, 0, 4000, &body);
    task->start();
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(3));
    // The body counts before it waits, so its first pass needs no tick and three ticks give at
    // least three passes.
    EXPECT_GE(body.loops.load(), 3);
    // The id is taken now because the wrapper that knows it is about to be destroyed.
    TASK_ID id = task->get_taskid();
    task.reset();
    EXPECT_TRUE(body.stopRequested());
    // Checked with no settling or clock advance in between: the destructor must not return before
    // the task is gone, or the body could be freed under a running task.
    EXPECT_TRUE(taskIsGone(id));
}

TEST_F(OSTaskTest, DestroyingTheWrapperEndsABodyThatIgnoresItsStopFlag) {
    BlockedBody body;
    auto task = std::make_unique<OSTask>("tBlock", 0, 0, 4000, &body);
    task->start();
    ASSERT_TRUE(kernel::clockSettle());
    TASK_ID id = task->get_taskid();
    EXPECT_FALSE(taskIsGone(id));
    task.reset();
    EXPECT_TRUE(taskIsGone(id));
    // Only after the task is gone: deleting the semaphore earlier would release the pending take,
    // and the body would return by itself instead of being ended by the destructor.
    semDelete(body.sem);
}

TEST_F(OSTaskTest, DestroyingTheWrapperOfACompletedBodyOnlyEndsTheTask) {
    ReturningBody body;
    auto task = std::make_unique<OSTask>("tComp", 0, 0, 4000, &body);
    task->start();
    ASSERT_TRUE(kernel::clockSettle());
    TASK_ID id = task->get_taskid();
    task.reset();
    // The destructor raises the stop flag only for a body that is still running; this one had
    // already returned.
    EXPECT_FALSE(body.stopRequested());
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_TRUE(taskIsGone(id));
}

// Destroys another task's wrapper from inside a kernel task; with busyFirst, only once let out of
// work of its own outside the kernel.
class ReapingBody : public OSRunnableTask {
public:
    // Takes the address of the test's own pointer, so the reset in runTask empties that pointer
    // and the test must not use the wrapper afterwards.
    explicit ReapingBody(std::unique_ptr<OSTask>* victim, bool busyFirst = false)
        : victim_(victim), busyFirst_(busyFirst) {}
    void runTask() override {
        if (busyFirst_) busy.waitInside();
        victim_->reset();
        reaped = true;
        // The first blocking call after the reaping, where a task deleted in the meantime has to
        // end; passedNextWait shows whether it got beyond it.
        taskDelay(1);
        passedNextWait = true;
    }
    testsupport::OutsideGate busy;
    std::atomic<bool> reaped{false};
    std::atomic<bool> passedNextWait{false};

private:
    std::unique_ptr<OSTask>* victim_;
    bool busyFirst_;
};

TEST_F(OSTaskTest, AKernelTaskReapsACompletedWrapperWithoutWaitingForTime) {
    ReturningBody body;
    auto finished = std::make_unique<OSTask>("tDone", 0, 0, 4000, &body);
    finished->start();
    ASSERT_TRUE(kernel::clockSettle());
    const TASK_ID id = finished->get_taskid();
    ReapingBody reaper(&finished);
    OSTask task("tReap", 0, 0, 4000, &reaper);
    task.start();
    // Manual time stands still, as it does while a test waits on a socket.
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_TRUE(reaper.reaped.load());
    EXPECT_TRUE(taskIsGone(id));
}

// Stopping the instrument deletes every task at once: an owner deleted just before it destroys a
// running task's wrapper still waits for that task to be gone, and ends at its next blocking call.
TEST_F(OSTaskTest, AnOwnerDeletedWhileItDestroysARunningTasksWrapperFinishesThatFirst) {
    PollingBody body;
    auto victim = std::make_unique<OSTask>("tPoll", 0, 0, 4000, &body);
    victim->start();
    ReapingBody reaper(&victim, true);
    OSTask owner("tOwner", 0, 0, 4000, &reaper);
    owner.start();
    ASSERT_TRUE(kernel::clockSettle());
    const TASK_ID victimId = victim->get_taskid();
    // The owner is held at its gate here, so the delete is accepted while its body still has the
    // reset ahead of it. Opening the gate first would let the reaping run before the delete and
    // miss the case.
    ASSERT_EQ(OK, taskDelete(owner.get_taskid()));
    reaper.busy.open();
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(3));
    EXPECT_TRUE(reaper.reaped.load());
    EXPECT_TRUE(taskIsGone(victimId));
    EXPECT_TRUE(taskIsGone(owner.get_taskid()));
    // Reaped but never past the delay: the pending delete waited for the wrapper's destructor and
    // then took effect at the next wait.
    EXPECT_FALSE(reaper.passedNextWait.load());
}

TEST_F(OSTaskTest, StartIsOnceOnly) {
    PollingBody body;
    OSTask task("tOnce", 0, 0, 4000, &body);
    task.start();
    TASK_ID first = task.get_taskid();
    // A second start must leave the first task in place; a second spawn would replace the stored
    // id, and the destructor could then no longer end the first task.
    task.start();
    EXPECT_EQ(task.get_taskid(), first);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(taskNameToId("tOnce"), first);
}

}  // namespace
