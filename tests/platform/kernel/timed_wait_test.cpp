// Timed waits on the real clock: the deadline, a give and a delete race under the kernel's lock,
// and exactly one of them ends the wait. Nothing here asserts timing; the suite also runs with the
// count starting just before its 32-bit wrap.
#include "kernel_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kerneltest::spawn;

constexpr int kRate = 1000;             // 1 ms ticks: many deadlines in little time
constexpr int kLong = 10 * 60 * kRate;  // a bound no wait here comes near

class RealClockTimedWait : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Real);
        ASSERT_EQ(OK, sysClkRateSet(kRate));
    }
    void TearDown() override { kernel::clockShutdown(); }

    // Real tasks end in real time: waits for it with a generous bound.
    static bool endsEventually(TASK_ID id) {
        for (int waited = 0; waited < 10000 && !taskIsGone(id); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return taskIsGone(id);
    }
};

// One object a timed call waits on, given by another task; `drain` takes what is left at once.
struct Waitable {
    const char* name;
    std::function<void()> make;
    std::function<int(int timeout)> take;  // OK or ERROR
    std::function<void()> give;
    std::function<int()> drain;  // units left in the object
    std::function<void()> destroy;
};

std::vector<Waitable> waitables(SEM_ID* sem, MSG_Q_ID* queue) {
    auto drainSem = [sem] {
        int n = 0;
        while (semTake(*sem, NO_WAIT) == OK) ++n;
        return n;
    };
    return {
        {"binary semaphore", [sem] { *sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY); },
         [sem](int timeout) { return semTake(*sem, timeout); }, [sem] { semGive(*sem); }, drainSem,
         [sem] { semDelete(*sem); }},
        {"counting semaphore", [sem] { *sem = semCCreate(SEM_Q_FIFO, 0); },
         [sem](int timeout) { return semTake(*sem, timeout); }, [sem] { semGive(*sem); }, drainSem,
         [sem] { semDelete(*sem); }},
        {"message queue", [queue] { *queue = msgQCreate(4, 4, MSG_Q_FIFO); },
         [queue](int timeout) {
             char buffer[4];
             return msgQReceive(*queue, buffer, sizeof buffer, timeout) == 4 ? OK : ERROR;
         },
         [queue] { msgQSend(*queue, "unit", 4, NO_WAIT, MSG_PRI_NORMAL); },
         [queue] {
             char buffer[4];
             int n = 0;
             while (msgQReceive(*queue, buffer, sizeof buffer, NO_WAIT) == 4) ++n;
             return n;
         },
         [queue] { msgQDelete(*queue); }},
    };
}

// A give lands on the tick a one-tick wait times out at: the wait either gets the unit or times out
// and leaves it in the object, never both and never neither; a time-out never ends before its tick.
TEST_F(RealClockTimedWait, AGiveRacingTheDeadlineEitherSucceedsOrTimesOut) {
    SEM_ID sem = nullptr;
    MSG_Q_ID queue = nullptr;
    for (const Waitable& w : waitables(&sem, &queue)) {
        SCOPED_TRACE(w.name);
        w.make();
        SEM_ID goTaker = semBCreate(SEM_Q_FIFO, SEM_EMPTY), goGiver = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        SEM_ID done = semCCreate(SEM_Q_FIFO, 0);
        constexpr int kRounds = 300;
        std::atomic<int> result{0}, error{0};
        std::atomic<std::uint32_t> waited{0};
        const TASK_ID taker = spawn("taker", [&] {
            for (;;) {
                semTake(goTaker, WAIT_FOREVER);
                const std::uint32_t start = tickGet();
                result = w.take(1);
                error = errnoGet();
                waited = tickGet() - start;
                semGive(done);
            }
        });
        const TASK_ID giver = spawn("giver", [&] {
            for (;;) {
                semTake(goGiver, WAIT_FOREVER);
                taskDelay(1);  // ends at the same tick boundary as the taker's time-out, or one later
                w.give();
                semGive(done);
            }
        });
        int granted = 0;
        for (int round = 0; round < kRounds; ++round) {
            semGive(goTaker);
            semGive(goGiver);
            ASSERT_EQ(OK, semTake(done, kLong));
            ASSERT_EQ(OK, semTake(done, kLong));
            const int left = w.drain();
            if (result == OK) {
                ++granted;
                ASSERT_EQ(0, left) << "round " << round << ": taken and still there";
            } else {
                ASSERT_EQ(S_objLib_OBJ_TIMEOUT, error.load()) << "round " << round;
                ASSERT_EQ(1, left) << "round " << round << ": timed out and the unit is gone";
                ASSERT_GE(waited.load(), 1U) << "round " << round << ": timed out before its tick";
            }
        }
        RecordProperty(std::string(w.name) + " granted", granted);
        taskDelete(taker);
        taskDelete(giver);
        ASSERT_TRUE(endsEventually(taker));
        ASSERT_TRUE(endsEventually(giver));
        semDelete(goTaker);
        semDelete(goGiver);
        semDelete(done);
        w.destroy();
    }
}

// A delete ends a timed wait at once, long before its deadline, and one that lands as a short wait
// times out (the task waiting again and again) ends the task all the same.
TEST_F(RealClockTimedWait, ADeleteEndsATimedWaitWhereverItLands) {
    SEM_ID sem = nullptr;
    MSG_Q_ID queue = nullptr;
    std::vector<Waitable> cases = waitables(&sem, &queue);
    cases.push_back({"delay", [] {}, [](int timeout) { return taskDelay(timeout); }, [] {}, [] { return 0; }, [] {}});
    for (const Waitable& w : cases) {
        SCOPED_TRACE(w.name);
        w.make();
        for (const int timeout : {kLong, 1}) {
            for (int round = 0; round < 50; ++round) {
                std::atomic<int> waits{0};
                std::atomic<bool> returned{false};
                const TASK_ID id = spawn("waiter", [&, timeout] {
                    for (;;) {
                        ++waits;
                        w.take(timeout);
                        if (timeout == kLong) returned = true;
                    }
                });
                // Deletes at varying points of the task's waits (a long one is entered once).
                const int entered = timeout == kLong ? 1 : 1 + round % 4;
                while (waits.load() < entered) std::this_thread::yield();
                ASSERT_EQ(OK, taskDelete(id));
                ASSERT_TRUE(endsEventually(id)) << "timeout " << timeout << ", round " << round;
                EXPECT_FALSE(returned) << "a long wait returned instead of ending the task";
            }
        }
        w.destroy();
    }
}

}  // namespace
