// The tick count is the target's 32-bit count and may start anywhere: waits, time-outs and rate
// changes must not notice when it wraps.
#include "kernel_fixture.h"
#include "kernel_state.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using kerneltest::spawn;

// Runs the manual clock from zero and from counts at the top of the 32-bit range, and checks that
// the count wraps while elapsed ticks, delays, time-outs and watchdogs carry on as usual. A round
// picks the first count, starts the clock, advances it and shuts it down, so that the next round
// can start from another count. The last test covers reading that first count from the
// environment.
constexpr std::uint32_t kLast = 0xFFFFFFFFU;

// Starts the clock at a chosen count; the process-wide setting is put back afterwards.
class TickWrap : public kerneltest::ManualClock {
protected:
    // The base SetUp is not called, so no clock is started here; a test calls startAt once it has
    // its count.
    void SetUp() override { saved_ = kernel::clockFirstTick(); }
    void TearDown() override {
        kernel::clockShutdown();
        kernel::clockSetFirstTick(saved_);
    }
    static void startAt(std::uint32_t first) {
        kernel::clockSetFirstTick(first);
        kernel::clockStart(kernel::ClockMode::Manual);
    }

private:
    std::uint32_t saved_ = 0;
};

// Five ticks from these end at 5, 2 and 4: the second start wraps on its third tick, the last on
// its first.
constexpr std::uint32_t kFirstTicks[] = {0U, kLast - 2U, kLast};

TEST_F(TickWrap, CountStartsAtTheChosenValueAndWraps) {
    for (std::uint32_t first : kFirstTicks) {
        SCOPED_TRACE(first);
        startAt(first);
        EXPECT_EQ(first, tickGet());
        advanceTicks(5);
        EXPECT_EQ(static_cast<std::uint32_t>(first + 5U), tickGet());
        EXPECT_EQ(5U, ticksSinceStart());
        kernel::clockShutdown();
    }
}

TEST_F(TickWrap, DelaysTimeOutsAndWatchdogsAcrossTheWrap) {
    for (std::uint32_t first : kFirstTicks) {
        SCOPED_TRACE(first);
        startAt(first);
        SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        std::atomic<std::uint32_t> delayEnd{0}, timeoutEnd{0};
        std::atomic<int> timeoutErrno{0};
        spawn("delay", [&] {
            const std::uint32_t start = tickGet();
            taskDelay(4);
            // Unsigned subtraction gives the elapsed ticks even across the wrap: from 0xFFFFFFFD
            // to 1 is 4.
            delayEnd = tickGet() - start;
        });
        spawn("timeout", [&] {
            const std::uint32_t start = tickGet();
            // The errno belongs to the task, so it is read here; it stays 0 if the take succeeds,
            // which fails the check below.
            if (semTake(never, 6) == ERROR) timeoutErrno = errnoGet();
            timeoutEnd = tickGet() - start;
        });
        std::atomic<int> fired{0};
        WDOG_ID wd = wdCreate();
        wdStart(
            wd, 3, [](std::intptr_t arg) { ++*reinterpret_cast<std::atomic<int>*>(arg); },
            reinterpret_cast<std::intptr_t>(&fired));
        // Both tasks must be in their waits before the clock moves, or they would read a later
        // start.
        settle();
        advanceTicks(2);
        EXPECT_EQ(0, fired.load());
        advanceTicks(1);
        EXPECT_EQ(1, fired.load());
        advanceTicks(1);
        EXPECT_EQ(4U, delayEnd.load());
        EXPECT_EQ(0U, timeoutEnd.load());
        advanceTicks(2);
        EXPECT_EQ(6U, timeoutEnd.load());
        EXPECT_EQ(S_objLib_OBJ_TIMEOUT, timeoutErrno.load());
        // The checks above are non-fatal, so the clock stops while the locals captured by
        // reference still exist.
        kernel::clockShutdown();
    }
}

TEST_F(TickWrap, RateChangeKeepsTheCountContinuousAcrossTheWrap) {
    startAt(kLast - 30U);
    ASSERT_TRUE(kernel::clockAdvance(500000000ULL));  // 30 ticks at 60 Hz: the last count before the wrap
    EXPECT_EQ(kLast, tickGet());
    ASSERT_EQ(OK, sysClkRateSet(1000));
    ASSERT_TRUE(kernel::clockAdvance(1000000ULL));
    EXPECT_EQ(0U, tickGet());
    ASSERT_TRUE(kernel::clockAdvance(999000000ULL));
    EXPECT_EQ(999U, tickGet());
    // 30 ticks at the old rate plus 1 and 999 at the new one, though the count itself reads 999.
    EXPECT_EQ(1030U, ticksSinceStart());
}

// The start count of a whole run comes from QM_TICK_START; anything but a 32-bit number means 0.
TEST(TickStartVariable, ParsesA32BitCountOrFallsBackToZero) {
    const char* before = std::getenv("QM_TICK_START");
    // Copied, because the setenv calls below may invalidate the pointer from getenv.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    struct Case {
        const char* text;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"", 0U},
        {"4294967290", 4294967290U},
        {"0xFFFFFFF0", 0xFFFFFFF0U},
        {"4294967296", 0U},
        {"12x", 0U},
        {"-1", 0U},
        {"0", 0U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setenv("QM_TICK_START", c.text, 1);
        EXPECT_EQ(c.expected, kernel::detail::firstTickFromEnvironment());
    }
    unsetenv("QM_TICK_START");
    EXPECT_EQ(0U, kernel::detail::firstTickFromEnvironment());
    if (saved) setenv("QM_TICK_START", saved->c_str(), 1);
}

}  // namespace
