// The firing grid of periodic sources, and the lapse after a stall: the firings missed are counted,
// handed to the source at once, never replayed (pure arithmetic).
#include "source_schedule.h"

#include <gtest/gtest.h>

namespace {

using kernel::detail::FiringGrid;
using kernel::detail::kOwedAfterNs;
using kernel::detail::owedAt;
using kernel::detail::planFirings;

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
    std::uint64_t lapsed;
};

// Within a batch's lateness every firing due runs at once; beyond it (a stall) the firing is owed:
// the firings due by now, but the last, lapse, and the last runs. Either way none is left owed and
// every one is accounted for, however long the stall.
TEST(KernelLapse, AFiringWithinItsBatchRunsWithTheOthersDueAndAnOwedOneLapsesTheRestOfTheStall) {
    const std::uint64_t hour = 3600ULL * 1000000000ULL;
    const FiringCase cases[] = {
        {"on time", 5, 10, 1, 0},
        {"two late", 5, 2 * 976563 + 10, 3, 0},
        {"a batch late", 5, kOwedAfterNs, k1024Hz.lastDue(k1024Hz.deadline(5) + kOwedAfterNs) - 4, 0},
        {"just owed", 5, kOwedAfterNs + 1, 1, k1024Hz.lastDue(k1024Hz.deadline(5) + kOwedAfterNs + 1) - 5},
        {"a 20 s stall", 5, 20000000000ULL, 1, 20 * 1024},
        {"an hour's stall", 5, hour, 1, 3600 * 1024},
    };
    for (const FiringCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t now = k1024Hz.deadline(c.due) + c.lateNs;
        const auto plan = planFirings(k1024Hz, c.due, now);
        EXPECT_EQ(c.runs, plan.runs);
        EXPECT_EQ(c.lapsed, plan.lapsed);
        EXPECT_EQ(c.due + plan.runs + plan.lapsed, plan.nextIndex) << "every firing is run or lapsed, none twice";
        EXPECT_GT(k1024Hz.deadline(plan.nextIndex), now) << "nothing due is left owed";
        EXPECT_LE(k1024Hz.deadline(plan.nextIndex - 1), now) << "nothing not yet due has run";
    }
}

}  // namespace
