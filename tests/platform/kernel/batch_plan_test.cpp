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

struct HourRun {
    std::vector<std::uint64_t> fired;  // firings run, per grid
    std::size_t exactDone = 0;
    std::uint64_t wakes = 0;
    std::uint64_t lastWake = 0;
    std::uint64_t replans = 0;  // wakes only to plan again, for a one-shot armed after the plan
};

// The 60 Hz system clock: tick k begins at the first nanosecond at or after k/60 s.
std::uint64_t tickNs(std::uint64_t tick) { return (tick * 1000000000ULL + 59) / 60; }
std::uint64_t tickAtOrBefore(std::uint64_t ns) { return tickNs(ns * 60 / 1000000000ULL); }

// The executor's wakes over an hour: the periodic grids, and one-shots that must come on time at
// the given instants (in order, each queued once the one before it has run). armedLate: the task
// woken by a one-shot arms the next only after the executor has planned its next wake.
HourRun runHour(const std::vector<FiringGrid>& grids, const std::vector<std::uint64_t>& exact, bool armedLate = false) {
    std::vector<std::uint64_t> next(grids.size(), 1);
    HourRun run;
    run.fired.assign(grids.size(), 0);
    bool armed = true;
    // The executor's queue: (deadline, sequence) keys in order.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, Pending>> events;
    for (;;) {
        events.clear();
        std::uint64_t seq = 0;
        for (std::size_t i = 0; i < grids.size(); ++i) {
            events.push_back({{grids[i].deadline(next[i]), seq++}, Pending{static_cast<int>(i)}});
        }
        if (run.exactDone < exact.size() && armed) events.push_back({{exact[run.exactDone], seq++}, Pending{-1}});
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto wake = planWake(
            events, [](const Pending& p) { return p.source < 0; }, kBatchNs, tickAtOrBefore);
        if (!armed && run.exactDone < exact.size()) {
            armed = true;
            if (exact[run.exactDone] < wake.at) {
                ++run.replans;
                continue;
            }
        }
        if (wake.at > kHourNs) break;
        ++run.wakes;
        run.lastWake = wake.at;
        // Everything due by the wake runs then; a one-shot exactly on time.
        if (run.exactDone < exact.size() && armed && exact[run.exactDone] <= wake.at) {
            EXPECT_EQ(wake.at, exact[run.exactDone]);
            ++run.exactDone;
            armed = !armedLate;
        }
        for (std::size_t i = 0; i < grids.size(); ++i) {
            if (grids[i].deadline(next[i]) > wake.at) continue;
            const auto plan = planCatchUp(grids[i], next[i], wake.at, firingsWithin(grids[i], kBatchNs) + kMaxCatchUp);
            run.fired[i] += plan.runs;
            next[i] = plan.nextIndex;
        }
    }
    return run;
}

const std::vector<FiringGrid> kBoardSources = {
    {0, 1000000000ULL, 1024},    // processor tick
    {333, 1000000000ULL, 1024},  // FPGA tick, started a little later
    {0, 1000000000ULL, 64},      // board supervisor
};

TEST(KernelBatches, EveryPeriodicSourceFiresOnItsGridForAnHour) {
    std::vector<FiringGrid> grids = kBoardSources;
    grids.push_back({0, 1000000000ULL, 60});  // a system-clock poll
    grids.push_back({17, 3000000000ULL, 7});  // an awkward rational period
    // One-shots that must come on time, at odd places of the hour.
    const std::vector<std::uint64_t> exact = {1234567, 999999999, 1800000000001ULL, kHourNs - 5};
    const HourRun run = runHour(grids, exact);
    // Every firing due by the last wake of the hour has run, once.
    for (std::size_t i = 0; i < grids.size(); ++i) EXPECT_EQ(run.fired[i], grids[i].lastDue(run.lastWake)) << i;
    EXPECT_EQ(run.exactDone, exact.size());
    // One host wake-up per tick (a batch ends on one), and one for each exact event.
    EXPECT_LE(run.wakes, tickAtOrBefore(kHourNs) * 60 / 1000000000ULL + exact.size() + 1);
}

// An idle instrument has a task's time-out due at nearly every tick of the 60 Hz system clock, each
// armed by the task the one before woke, once it runs: the board's periodic firings wait for those
// wakes instead of waking the host between them, and no time-out armed after the executor planned
// its wake comes due before that wake.
TEST(KernelBatches, PeriodicFiringsRunAtTheSystemTicksTimeOutsWithoutWakesOfTheirOwn) {
    constexpr std::uint64_t kTicks = 3600ULL * 60;
    std::vector<std::uint64_t> timeOuts;
    for (std::uint64_t tick = 1; tick <= kTicks; ++tick) timeOuts.push_back(tickNs(tick));
    for (const bool armedLate : {false, true}) {
        const HourRun run = runHour(kBoardSources, timeOuts, armedLate);
        EXPECT_EQ(run.exactDone, timeOuts.size());
        for (std::size_t i = 0; i < kBoardSources.size(); ++i) {
            EXPECT_EQ(run.fired[i], kBoardSources[i].lastDue(run.lastWake)) << i;
        }
        EXPECT_LE(run.wakes, kTicks + 1);
        EXPECT_EQ(run.replans, 0u) << "armed late: " << armedLate;
    }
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
