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
using kernel::detail::planFirings;
using kernel::detail::planWake;
using kernel::detail::WakeNeed;

using kernel::detail::kBatchNs;
constexpr std::uint64_t kHourNs = 3600ULL * 1000000000ULL;

constexpr int kExact = -1;       // a one-shot that must come on time
constexpr int kSelfServed = -2;  // a task's own time-out, which runs what is due in the executor's place

struct Pending {
    int source;  // index into the grids, or one of the two above
};

struct HourRun {
    std::vector<std::uint64_t> fired;  // firings run, per grid
    std::size_t exactDone = 0;
    std::uint64_t wakes = 0;  // the executor's
    std::uint64_t lastWake = 0;
    std::uint64_t replans = 0;       // wakes only to plan again, for a one-shot armed after the plan
    std::uint64_t latestFiring = 0;  // how late a periodic firing ran at most
};

// The 60 Hz system clock: tick k begins at the first nanosecond at or after k/60 s.
std::uint64_t tickNs(std::uint64_t tick) { return (tick * 1000000000ULL + 59) / 60; }
std::uint64_t tickAtOrBefore(std::uint64_t ns) { return tickNs(ns * 60 / 1000000000ULL); }

WakeNeed needOf(std::uint64_t, const Pending& p) {
    if (p.source == kExact) return WakeNeed::Exact;
    return p.source == kSelfServed ? WakeNeed::SelfServed : WakeNeed::Batch;
}

// The executor's wakes over an hour: the periodic grids, one-shots that must come on time at the
// given instants (in order, each queued once the one before it has run), and tasks' own time-outs
// (`standIns`, in order), at which everything due runs without the executor. armedLate: the task
// woken by a one-shot arms the next only after the executor has planned its next wake.
HourRun runHour(const std::vector<FiringGrid>& grids, const std::vector<std::uint64_t>& exact, bool armedLate = false,
                const std::vector<std::uint64_t>& standIns = {}) {
    constexpr std::uint64_t kNever = ~0ULL;
    std::vector<std::uint64_t> next(grids.size(), 1);
    HourRun run;
    run.fired.assign(grids.size(), 0);
    bool armed = true;
    std::size_t standInsDone = 0;
    // The executor's queue: (deadline, sequence) keys in order.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, Pending>> events;
    for (;;) {
        events.clear();
        std::uint64_t seq = 0;
        for (std::size_t i = 0; i < grids.size(); ++i) {
            events.push_back({{grids[i].deadline(next[i]), seq++}, Pending{static_cast<int>(i)}});
        }
        if (run.exactDone < exact.size() && armed) events.push_back({{exact[run.exactDone], seq++}, Pending{kExact}});
        const std::uint64_t standInAt = standInsDone < standIns.size() ? standIns[standInsDone] : kNever;
        if (standInAt != kNever) events.push_back({{standInAt, seq++}, Pending{kSelfServed}});
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto plan = planWake(events, needOf, kBatchNs, tickAtOrBefore);
        const std::uint64_t planAt = plan ? plan->at : kNever;
        if (!armed && run.exactDone < exact.size()) {
            armed = true;
            if (exact[run.exactDone] < planAt) {
                ++run.replans;
                continue;
            }
        }
        const bool byStandIn = standInAt < planAt;
        const std::uint64_t at = byStandIn ? standInAt : planAt;
        if (at > kHourNs) break;
        if (!byStandIn) ++run.wakes;
        // Every time-out due by then ends with what runs then.
        while (standInsDone < standIns.size() && standIns[standInsDone] <= at) ++standInsDone;
        run.lastWake = at;
        // Everything due by the wake runs then; a one-shot exactly on time.
        if (run.exactDone < exact.size() && armed && exact[run.exactDone] <= at) {
            EXPECT_EQ(at, exact[run.exactDone]);
            ++run.exactDone;
            armed = !armedLate;
        }
        for (std::size_t i = 0; i < grids.size(); ++i) {
            if (grids[i].deadline(next[i]) > at) continue;
            run.latestFiring = std::max(run.latestFiring, at - grids[i].deadline(next[i]));
            const auto firings = planFirings(grids[i], next[i], at);
            run.fired[i] += firings.runs;
            next[i] = firings.nextIndex;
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

// Time-outs the executor ends itself (those armed before the clock last skipped), one at every tick
// of the 60 Hz system clock, each armed by the task the one before woke, once it runs: the board's
// periodic firings wait for those wakes instead of waking the host between them, and no time-out
// armed after the executor planned its wake comes due before that wake.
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

// An idle instrument has a task's time-out due at nearly every tick, which its own thread wakes for:
// the board's periodic firings run there, no later than a batch would have run them, and the
// executor wakes only for what must come on time. Where the tasks' time-outs stop, it takes the
// batches over.
TEST(KernelBatches, TasksOwnTimeOutsRunThePeriodicFiringsWithoutWakingTheExecutor) {
    constexpr std::uint64_t kTicks = 3600ULL * 60;
    const std::vector<std::uint64_t> exact = {1234567, 999999999, 1800000000001ULL, kHourNs - 5};
    for (const std::uint64_t ticksServed : {kTicks, kTicks / 2}) {
        std::vector<std::uint64_t> standIns;
        for (std::uint64_t tick = 1; tick <= ticksServed; ++tick) standIns.push_back(tickNs(tick));
        const HourRun run = runHour(kBoardSources, exact, false, standIns);
        EXPECT_EQ(run.exactDone, exact.size());
        for (std::size_t i = 0; i < kBoardSources.size(); ++i) {
            EXPECT_EQ(run.fired[i], kBoardSources[i].lastDue(run.lastWake)) << i;
        }
        EXPECT_LE(run.latestFiring, kBatchNs) << ticksServed;
        const std::uint64_t unserved = kTicks - ticksServed;
        EXPECT_GE(run.wakes, unserved) << ticksServed;
        EXPECT_LE(run.wakes, unserved + exact.size() + 1) << ticksServed;
    }
}

// What the executor wakes for, event by event: a self-served time-out runs the batch it falls in and
// a watchdog timer of its own tick, never a one-shot.
TEST(KernelBatches, TheExecutorWakesOnlyForWhatNoSelfServedTimeOutRuns) {
    using Queue = std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, WakeNeed>>;
    const std::uint64_t t1 = tickNs(1);
    const std::uint64_t t2 = tickNs(2);
    struct Case {
        const char* what;
        Queue queue;
        bool wakes;
        std::uint64_t at;
        bool exact;
    };
    const Case cases[] = {
        {"a batch alone ends on its tick", {{{100, 0}, WakeNeed::Batch}}, true, t1, false},
        {"a time-out of that tick runs it",
         {{{100, 0}, WakeNeed::Batch}, {{t1, 1}, WakeNeed::SelfServed}},
         false,
         0,
         false},
        {"one beyond the batch does not",
         {{{100, 0}, WakeNeed::Batch}, {{t2, 1}, WakeNeed::SelfServed}},
         true,
         t1,
         false},
        {"a watchdog timer alone", {{{t1, 0}, WakeNeed::OnTick}}, true, t1, true},
        {"a watchdog timer before a time-out of its tick",
         {{{t1, 0}, WakeNeed::OnTick}, {{t1, 1}, WakeNeed::SelfServed}},
         false,
         0,
         false},
        {"a watchdog timer after one", {{{t1, 0}, WakeNeed::SelfServed}, {{t1, 1}, WakeNeed::OnTick}}, false, 0, false},
        {"a watchdog timer a tick before one",
         {{{t1, 0}, WakeNeed::OnTick}, {{t2, 1}, WakeNeed::SelfServed}},
         true,
         t1,
         true},
        {"a one-shot at a time-out's instant",
         {{{t1, 0}, WakeNeed::Exact}, {{t1, 1}, WakeNeed::SelfServed}},
         true,
         t1,
         true},
        {"a one-shot after a served batch",
         {{{100, 0}, WakeNeed::Batch}, {{t1, 1}, WakeNeed::SelfServed}, {{t2, 2}, WakeNeed::Exact}},
         true,
         t2,
         true},
    };
    for (const Case& c : cases) {
        const auto plan = planWake(
            c.queue, [](std::uint64_t, WakeNeed need) { return need; }, kBatchNs, tickAtOrBefore);
        ASSERT_EQ(plan.has_value(), c.wakes) << c.what;
        if (!plan) continue;
        EXPECT_EQ(plan->at, c.at) << c.what;
        EXPECT_EQ(plan->exact, c.exact) << c.what;
    }
}

TEST(KernelBatches, ABatchRunsAllItsFiringsAndAStallBeyondItLapsesAllButTheLast) {
    const FiringGrid tick{0, 1000000000ULL, 1024};
    const auto onTime = planFirings(tick, 1, tick.deadline(1) + kBatchNs);
    EXPECT_EQ(onTime.runs, tick.lastDue(tick.deadline(1) + kBatchNs));
    EXPECT_EQ(onTime.lapsed, 0u);
    const auto stalled = planFirings(tick, 1, tick.deadline(1) + 1000000000ULL);
    EXPECT_EQ(stalled.runs, 1u);
    EXPECT_EQ(stalled.lapsed, 1024u) << "a second of firings passed, counted";
    EXPECT_EQ(stalled.nextIndex, 1026u) << "the grid goes on after the firing at the stall's end";
}

}  // namespace
