// The firing grid of periodic sources and the bounded catch-up after a stall (pure arithmetic).
#include "source_schedule.h"

#include <gtest/gtest.h>

namespace {

using kernel::detail::FiringGrid;
using kernel::detail::planCatchUp;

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

struct CatchUpCase {
    const char* name;
    std::uint64_t due;
    std::uint64_t nowIndex;  // now is at the deadline of this firing, plus a little
    std::uint64_t runs;
    std::uint64_t next;
};

TEST(KernelCatchUp, RunsAtMostEightMissedFiringsAndDropsTheRest) {
    const CatchUpCase cases[] = {
        {"on time", 5, 5, 1, 6},
        {"two late", 5, 7, 3, 8},
        {"exactly eight", 5, 12, 8, 13},
        {"long stall", 5, 10000, 8, 10001},
    };
    for (const CatchUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = planCatchUp(k1024Hz, c.due, k1024Hz.deadline(c.nowIndex) + 10, 8);
        EXPECT_EQ(c.runs, plan.runs);
        EXPECT_EQ(c.next, plan.nextIndex);
        EXPECT_GT(k1024Hz.deadline(plan.nextIndex), k1024Hz.deadline(c.nowIndex) + 10);
    }
}

}  // namespace
