// The one socket wait on the manual kernel clock: what ends it at once (a ready, closed or unusable
// socket, an earlier wake), that its time-out ends it exactly at its tick, and that a time-out of a
// finished wait never ends a later one. On the real clock: what ends a timed wait (its time-out,
// not before its tick; data; a wake from another thread).
#include "net/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kernel/clock.h"
#include "testsupport/kernel_task.h"

namespace {

using net::SocketReady;

class SocketWaitTest : public ::testing::Test {
public:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        freshPair();
    }
    void TearDown() override {
        closePair();
        if (done_ != nullptr) semDelete(done_);
        kernel::clockShutdown();
    }
    // Runs a wait in a kernel task, where the clock's advances reach it.
    void startWait(std::function<SocketReady()> wait) {
        if (done_ == nullptr) done_ = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        ASSERT_NE(testsupport::spawnTask([this, wait] {
                      result_ = static_cast<int>(wait());
                      semGive(done_);
                  }),
                  ERROR);
        ASSERT_TRUE(kernel::clockSettle());
    }
    bool stillWaiting() const { return result_.load() == -1; }
    // The result of the wait, once it has ended (a wait that never ends fails the run by its time limit).
    SocketReady outcome() {
        EXPECT_EQ(semTake(done_, WAIT_FOREVER), OK);
        return static_cast<SocketReady>(result_.load());
    }
    void freshPair() {
        closePair();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    }
    void closePair() {
        for (const int end : {0, 1}) {
            if (pair_[end] >= 0) closeEnd(end);
        }
    }
    void closeEnd(int end) {
        close(pair_[end]);
        pair_[end] = -1;
    }
    int pair_[2] = {-1, -1};
    SEM_ID done_ = nullptr;
    std::atomic<int> result_{-1};
};

TEST_F(SocketWaitTest, WhatEndsAWaitAtOnce) {
    struct Case {
        const char* name;
        std::function<int(SocketWaitTest&, net::SocketWait&)> prepare;  // the socket to wait for
        short events;
        SocketReady expected;
    };
    const Case cases[] = {
        {"data to read",
         [](SocketWaitTest& t, net::SocketWait&) {
             EXPECT_EQ(write(t.pair_[1], "x", 1), 1);
             return t.pair_[0];
         },
         POLLIN, SocketReady::Ready},
        {"room to write", [](SocketWaitTest& t, net::SocketWait&) { return t.pair_[0]; }, POLLOUT, SocketReady::Ready},
        {"peer closed",
         [](SocketWaitTest& t, net::SocketWait&) {
             t.closeEnd(1);
             return t.pair_[0];
         },
         POLLIN, SocketReady::Ready},
        {"a wake given before the wait",
         [](SocketWaitTest& t, net::SocketWait& w) {
             w.wake();
             return t.pair_[0];
         },
         POLLIN, SocketReady::Woken},
        {"a descriptor closed under the wait",
         [](SocketWaitTest& t, net::SocketWait&) {
             const int fd = t.pair_[0];
             t.closeEnd(0);
             return fd;
         },
         POLLIN, SocketReady::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshPair();
        net::SocketWait wait;
        ASSERT_TRUE(wait.usable());
        const int socket = c.prepare(*this, wait);
        EXPECT_EQ(wait.wait(socket, c.events, WAIT_FOREVER), c.expected);
    }
}

TEST_F(SocketWaitTest, NoWaitOnlyLooks) {
    EXPECT_EQ(net::waitForSocket(pair_[0], POLLIN, NO_WAIT), SocketReady::TimedOut);
    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    EXPECT_EQ(net::waitForSocket(pair_[0], POLLIN, NO_WAIT), SocketReady::Ready);
    EXPECT_EQ(net::waitForSocket(-1, POLLIN, NO_WAIT), SocketReady::TimedOut);  // no socket: nothing to wait for
}

TEST_F(SocketWaitTest, TheTimeOutEndsTheWaitAtItsTickOfTheKernelClock) {
    startWait([this] { return net::waitForSocket(pair_[0], POLLIN, 5); });
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(4));
    EXPECT_TRUE(stillWaiting());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(outcome(), SocketReady::TimedOut);
}

TEST_F(SocketWaitTest, AFinishedWaitsTimeOutNeverEndsTheNextWait) {
    net::SocketWait wait;
    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    ASSERT_EQ(wait.wait(pair_[0], POLLIN, 2), SocketReady::Ready);
    char byte = 0;
    ASSERT_EQ(read(pair_[0], &byte, 1), 1);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10));  // past where the first time-out would have been
    startWait([&] { return wait.wait(pair_[0], POLLIN, WAIT_FOREVER); });
    ASSERT_EQ(write(pair_[1], "y", 1), 1);
    EXPECT_EQ(outcome(), SocketReady::Ready);
}

// One waiter, wait after wait: a wait that data ended early, or that its time-out ended, leaves
// nothing behind, so each following wait still ends exactly at its own tick.
TEST_F(SocketWaitTest, EachWaitOfOneWaiterEndsAtItsOwnTick) {
    net::SocketWait wait;
    startWait([&] { return wait.wait(pair_[0], POLLIN, 5); });
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2));
    ASSERT_EQ(write(pair_[1], "x", 1), 1);
    EXPECT_EQ(outcome(), SocketReady::Ready);
    char byte = 0;
    ASSERT_EQ(read(pair_[0], &byte, 1), 1);
    for (const int ticks : {5, 3, 1}) {
        SCOPED_TRACE(ticks);
        result_ = -1;
        startWait([&] { return wait.wait(pair_[0], POLLIN, ticks); });
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(static_cast<std::uint64_t>(ticks - 1)));
        EXPECT_TRUE(stillWaiting());
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
        EXPECT_EQ(outcome(), SocketReady::TimedOut);
    }
}

// Past the few sockets waited for in place: any of them ready ends the wait, with its events.
TEST_F(SocketWaitTest, AnyOfManySocketsEndsTheWait) {
    int pairs[6][2];
    pollfd fds[6];
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i]), 0);
        fds[i] = {pairs[i][0], POLLIN, 0};
    }
    ASSERT_EQ(write(pairs[5][1], "x", 1), 1);
    net::SocketWait wait;
    EXPECT_EQ(wait.waitAny(fds, 6, 3), SocketReady::Ready);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fds[i].revents, i == 5 ? POLLIN : 0) << i;
    for (auto& p : pairs) {
        close(p[0]);
        close(p[1]);
    }
}

// A task waiting on a quiet socket (a console nobody types on) is ended by its delete, like a task
// waiting in the kernel; one that waits again after the wake ends at that wait.
TEST_F(SocketWaitTest, ADeleteEndsATaskWaitingOnASocket) {
    for (const bool waitsAgain : {false, true}) {
        SCOPED_TRACE(waitsAgain ? "waits again" : "returns");
        std::atomic<int> waits{0};
        std::atomic<bool> ended{false};
        const TASK_ID id = testsupport::spawnTask([&] {
            net::SocketWait wait;
            do {
                ++waits;
                if (wait.wait(pair_[0], POLLIN, WAIT_FOREVER) != SocketReady::Woken) return;
            } while (waitsAgain);
            ended = true;
        });
        ASSERT_NE(id, ERROR);
        ASSERT_TRUE(kernel::clockSettle());
        ASSERT_EQ(taskDelete(id), OK);
        for (int n = 0; n < 5000 && !taskIsGone(id); ++n) usleep(1000);
        EXPECT_TRUE(taskIsGone(id));
        EXPECT_EQ(ended.load(), !waitsAgain);
        EXPECT_EQ(waits.load(), waitsAgain ? 2 : 1);
    }
}

// Lockstep time reaches through the socket wait: whatever ends the wait from inside the kernel (its
// time-out, a wake from another task, a delete), the settle that follows returns only once the waiting
// task has taken the wake-up and blocked again, so the test sees what it did next. Many rounds, as
// the woken thread is usually a little late.
TEST_F(SocketWaitTest, TheWokenTaskHasRunOnWhenTheClockSettles) {
    enum class End { TimeOut, WakeFromATask, Delete };
    const char* const names[] = {"its time-out", "a wake from a task", "a delete"};
    constexpr int kRounds = 100;
    constexpr int kTimeout = 3;
    for (const End end : {End::TimeOut, End::WakeFromATask, End::Delete}) {
        SCOPED_TRACE(names[static_cast<int>(end)]);
        net::SocketWait wait;
        SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        std::atomic<int> rounds{0};
        std::atomic<bool> stop{false};
        const TASK_ID waiter = testsupport::spawnTask([&] {
            while (!stop) {
                const int timeout = end == End::TimeOut ? kTimeout : WAIT_FOREVER;
                if (wait.wait(pair_[0], POLLIN, timeout) == SocketReady::Ready) return;
                ++rounds;  // the step after the wake-up; the next wait begins at once
            }
        });
        const TASK_ID waker = testsupport::spawnTask([&] {
            while (semTake(go, WAIT_FOREVER) == OK && !stop) wait.wake();
        });
        ASSERT_NE(waiter, ERROR);
        ASSERT_NE(waker, ERROR);
        // Checked without stopping, so the tasks always end before what they use goes out of scope.
        for (int round = 1; round <= (end == End::Delete ? 1 : kRounds); ++round) {
            bool settled = false;
            switch (end) {
                case End::TimeOut: settled = kernel::clockAdvanceSysTicks(kTimeout); break;
                case End::WakeFromATask: settled = semGive(go) == OK && kernel::clockSettle(); break;
                case End::Delete: settled = taskDelete(waiter) == OK && kernel::clockSettle(); break;
            }
            EXPECT_TRUE(settled);
            const bool ranOn = end == End::Delete ? taskIsGone(waiter) : rounds.load() == round;
            if (!settled || !ranOn) {
                ADD_FAILURE() << "round " << round << ": the woken task had not run on (" << rounds.load()
                              << " rounds)";
                break;
            }
        }
        stop = true;
        EXPECT_EQ(semGive(go), OK);
        EXPECT_EQ(write(pair_[1], "x", 1), 1);  // ends a wait still under way
        for (int n = 0; n < 30000 && !(taskIsGone(waiter) && taskIsGone(waker)); ++n) usleep(1000);
        ASSERT_TRUE(taskIsGone(waiter) && taskIsGone(waker));
        semDelete(go);
        freshPair();
    }
}

// The real clock: a timed wait keeps its time-out on the host, and ends no earlier than its tick
// count, or at once on data or a wake from another thread, whatever the time-out left.
TEST(SocketWaitRealClockTest, WhatEndsATimedWait) {
    struct Case {
        const char* name;
        bool socket;       // waits for a socket (else for nothing but the time-out or a wake)
        bool dataComes;    // another thread writes to it
        bool wakeComes;    // another thread wakes the wait
        int timeoutTicks;  // long where something else must end it
        SocketReady expected;
    };
    const Case cases[] = {
        {"nothing comes", true, false, false, 3, SocketReady::TimedOut},
        {"no socket, only the time-out", false, false, false, 2, SocketReady::TimedOut},
        {"data comes", true, true, false, 60 * 600, SocketReady::Ready},
        {"a wake comes", true, false, true, 60 * 600, SocketReady::Woken},
        {"a wake comes to a wait for nothing", false, false, true, 60 * 600, SocketReady::Woken},
    };
    kernel::clockStart(kernel::ClockMode::Real);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        net::SocketWait wait;
        ASSERT_TRUE(wait.usable());
        // Whether it comes before or during the wait, it ends the wait.
        std::thread other([&] {
            if (c.dataComes) EXPECT_EQ(write(pair[1], "x", 1), 1);
            if (c.wakeComes) wait.wake();
        });
        const std::uint32_t before = tickGet();
        EXPECT_EQ(wait.wait(c.socket ? pair[0] : -1, POLLIN, c.timeoutTicks), c.expected);
        const std::uint32_t spent = tickGet() - before;
        other.join();
        if (c.expected == SocketReady::TimedOut) EXPECT_GE(spent, static_cast<std::uint32_t>(c.timeoutTicks));
        close(pair[0]);
        close(pair[1]);
    }
    kernel::clockShutdown();
}

// The time-out is counted in ticks of the rate the wait begins at, whatever that rate is.
TEST(SocketWaitRealClockTest, EachWaitEndsAtItsTickCountAtEachRate) {
    kernel::clockStart(kernel::ClockMode::Real);
    net::SocketWait wait;
    for (const int rate : {60, 1000, 200}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(sysClkRateSet(rate), OK);
        const std::uint32_t before = tickGet();
        EXPECT_EQ(wait.wait(-1, 0, 4), SocketReady::TimedOut);
        EXPECT_GE(tickGet() - before, 4u);
    }
    kernel::clockShutdown();
}

}  // namespace
