#pragma once
// The absolute firing grid of a periodic source (exact rational period), the real clock's batches
// and the lapse after a stall. Pure arithmetic, kept apart so it can be checked without a clock.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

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

struct FiringRun {
    std::uint64_t runs;        // firings to run now
    std::uint64_t nextIndex;   // the firing to schedule after them
    std::uint64_t lapsed = 0;  // firings that passed while the executor was held up, counted, not run
};

// Real mode: periodic firings (and timer steps, sourceAddTimerStep) are taken in batches, run at
// most once per this span (each firing still runs, in order); one-shot sources and watchdog timers
// run on time. Two 1024 Hz sources would otherwise wake the host about 2,000 times a second. The span
// is just over a tick of the 60 Hz system clock, so a batch always reaches the next tick, where a
// task's time-out wakes the host anyway and its thread runs the batch.
inline constexpr std::uint64_t kBatchNs = 17000000;
// A batchable event scheduled while the executor waits may run this much later still, when it comes
// due just before the batch the executor waits for (it joins that batch instead of waking it).
inline constexpr std::uint64_t kBatchSlackNs = 1000000;

// Real clock: when the executor next wakes. Periodic firings may run up to one batch span late, so
// those falling due near each other cost the host one wake-up; the other events (one-shot sources,
// watchdog timers) wake it on time. A self-served time-out wakes its own thread, which then runs
// everything due by then in the executor's place: a batch reaching it needs no wake of its own.
struct WakePlan {
    std::uint64_t at;
    bool exact;  // woken for an event that must run on time
};

// Exact: on time. OnTick: on time, at a system tick; a self-served time-out of that tick runs it.
// Batch: with the batch it falls in. SelfServed: its thread runs what is due by then.
enum class WakeNeed { Exact, OnTick, Batch, SelfServed };

// A self-served time-out whose deadline another already has wakes its own thread this much later,
// if that one's thread has not woken it by then (it was taken out of the queue before it came).
inline constexpr std::uint64_t kSelfServedLagNs = 1000000;

// `events` iterates (deadline, event) pairs in deadline order; need(deadline, event) classifies each;
// tickAtOrBefore(ns) is the system clock's last tick at or before ns. A batch ends on a tick when
// one falls within its span: tasks' time-outs all lie on ticks, so one armed right after the batch
// woke its task is never due before the planned wake. Nothing when no event needs the executor.
template <typename Events, typename Need, typename TickAtOrBefore>
std::optional<WakePlan> planWake(const Events& events, Need need, std::uint64_t batchNs,
                                 TickAtOrBefore tickAtOrBefore) {
    std::optional<std::uint64_t> batchEnd;
    std::optional<std::uint64_t> servedAt;  // the last self-served time-out's deadline
    for (auto it = events.begin(); it != events.end(); ++it) {
        const std::uint64_t at = it->first.first;
        if (batchEnd && at > *batchEnd) break;
        switch (need(at, it->second)) {
            case WakeNeed::Exact: return WakePlan{at, true};
            case WakeNeed::OnTick: {
                bool served = servedAt == at;
                for (auto same = std::next(it); !served && same != events.end() && same->first.first == at; ++same) {
                    served = need(at, same->second) == WakeNeed::SelfServed;
                }
                if (!served) return WakePlan{at, true};
                break;
            }
            case WakeNeed::SelfServed:
                batchEnd.reset();
                servedAt = at;
                break;
            case WakeNeed::Batch:
                if (!batchEnd) {
                    const std::uint64_t tick = tickAtOrBefore(at + batchNs);
                    batchEnd = tick >= at ? tick : at + batchNs;
                }
                break;
        }
    }
    if (batchEnd) return WakePlan{*batchEnd, false};
    return std::nullopt;
}

// Real clock: a batchable event (a periodic firing or a timer step) this far behind its deadline is
// owed, not merely waiting for its batch: the executor was held up (a stalled host). The firings
// that passed meanwhile are not replayed one by one: the source is handed them as one lapse, counted,
// and fires once, at the last instant of its grid that has come.
inline constexpr std::uint64_t kOwedAfterNs = kBatchNs + kBatchSlackNs;
inline bool owedAt(std::uint64_t deadlineNs, std::uint64_t now) { return deadlineNs + kOwedAfterNs < now; }

// Firing `due` is handled at `now`: with every firing due by now; when it is owed, all but the
// last of them lapse.
inline FiringRun planFirings(const FiringGrid& grid, std::uint64_t due, std::uint64_t now) {
    const std::uint64_t last = std::max(grid.lastDue(now), due);
    if (owedAt(grid.deadline(due), now)) return FiringRun{1, last + 1, last - due};
    return FiringRun{last - due + 1, last + 1};
}

}  // namespace kernel::detail
