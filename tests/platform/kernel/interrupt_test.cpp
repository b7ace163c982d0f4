#include "kernel_fixture.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using KernelInterrupt = kerneltest::ManualClock;
using kerneltest::spawn;

void interruptCountFiring(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

void runFunction(void* arg) { (*static_cast<std::function<void()>*>(arg))(); }

// Runs fn at interrupt level and returns once it has run.
void runAtInterruptLevel(std::function<void()> fn) {
    kernel::raiseInterrupt(runFunction, &fn);
    ASSERT_TRUE(kernel::clockSettle());
}

TEST_F(KernelInterrupt, RaisedInterruptRunsOnTheNextSettleAtInterruptLevel) {
    std::atomic<int> runs{0};
    std::atomic<bool> atInterruptLevel{false};
    std::function<void()> fn = [&] {
        atInterruptLevel = intContext();
        ++runs;
    };
    kernel::raiseInterrupt(runFunction, &fn);
    EXPECT_EQ(0, runs.load());
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(1, runs.load());
    EXPECT_TRUE(atInterruptLevel);
    EXPECT_FALSE(intContext());
}

struct RefusedCall {
    const char* name;
    std::function<int(SEM_ID binary, SEM_ID mutex, MSG_Q_ID queue)> call;
    int expected;
};

TEST_F(KernelInterrupt, BlockingCallsFromInterruptLevelAreRefused) {
    SEM_ID binary = semBCreate(SEM_Q_FIFO, SEM_FULL);
    SEM_ID mutex = semMCreate(SEM_Q_FIFO);
    MSG_Q_ID queue = msgQCreate(1, 4, MSG_Q_FIFO);
    const RefusedCall calls[] = {
        {"semTake with a time-out", [](SEM_ID b, SEM_ID, MSG_Q_ID) { return semTake(b, 5); }, ERROR},
        {"semTake forever", [](SEM_ID b, SEM_ID, MSG_Q_ID) { return semTake(b, WAIT_FOREVER); }, ERROR},
        {"mutex take", [](SEM_ID, SEM_ID m, MSG_Q_ID) { return semTake(m, NO_WAIT); }, ERROR},
        {"taskDelay", [](SEM_ID, SEM_ID, MSG_Q_ID) { return taskDelay(1); }, ERROR},
        {"taskLock", [](SEM_ID, SEM_ID, MSG_Q_ID) { return taskLock(); }, ERROR},
        {"msgQSend waiting", [](SEM_ID, SEM_ID, MSG_Q_ID q) { return msgQSend(q, "a", 1, 5, MSG_PRI_NORMAL); }, ERROR},
        {"msgQReceive waiting",
         [](SEM_ID, SEM_ID, MSG_Q_ID q) {
             char b[4];
             return msgQReceive(q, b, sizeof b, WAIT_FOREVER);
         },
         ERROR},
        // Without the refusal these would fail for another reason (not held, unknown id, no entry).
        {"taskUnlock", [](SEM_ID, SEM_ID, MSG_Q_ID) { return taskUnlock(); }, ERROR},
        {"taskDelete", [](SEM_ID, SEM_ID, MSG_Q_ID) { return taskDelete(12345); }, ERROR},
        {"taskSpawn", [](SEM_ID, SEM_ID, MSG_Q_ID) { return taskSpawn("isr", 100, 0, 4096, nullptr, 0); }, ERROR},
        {"semDelete", [](SEM_ID b, SEM_ID, MSG_Q_ID) { return semDelete(b); }, ERROR},
        {"msgQDelete", [](SEM_ID, SEM_ID, MSG_Q_ID q) { return msgQDelete(q); }, ERROR},
    };
    for (const RefusedCall& c : calls) {
        SCOPED_TRACE(c.name);
        std::atomic<int> result{99}, error{0};
        runAtInterruptLevel([&] {
            errnoSet(0);
            result = c.call(binary, mutex, queue);
            error = errnoGet();
        });
        EXPECT_EQ(c.expected, result.load());
        EXPECT_EQ(S_intLib_NOT_ISR_CALLABLE, error.load());
    }

    // What does not wait is allowed.
    std::atomic<int> take{99}, send{99}, receive{99}, give{99};
    runAtInterruptLevel([&] {
        take = semTake(binary, NO_WAIT);
        give = semGive(binary);
        send = msgQSend(queue, "a", 1, NO_WAIT, MSG_PRI_NORMAL);
        char b[4];
        receive = msgQReceive(queue, b, sizeof b, NO_WAIT);
    });
    EXPECT_EQ(OK, take.load());
    EXPECT_EQ(OK, give.load());
    EXPECT_EQ(OK, send.load());
    EXPECT_EQ(1, receive.load());
}

// A source that comes due while a task holds the interrupt lock runs only once the lock is released.
TEST_F(KernelInterrupt, IntLockHoldsOffInterruptRoutines) {
    std::atomic<int> firings{0};
    kerneltest::Gate gate;
    std::atomic<int> firingsInsideLock{-1};
    spawn("locker", [&] {
        const int key = intLock();
        gate.waitInside();
        firingsInsideLock = firings.load();
        intUnlock(key);
    });
    ASSERT_TRUE(kernel::clockSettle());
    kernel::sourceAddOneShot("due", 1000, interruptCountFiring, &firings);
    ASSERT_TRUE(kernel::clockAdvance(2000));
    EXPECT_EQ(0, firings.load());
    gate.open();
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(0, firingsInsideLock.load());
    EXPECT_EQ(1, firings.load());
}

TEST_F(KernelInterrupt, IntLockIsRecursiveAndSharedWithInterruptRoutines) {
    const int outer = intLock();
    const int inner = intLock();
    std::atomic<bool> ran{false};
    std::function<void()> fn = [&] { ran = true; };
    kernel::raiseInterrupt(runFunction, &fn);
    // The main thread holds the lock: the routine waits, and settling does not wait for it.
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_FALSE(ran);
    intUnlock(inner);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_FALSE(ran);
    intUnlock(outer);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_TRUE(ran);
}

struct InterruptWake {
    const char* name;
    std::function<void()> wait;  // in the task
    std::function<void()> wake;  // in the routine
};

// As on the target's one processor, a task an interrupt routine wakes goes on only once the routine
// has returned: the rest of the routine never races the task. The routine gives the task time to
// overtake it; the task must still find the routine's last write.
TEST_F(KernelInterrupt, ATaskWokenByARoutineGoesOnOnlyAfterTheRoutineReturns) {
    SEM_ID binary = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID flushed = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    MSG_Q_ID queue = msgQCreate(1, 4, MSG_Q_FIFO);
    const InterruptWake cases[] = {
        {"semGive", [&] { semTake(binary, WAIT_FOREVER); }, [&] { semGive(binary); }},
        {"semFlush", [&] { semTake(flushed, WAIT_FOREVER); }, [&] { semFlush(flushed); }},
        {"msgQSend",
         [&] {
             char b[4];
             msgQReceive(queue, b, sizeof b, WAIT_FOREVER);
         },
         [&] { msgQSend(queue, "a", 1, NO_WAIT, MSG_PRI_NORMAL); }},
    };
    for (const InterruptWake& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> stage{0}, seen{-1};
        std::atomic<bool> taskRan{false};
        spawn("woken", [&] {
            c.wait();
            seen = stage.load();
            taskRan = true;
        });
        settle();
        runAtInterruptLevel([&] {
            stage = 1;
            c.wake();
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (!taskRan && std::chrono::steady_clock::now() < end) std::this_thread::yield();
            stage = 2;
        });
        EXPECT_TRUE(taskRan);
        EXPECT_EQ(2, seen.load());
    }
}

}  // namespace
