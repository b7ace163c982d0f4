// The firing grid of periodic sources, and the catch-up after a stall: every firing missed still
// runs, one at a time, in steps paced on the tasks (pure arithmetic).
#include "source_schedule.h"

#include <gtest/gtest.h>

namespace {

using kernel::detail::CatchUpSteps;
using kernel::detail::FiringGrid;
using kernel::detail::kBatchNs;
using kernel::detail::kCatchUpSpeed;
using kernel::detail::kOwedAfterNs;
using kernel::detail::kWaitForWokenTaskNs;
using kernel::detail::owedAt;
using kernel::detail::planFirings;
using kernel::detail::ticksWaitForWokenUntil;

constexpr FiringGrid k1024Hz{1000, 1000000000ULL, 1024};

TEST(KernelFiringGrid, KeepsTheExactRationalPeriod) {
    EXPECT_EQ(1000U + 976562U, k1024Hz.deadline(1));
    EXPECT_EQ(1000U + 1953125U, k1024Hz.deadline(2));
    EXPECT_EQ(1000U + 1000000000U, k1024Hz.deadline(1024));
    // A day of firings later the grid has not drifted.
    EXPECT_EQ(1000U + 86400ULL * 1000000000ULL, k1024Hz.deadline(86400ULL * 1024));
}

TEST(KernelFiringGrid, LastDueIsTheLastDeadlineNotAfterNow) {
    for (std::uint64_t k : {1ULL, 2ULL, 3ULL, 1023ULL, 1024ULL, 5000000ULL}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(k, k1024Hz.lastDue(k1024Hz.deadline(k)));
        EXPECT_EQ(k - 1, k1024Hz.lastDue(k1024Hz.deadline(k) - 1));
    }
    EXPECT_EQ(0U, k1024Hz.lastDue(0));
}

struct FiringCase {
    const char* name;
    std::uint64_t due;
    std::uint64_t lateNs;  // now is this long after the due firing's deadline
    std::uint64_t runs;
};

// Within a batch's lateness every firing due runs at once; beyond it (a stall) the firing is owed
// and runs alone, its successor next, so that none is ever skipped, however long the stall.
TEST(KernelCatchUp, AFiringWithinItsBatchRunsWithTheOthersDueAnOwedOneAloneAndNoneIsDropped) {
    const FiringCase cases[] = {
        {"on time", 5, 10, 1},
        {"two late", 5, 2 * 976563 + 10, 3},
        {"a batch late", 5, kOwedAfterNs, k1024Hz.lastDue(k1024Hz.deadline(5) + kOwedAfterNs) - 4},
        {"just owed", 5, kOwedAfterNs + 1, 1},
        {"a long stall", 5, 10000000000ULL, 1},
    };
    for (const FiringCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t now = k1024Hz.deadline(c.due) + c.lateNs;
        const auto plan = planFirings(k1024Hz, c.due, now);
        EXPECT_EQ(c.runs, plan.runs);
        EXPECT_EQ(c.due + plan.runs, plan.nextIndex) << "the next firing to run follows the last that ran";
        if (!owedAt(k1024Hz.deadline(c.due), now)) {
            EXPECT_GT(k1024Hz.deadline(plan.nextIndex), now) << "every firing due has run";
        }
    }
}

// A step takes the owed firings of one batch span and its slack; the next may begin once every task has blocked,
// but no sooner than the catch-up speed allows, and while tasks stay busy one span later, so the
// board at least keeps pace with the clock.
TEST(KernelCatchUp, StepsComeAtMostAtTheCatchUpSpeedAndAtLeastAtTheClocksPace) {
    CatchUpSteps steps;
    const std::uint64_t stalledAt = 5000000000ULL;
    const std::uint64_t now = stalledAt + 300000000ULL;
    EXPECT_LE(steps.nextStepAt(false), now) << "the first step after a stall begins at once";
    steps.begin(stalledAt, now);
    EXPECT_TRUE(steps.inStep(stalledAt + kOwedAfterNs)) << "a batch and its slack";
    EXPECT_FALSE(steps.inStep(stalledAt + kOwedAfterNs + 1));
    EXPECT_EQ(steps.nextStepAt(true), now + kBatchNs / kCatchUpSpeed);
    EXPECT_EQ(steps.nextStepAt(false), now + kBatchNs);
}

// A stall of 300 ms caught up step by step, every task blocking at once after each: the board's
// ticks are back within a batch of the clock as the catch-up speed brings them, none lost, and no
// step ran more than a batch span of them.
TEST(KernelCatchUp, AStallIsCaughtUpAtTheCatchUpSpeedWithEveryFiring) {
    CatchUpSteps steps;
    const std::uint64_t stall = 300000000ULL;
    std::uint64_t now = k1024Hz.deadline(100) + stall;
    std::uint64_t next = 101;
    std::uint64_t ran = 0;
    std::uint64_t largestStep = 0;
    while (owedAt(k1024Hz.deadline(next), now)) {
        now = std::max(now, steps.nextStepAt(true));
        steps.begin(k1024Hz.deadline(next), now);
        std::uint64_t inThisStep = 0;
        while (steps.inStep(k1024Hz.deadline(next)) && owedAt(k1024Hz.deadline(next), now)) {
            const auto plan = planFirings(k1024Hz, next, now);
            ran += plan.runs;
            inThisStep += plan.runs;
            next = plan.nextIndex;
        }
        largestStep = std::max(largestStep, inThisStep);
    }
    EXPECT_EQ(ran, next - 101) << "every firing from the stall on ran";
    EXPECT_LE(largestStep, kOwedAfterNs * 1024 / 1000000000ULL + 1);
    const std::uint64_t caughtUpAfter = now - (k1024Hz.deadline(100) + stall);
    EXPECT_LE(caughtUpAfter, stall / (kCatchUpSpeed - 1) + kBatchNs);
    EXPECT_GE(caughtUpAfter, stall / kCatchUpSpeed - kBatchNs);
}

// A task an interrupt routine woke: the board's ticks run on while it has had less than a batch
// span, then wait for it, but no longer than the bound, whatever holds it up.
TEST(KernelCatchUp, TicksWaitForAWokenTaskFromABatchSpanOnForTheBoundAtMost) {
    const std::uint64_t woken = 7000000000ULL;
    const std::uint64_t from = woken + kBatchNs;
    const struct {
        const char* name;
        std::uint64_t now;
        bool waits;
    } cases[] = {
        {"just woken", woken, false},
        {"within its batch span", from - 1, false},
        {"a batch span on", from, true},
        {"just before the bound", from + kWaitForWokenTaskNs - 1, true},
        {"at the bound", from + kWaitForWokenTaskNs, false},
        {"long after", from + 10 * kWaitForWokenTaskNs, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto until = ticksWaitForWokenUntil(woken, c.now);
        ASSERT_EQ(until.has_value(), c.waits);
        if (until) EXPECT_EQ(*until, from + kWaitForWokenTaskNs);
    }
}

}  // namespace
