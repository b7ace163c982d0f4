/*
 * Exercises binary, counting and mutex semaphores on the manual clock. A test typically creates a
 * semaphore the spawned tasks will block on, calls settle() so that they reach their wait, then
 * gives, flushes, deletes or advances ticks from the main thread and settles again before reading
 * the results. Tasks report through locals captured by reference, mostly atomics, so those reads
 * belong after settle(). Where makeUnavailable supplies a mutex, the main thread owns it and has
 * to be the one that gives it.
 */
#include "kernel_fixture.h"

#include <atomic>
#include <string>
#include <vector>

namespace {

using KernelSemaphore = kerneltest::ManualClock;
using kerneltest::spawn;

enum class Kind { Binary, Counting, Mutex };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Binary: return "binary";
        case Kind::Counting: return "counting";
        case Kind::Mutex: return "mutex";
    }
    // Reached only by a value outside the three enumerators, since each case returns.
    return "?";
}

// A semaphore of the kind that the calling (main) thread cannot take: empty, or owned by the caller.
SEM_ID makeUnavailable(Kind kind) {
    switch (kind) {
        case Kind::Binary: return semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        case Kind::Counting: return semCCreate(SEM_Q_FIFO, 0);
        // A mutex is created free, so the caller takes it here. From then on other tasks find it
        // held, and a give succeeds only from this thread.
        case Kind::Mutex: {
            SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
            EXPECT_EQ(OK, semTake(m, NO_WAIT));
            return m;
        }
    }
    return nullptr;
}

const Kind kAllKinds[] = {Kind::Binary, Kind::Counting, Kind::Mutex};

// Makes a semaphore of makeUnavailable takeable again (the mutex: its owner, the caller, gives it).
void makeAvailable(Kind, SEM_ID sem) { EXPECT_EQ(OK, semGive(sem)); }

struct TimeoutCase {
    const char* name;
    kerneltest::WaitCase wait;  // relieved by a give
};

// The row "given before time-out" reads: wait up to 5 ticks, give after 3, expect OK with no
// error, ended after 3 ticks. The failing rows have 0 for the give and are never relieved. A wait
// of no length reports the semaphore unavailable, not a time-out.
const TimeoutCase kTimeoutCases[] = {
    {"no wait", {NO_WAIT, 0, ERROR, S_objLib_OBJ_UNAVAILABLE, 0}},
    {"five ticks expire", {5, 0, ERROR, S_objLib_OBJ_TIMEOUT, 5}},
    {"given before time-out", {5, 3, OK, 0, 3}},
    {"forever, given", {WAIT_FOREVER, 10, OK, 0, 10}},
};

TEST_F(KernelSemaphore, SemTakeTimeoutsForEveryKind) {
    for (Kind kind : kAllKinds) {
        for (const TimeoutCase& c : kTimeoutCases) {
            SCOPED_TRACE(std::string(kindName(kind)) + ": " + c.name);
            SEM_ID sem = makeUnavailable(kind);
            TASK_ID waiter = 0;
            expectWaitEnds(
                c.wait,
                [&] {
                    const int r = semTake(sem, c.wait.timeout);
                    // Saved before the give below and put back after it, so the error this task
                    // ends with is the one semTake left.
                    const int error = errnoGet();
                    // A successful taker owns the mutex, so it gives it back before the task ends.
                    if (r == OK && kind == Kind::Mutex) semGive(sem);
                    errnoSet(error);
                    return r;
                },
                [&] { ASSERT_EQ(OK, semGive(sem)); }, &waiter);
            EXPECT_TRUE(taskIsGone(waiter));
            // In the rows without a give the main thread still owns the mutex here; deleting it
            // must succeed all the same.
            EXPECT_EQ(OK, semDelete(sem));
        }
    }
}

// Waiters queue in the order they arrive; each records itself once it has the semaphore.
TEST_F(KernelSemaphore, WaitersAreServedInArrivalOrder) {
    for (Kind kind : {Kind::Binary, Kind::Mutex}) {
        SCOPED_TRACE(kindName(kind));
        SEM_ID sem = makeUnavailable(kind);
        std::vector<std::string> order;
        for (const char* name : {"first", "second", "third"}) {
            spawn(name, [&order, sem, name] {
                semTake(sem, WAIT_FOREVER);
                // The vector needs no lock: a task appends only while it holds the semaphore, and
                // there is just one to hold.
                order.push_back(name);
                semGive(sem);
            });
            settle();  // it is queued before the next one arrives
        }
        EXPECT_TRUE(order.empty());
        // One give serves all three: each task gives after recording itself, which passes the
        // semaphore to the next in the queue.
        ASSERT_EQ(OK, semGive(sem));
        settle();
        EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), order);
        semDelete(sem);
    }
}

// A task that gives the mutex and at once takes it again queues behind the task already waiting.
TEST_F(KernelSemaphore, GiveAndRetakeDoesNotStarveAWaiter) {
    SEM_ID mutex = makeUnavailable(Kind::Mutex);
    SEM_ID park = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // The -1 tells a waiter that never got the mutex from one that saw no rounds.
    std::atomic<int> hogRounds{0}, roundsWhenWaiterGotIt{-1};
    spawn("hog", [&] {
        for (int i = 0; i < 100; ++i) {
            semTake(mutex, WAIT_FOREVER);
            ++hogRounds;
            semGive(mutex);
        }
        // Nothing gives this semaphore, so the hog stays blocked here once its rounds are done.
        semTake(park, WAIT_FOREVER);
    });
    settle();
    spawn("waiter", [&] {
        semTake(mutex, WAIT_FOREVER);
        roundsWhenWaiterGotIt = hogRounds.load();
        semGive(mutex);
    });
    settle();
    ASSERT_EQ(OK, semGive(mutex));
    settle();
    // The hog queued first and takes round 1; its give goes to the waiter, which reads 1. If the
    // hog's retake could win, the waiter would read a higher count. The other 99 rounds follow the
    // waiter's give.
    EXPECT_EQ(1, roundsWhenWaiterGotIt.load());
    EXPECT_EQ(100, hogRounds.load());
}

TEST_F(KernelSemaphore, MutexIsRecursiveForItsOwnerOnly) {
    SEM_ID mutex = semMCreate(SEM_Q_FIFO);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(OK, semTake(mutex, WAIT_FOREVER));

    // Each start value differs from the result expected later, so a task that never ran fails the
    // checks: 0 where ERROR is due, 99 where OK is due.
    std::atomic<int> giveResult{0}, giveErrno{0}, takeWhileHeld{0}, takeWhenFree{99};
    spawn("stranger", [&] {
        giveResult = semGive(mutex);
        giveErrno = errnoGet();
        takeWhileHeld = semTake(mutex, NO_WAIT);
    });
    settle();
    EXPECT_EQ(ERROR, giveResult.load());
    EXPECT_EQ(S_semLib_INVALID_OPERATION, giveErrno.load());
    EXPECT_EQ(ERROR, takeWhileHeld.load());

    // Three takes need three gives: after these two the count is still one, and other tasks are
    // refused.
    EXPECT_EQ(OK, semGive(mutex));
    EXPECT_EQ(OK, semGive(mutex));
    spawn("still held", [&] { takeWhileHeld = semTake(mutex, NO_WAIT); });
    settle();
    EXPECT_EQ(ERROR, takeWhileHeld.load());

    EXPECT_EQ(OK, semGive(mutex));
    EXPECT_EQ(ERROR, semGive(mutex));  // no longer the owner
    spawn("after release", [&] {
        takeWhenFree = semTake(mutex, NO_WAIT);
        semGive(mutex);
    });
    settle();
    EXPECT_EQ(OK, takeWhenFree.load());
}

TEST_F(KernelSemaphore, DeleteWakesWaitersWithObjectDeleted) {
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        SEM_ID sem = makeUnavailable(kind);
        std::atomic<int> results{0};
        for (int i = 0; i < 2; ++i) {
            spawn("waiter", [&, i] {
                // No ticks are advanced in this test, so the 100-tick wait cannot end by time-out;
                // both waiters must be woken by the delete.
                if (semTake(sem, i == 0 ? WAIT_FOREVER : 100) == ERROR && errnoGet() == S_objLib_OBJ_DELETED) {
                    ++results;
                }
            });
        }
        settle();
        ASSERT_EQ(OK, semDelete(sem));
        settle();
        EXPECT_EQ(2, results.load());
        EXPECT_EQ(ERROR, semGive(sem));
        EXPECT_EQ(S_objLib_OBJ_ID_ERROR, errnoGet());
    }
}

TEST_F(KernelSemaphore, FlushReleasesEveryWaiterWithoutFillingTheSemaphore) {
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        spawn("waiter", [&] {
            if (semTake(sem, WAIT_FOREVER) == OK) ++released;
        });
    }
    settle();
    ASSERT_EQ(OK, semFlush(sem));
    settle();
    EXPECT_EQ(3, released.load());
    // Had the flush also filled the semaphore, this take would succeed.
    EXPECT_EQ(ERROR, semTake(sem, NO_WAIT));

    SEM_ID mutex = semMCreate(SEM_Q_FIFO);
    EXPECT_EQ(ERROR, semFlush(mutex));
}

TEST_F(KernelSemaphore, CountingSemaphoreCountsGivesAndTakes) {
    SEM_ID sem = semCCreate(SEM_Q_FIFO, 2);
    EXPECT_EQ(OK, semTake(sem, NO_WAIT));
    EXPECT_EQ(OK, semTake(sem, NO_WAIT));
    EXPECT_EQ(ERROR, semTake(sem, NO_WAIT));
    // The count goes from 0 to 3, past the 2 it was created with: that number is a starting count,
    // not a ceiling.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(OK, semGive(sem));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(OK, semTake(sem, NO_WAIT));
    EXPECT_EQ(ERROR, semTake(sem, NO_WAIT));
}

TEST_F(KernelSemaphore, BadCreationArgumentsAndHandlesAreRefused) {
    EXPECT_EQ(nullptr, semBCreate(SEM_DELETE_SAFE, SEM_EMPTY));
    EXPECT_EQ(S_semLib_INVALID_OPTION, errnoGet());
    EXPECT_EQ(nullptr, semBCreate(SEM_Q_FIFO, static_cast<SEM_B_STATE>(2)));
    EXPECT_EQ(nullptr, semCCreate(SEM_Q_FIFO, -1));
    EXPECT_EQ(nullptr, semMCreate(0x100));
    // Clears the error left by the refused creations, so the check after the take sees the take's
    // own.
    errnoSet(0);
    EXPECT_EQ(ERROR, semTake(nullptr, NO_WAIT));
    EXPECT_EQ(S_objLib_OBJ_ID_ERROR, errnoGet());
    EXPECT_EQ(ERROR, semGive(nullptr));
    EXPECT_EQ(ERROR, semDelete(nullptr));
}

// Ids name a slot and its generation: once deleted, an id stays refused even after its slot holds a
// new semaphore, and using it leaves the new one alone.
TEST_F(KernelSemaphore, AnIdOutlivingItsSemaphoreIsRefusedAfterItsSlotIsReused) {
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        SEM_ID old = makeUnavailable(kind);
        ASSERT_EQ(OK, semDelete(old));
        // Binary whatever the old kind was, so an old id is also tried when the newer semaphore is
        // of another kind.
        SEM_ID fresh = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ASSERT_NE(nullptr, fresh);
        EXPECT_NE(old, fresh);
        errnoSet(0);
        EXPECT_EQ(ERROR, semGive(old));
        EXPECT_EQ(S_objLib_OBJ_ID_ERROR, errnoGet());
        EXPECT_EQ(ERROR, semTake(old, NO_WAIT));
        EXPECT_EQ(ERROR, semFlush(old));
        EXPECT_EQ(ERROR, semDelete(old));
        EXPECT_EQ(ERROR, semTake(fresh, NO_WAIT));  // still empty: the stale give did not reach it
        EXPECT_EQ(OK, semGive(fresh));
        EXPECT_EQ(OK, semTake(fresh, NO_WAIT));
        EXPECT_EQ(OK, semDelete(fresh));
    }
}

// A waiter that timed out leaves its mark behind; the next give and take must still see the true
// state, and a mutex released by its owner's end goes to the next waiter.
TEST_F(KernelSemaphore, StateStaysRightAfterAWaiterTimesOut) {
    for (Kind kind : kAllKinds) {
        SCOPED_TRACE(kindName(kind));
        SEM_ID sem = makeUnavailable(kind);
        std::atomic<int> timedOut{0};
        spawn("impatient", [&] {
            if (semTake(sem, 2) == ERROR && errnoGet() == S_objLib_OBJ_TIMEOUT) ++timedOut;
        });
        settle();
        // Exactly the waiter's time-out, so it has left the queue before the give below.
        advanceTicks(2);
        EXPECT_EQ(1, timedOut.load());
        makeAvailable(kind, sem);
        std::atomic<int> taken{0};
        spawn("patient", [&] {
            // Does not wait, so it succeeds only if the give stayed with the semaphore instead of
            // going to the waiter that had already left.
            if (semTake(sem, NO_WAIT) == OK) ++taken;
            if (kind == Kind::Mutex) semGive(sem);
        });
        settle();
        EXPECT_EQ(1, taken.load());
    }
}

}  // namespace
