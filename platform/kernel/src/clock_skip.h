#pragma once
// Real mode: the clock moves on over a short wait instead of sleeping through it on the host, when
// every task is blocked in the kernel and the wait ends at a one-shot event (a timer, a time-out).
// Simulated hardware timing (bus delays of tens of microseconds to a millisecond, each a one-shot
// timer the driver blocks on) then costs no host time. Periodic sources are never skipped to, and
// the clock runs ahead of the host's by a bounded amount in all, so it never races: once the
// allowance is spent every wait is slept again. Pure arithmetic, kept apart to be checked alone.
#include <cstdint>

namespace kernel::detail {

struct SkipAllowance {
    static constexpr std::uint64_t kLongestSkipNs = 2000000;  // one wait of at most 2 ms
    static constexpr std::uint64_t kTotalNs = 250000000;      // 250 ms ahead of the host at most
    std::uint64_t skippedNs = 0;                              // how far ahead the clock runs

    // Whether a wait of `gapNs` for a one-shot event may be skipped.
    bool allows(std::uint64_t gapNs) const { return gapNs <= kLongestSkipNs && skippedNs + gapNs <= kTotalNs; }
};

}  // namespace kernel::detail
