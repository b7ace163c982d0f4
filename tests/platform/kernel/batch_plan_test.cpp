// The real clock's batches, over a simulated hour (pure arithmetic): every periodic source fires
// exactly as often as its grid says, however its firings fall into batches, and an event that must
// be on time is woken for at its deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "source_schedule.h"

namespace {

using kernel::detail::FiringGrid;
using kernel::detail::firingsWithin;
using kernel::detail::planCatchUp;
using kernel::detail::planWake;

using kernel::detail::kBatchNs;
using kernel::detail::kMaxCatchUp;
constexpr std::uint64_t kHourNs = 3600ULL * 1000000000ULL;

struct Pending {
    int source;  // index into the grids, or -1 for an exact one-shot
};

TEST(KernelBatches, EveryPeriodicSourceFiresOnItsGridForAnHour) {
    const std::vector<FiringGrid> grids = {
        {0, 1000000000ULL, 1024},    // processor tick
        {333, 1000000000ULL, 1024},  // FPGA tick, started a little later
        {0, 1000000000ULL, 64},      // board supervisor
        {0, 1000000000ULL, 60},      // a system-clock poll
        {17, 3000000000ULL, 7},      // an awkward rational period
    };
    // One-shots that must come on time, at odd places of the hour.
    const std::vector<std::uint64_t> exact = {1234567, 999999999, 1800000000001ULL, kHourNs - 5};
    std::vector<std::uint64_t> next(grids.size(), 1);
    std::vector<std::uint64_t> fired(grids.size(), 0);
    std::size_t exactDone = 0;
    std::uint64_t wakes = 0;
    std::uint64_t lastWake = 0;
    // The executor's queue: (deadline, sequence) keys in order.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, Pending>> events;
    for (;;) {
        events.clear();
        std::uint64_t seq = 0;
        for (std::size_t i = 0; i < grids.size(); ++i) {
            events.push_back({{grids[i].deadline(next[i]), seq++}, Pending{static_cast<int>(i)}});
        }
        if (exactDone < exact.size()) events.push_back({{exact[exactDone], seq++}, Pending{-1}});
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto wake = planWake(
            events, [](const Pending& p) { return p.source < 0; }, kBatchNs);
        if (wake.at > kHourNs) break;
        ++wakes;
        lastWake = wake.at;
        if (wake.exact) {
            ASSERT_EQ(wake.at, exact[exactDone]);
            ++exactDone;
        }
        for (std::size_t i = 0; i < grids.size(); ++i) {
            if (grids[i].deadline(next[i]) > wake.at) continue;
            const auto plan = planCatchUp(grids[i], next[i], wake.at, firingsWithin(grids[i], kBatchNs) + kMaxCatchUp);
            fired[i] += plan.runs;
            next[i] = plan.nextIndex;
        }
    }
    // Every firing due by the last wake of the hour has run, once.
    for (std::size_t i = 0; i < grids.size(); ++i) EXPECT_EQ(fired[i], grids[i].lastDue(lastWake)) << i;
    EXPECT_EQ(exactDone, exact.size());
    // One host wake-up per batch span, and one for each exact event.
    EXPECT_LE(wakes, kHourNs / kBatchNs + exact.size() + 1);
}

TEST(KernelBatches, ABatchRunsAllItsFiringsAndAStallBeyondItAtMostEightMore) {
    const FiringGrid tick{0, 1000000000ULL, 1024};
    const std::uint64_t perBatch = firingsWithin(tick, kBatchNs);
    const auto onTime = planCatchUp(tick, 1, tick.deadline(1) + kBatchNs, perBatch + kMaxCatchUp);
    EXPECT_EQ(onTime.runs, tick.lastDue(tick.deadline(1) + kBatchNs));
    const auto stalled = planCatchUp(tick, 1, tick.deadline(1) + 1000000000ULL, perBatch + kMaxCatchUp);
    EXPECT_EQ(stalled.runs, perBatch + kMaxCatchUp);
    EXPECT_EQ(stalled.nextIndex, tick.lastDue(tick.deadline(1) + 1000000000ULL) + 1);
}

}  // namespace
