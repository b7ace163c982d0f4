#pragma once
// The absolute firing grid of a periodic source (exact rational period) and the catch-up rule after
// a stall. Pure arithmetic, kept apart so it can be checked without a clock.
#include <algorithm>
#include <cstdint>

namespace kernel::detail {

struct FiringGrid {
    std::uint64_t startNs;
    std::uint64_t periodNum;  // period = periodNum / periodDen nanoseconds
    std::uint64_t periodDen;

    // Firing k (k >= 1) is due at startNs + floor(k * num / den).
    std::uint64_t deadline(std::uint64_t k) const {
        return startNs + static_cast<std::uint64_t>(static_cast<unsigned __int128>(k) * periodNum / periodDen);
    }

    // The last firing due at `now`, 0 when none is.
    std::uint64_t lastDue(std::uint64_t now) const {
        if (now < startNs) return 0;
        // deadline(k) <= now  <=>  k * num < (now - start + 1) * den
        const auto bound = static_cast<unsigned __int128>(now - startNs + 1) * periodDen;
        return static_cast<std::uint64_t>((bound + periodNum - 1) / periodNum) - 1;
    }
};

struct CatchUp {
    std::uint64_t runs;       // firings to run now
    std::uint64_t nextIndex;  // the firing to schedule after them
};

// The firings of a grid that fall within a span (rounded up): a batch of that span runs them all
// without counting them as missed.
inline std::uint64_t firingsWithin(const FiringGrid& grid, std::uint64_t spanNs) {
    const auto scaled = static_cast<unsigned __int128>(spanNs) * grid.periodDen;
    return static_cast<std::uint64_t>((scaled + grid.periodNum - 1) / grid.periodNum);
}

// Beyond the firings a batch holds, a stall is caught up by at most this many per source.
inline constexpr std::uint64_t kMaxCatchUp = 8;
// Real mode: periodic firings (and timer steps, sourceAddTimerStep) are taken in batches, the
// executor waking at most once per this span for them (each firing still runs, in order); one-shot
// sources, watchdog timers and the time-outs of timed waits wake it on time. Two 1024 Hz sources
// would otherwise wake the host about 2,000 times a second. The span is just over a tick of the 60 Hz
// system clock, so a batch always reaches the next tick, where tasks' time-outs wake the host anyway:
// a shorter span woke it once more between most ticks.
inline constexpr std::uint64_t kBatchNs = 17000000;
// A batchable event scheduled while the executor waits may run this much later still, when it comes
// due just before the batch the executor waits for (it joins that batch instead of waking it).
inline constexpr std::uint64_t kBatchSlackNs = 1000000;

// Real clock: when the executor next wakes. Periodic firings may run up to one batch span late, so
// those falling due near each other cost the host one wake-up; the other events (one-shot sources,
// watchdog timers, wait time-outs) wake it on time.
struct WakePlan {
    std::uint64_t at;
    bool exact;  // woken for an event that must run on time
};

// `events` iterates (deadline, event) pairs in deadline order, not empty; exact(event) tells the
// events that may not wait for the batch; tickAtOrBefore(ns) is the system clock's last tick at or
// before ns. A batch ends on a tick when one falls within its span: tasks' time-outs all lie on
// ticks, so one armed right after the batch woke its task is never due before the planned wake,
// and the executor is not woken again only to move its wake.
template <typename Events, typename Exact, typename TickAtOrBefore>
WakePlan planWake(const Events& events, Exact exact, std::uint64_t batchNs, TickAtOrBefore tickAtOrBefore) {
    const std::uint64_t first = events.begin()->first.first;
    const std::uint64_t tick = tickAtOrBefore(first + batchNs);
    const std::uint64_t batchEnd = tick >= first ? tick : first + batchNs;
    for (const auto& [key, e] : events) {
        if (key.first > batchEnd) break;
        if (exact(e)) return WakePlan{key.first, true};
    }
    return WakePlan{batchEnd, false};
}

// Firing `due` is being handled at `now`: run it and the others missed since, at most maxRuns in all;
// the rest are dropped and the grid goes on from the first firing still in the future.
inline CatchUp planCatchUp(const FiringGrid& grid, std::uint64_t due, std::uint64_t now, std::uint64_t maxRuns) {
    const std::uint64_t last = std::max(grid.lastDue(now), due);
    return CatchUp{std::min(last - due + 1, maxRuns), last + 1};
}

}  // namespace kernel::detail
