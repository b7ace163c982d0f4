// The timer-signalled event on the manual kernel clock: when it signals, how often, and that a
// destroyed event's timer never fires.
#include "tasks/timer_event.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "kernel/clock.h"

namespace {

// Steps a manually driven kernel clock by known tick counts and checks how many signals a timer
// event has given by then. SetUp starts the clock and TearDown shuts it down around each test. In
// between, a test advances the clock and calls taken(), which reads the event's descriptor and so
// also uses up what it counts.
class TimerEventTest : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }

    // The signals given since the last look, without waiting.
    static std::uint64_t taken(tasks::TimerEvent& e) {
        // A zero poll timeout keeps the read from waiting when nothing is signalled. The read
        // empties the counter, so the next call sees only later signals.
        pollfd p{e.fd(), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return 0;
        std::uint64_t n = 0;
        if (read(e.fd(), &n, sizeof n) != sizeof n) return 0;
        return n;
    }
};

TEST_F(TimerEventTest, OneShotSignalsOnceAtItsTick) {
    tasks::TimerEvent e;
    ASSERT_TRUE(e.ready());
    ASSERT_TRUE(e.start(5));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(4));
    EXPECT_EQ(taken(e), 0u);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(taken(e), 1u);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(20));
    EXPECT_EQ(taken(e), 0u);
}

TEST_F(TimerEventTest, RepeatingSignalsEveryPeriodAfterTheFirst) {
    tasks::TimerEvent e;
    ASSERT_TRUE(e.start(3, [] { return 4; }));
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(3));
    EXPECT_EQ(taken(e), 1u);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(3));
    EXPECT_EQ(taken(e), 0u);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(taken(e), 1u);
    // The signals so far came at ticks 3 and 7. Eight more ticks reach tick 15 and pass 11 and 15,
    // so a single read returns 2.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(8));
    EXPECT_EQ(taken(e), 2u);
}

TEST_F(TimerEventTest, SignalAndDrainWithoutTheTimer) {
    tasks::TimerEvent e;
    e.signal();
    e.signal();
    e.drain();
    EXPECT_EQ(taken(e), 0u);
    e.signal();
    EXPECT_EQ(taken(e), 1u);
}

TEST_F(TimerEventTest, ADestroyedEventsTimerNeverFires) {
    for (const bool repeating : {false, true}) {
        auto e = std::make_unique<tasks::TimerEvent>();
        ASSERT_TRUE(repeating ? e->start(2, [] { return 2; }) : e->start(2));
        // The timer is still due at tick 2 when its event goes away, and the advance by 10 passes
        // that tick.
        e.reset();
        EXPECT_TRUE(kernel::clockAdvanceSysTicks(10));  // the sanitizer catches a write to freed memory
    }
}

}  // namespace
