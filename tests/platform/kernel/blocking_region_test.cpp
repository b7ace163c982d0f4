// Tasks that wait outside the kernel (inside a BlockingRegion) for something a kernel timer or
// another task ends: on the manual clock, the advance or settle after the wake-up returns only once
// the woken task has taken it and blocked again.
#include "kernel_fixture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace {

using KernelBlockingRegion = kerneltest::ManualClock;
using kerneltest::spawn;

// An outside wait on an event descriptor, ended the way a socket wait with a time-out is: a kernel
// watchdog routine (or another task) announces the wake, then signals the descriptor.
class OutsideWait {
public:
    OutsideWait() : fd_(eventfd(0, EFD_CLOEXEC)), timer_(wdCreate()) {}
    ~OutsideWait() {
        wdDelete(timer_);
        close(fd_);
    }
    OutsideWait(const OutsideWait&) = delete;
    OutsideWait& operator=(const OutsideWait&) = delete;

    // Waits until signalled or `ticks` (WAIT_FOREVER: no time-out) have passed on the kernel clock. A late host wakes
    // the thread a little after the signal: `lateUs` stands for that, so the race is not left to chance.
    void wait(int ticks, int lateUs) {
        if (ticks != WAIT_FOREVER) ASSERT_EQ(wdStart(timer_, ticks, expire, reinterpret_cast<std::intptr_t>(this)), OK);
        {
            kernel::BlockingRegion outside(signal, this);
            pollfd p{fd_, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0) {
            }
            std::uint64_t count = 0;
            ASSERT_EQ(::read(fd_, &count, sizeof count), static_cast<ssize_t>(sizeof count));
            if (lateUs > 0) usleep(static_cast<useconds_t>(lateUs));
        }
        wdCancel(timer_);
    }
    // Ends the wait from another task.
    void wake() {
        kernel::BlockingRegion::announceWake(this);
        signal(this);
    }

private:
    static void signal(void* self) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(static_cast<OutsideWait*>(self)->fd_, &one, sizeof one);
    }
    static void expire(std::intptr_t self) { reinterpret_cast<OutsideWait*>(self)->wake(); }

    int fd_;
    WDOG_ID timer_;
};

constexpr int kTimeout = 3;
constexpr int kLateUs = 2000;

// What a waiting task and the test share; held by both, so a test that stops early leaves the task
// (ended by the fixture's shutdown) nothing freed to use.
struct Outside {
    OutsideWait wait;
    std::atomic<int> steps{0};
    std::atomic<std::uint32_t> lastStepAt{0};
};

// Round after round, whatever the woken task does next (wait outside again, wait in the kernel, or
// end) is done when the advance that reached its time-out returns.
TEST_F(KernelBlockingRegion, AnAdvanceReturnsOnlyOnceTheTaskItWokeOutsideHasBlockedAgain) {
    enum class Next { WaitsOutsideAgain, WaitsInTheKernel, Ends };
    const char* const names[] = {"waits outside again", "waits in the kernel", "ends"};
    constexpr int kRounds = 20;
    for (const Next next : {Next::WaitsOutsideAgain, Next::WaitsInTheKernel, Next::Ends}) {
        SCOPED_TRACE(names[static_cast<int>(next)]);
        auto shared = std::make_shared<Outside>();
        const int rounds = next == Next::Ends ? 1 : kRounds;
        const TASK_ID id = spawn("outside", [shared, next, rounds] {
            for (int i = 0; i < rounds; ++i) {
                shared->wait.wait(kTimeout, kLateUs);
                shared->lastStepAt = ticksSinceStart();
                ++shared->steps;
                if (next == Next::WaitsInTheKernel) taskDelay(1);
            }
        });
        for (int round = 1; round <= rounds; ++round) {
            const std::uint32_t due = ticksSinceStart() + kTimeout;
            ASSERT_TRUE(kernel::clockAdvanceSysTicks(kTimeout));
            ASSERT_EQ(round, shared->steps.load());
            EXPECT_EQ(due, shared->lastStepAt.load());
            if (next == Next::WaitsInTheKernel) ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
        }
        ASSERT_TRUE(kernel::clockSettle());
        EXPECT_TRUE(taskIsGone(id));
    }
}

// Another task's wake ends the wait: the settle that runs the waker also waits for the woken task.
TEST_F(KernelBlockingRegion, ASettleWaitsForATaskWokenOutsideByAnotherTask) {
    auto shared = std::make_shared<Outside>();
    spawn("outside", [shared] {
        shared->wait.wait(WAIT_FOREVER, kLateUs);
        ++shared->steps;
    });
    spawn("waker", [shared] { shared->wait.wake(); });
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(1, shared->steps.load());
}

// A wake announced for another wait leaves a task waiting outside counted as blocked: the clock
// still settles and moves on while it stays there.
TEST_F(KernelBlockingRegion, AWakeOfAnotherWaitDoesNotHoldTheClock) {
    auto waited = std::make_shared<Outside>();
    OutsideWait other;
    spawn("outside", [waited] {
        waited->wait.wait(WAIT_FOREVER, 0);
        ++waited->steps;
    });
    kernel::BlockingRegion::announceWake(&other);
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10));
    EXPECT_EQ(0, waited->steps.load());
    waited->wait.wake();
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(1, waited->steps.load());
}

// The test kit's runInTask moves the clock a board tick at a time until its body returns: a body
// woken outside by a kernel time-out goes on at the tick of the time-out, not some ticks later.
TEST_F(KernelBlockingRegion, RunInTaskSeesAnOutsideWaitEndAtItsTimeOut) {
    const std::uint32_t start = ticksSinceStart();
    std::uint32_t wokeAt = 0;
    ASSERT_TRUE(testsupport::runInTask([&] {
        OutsideWait outside;
        outside.wait(kTimeout, kLateUs);
        wokeAt = ticksSinceStart();
    }));
    EXPECT_EQ(start + kTimeout, wokeAt);
}

}  // namespace
