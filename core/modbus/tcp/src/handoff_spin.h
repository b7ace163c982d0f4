#pragma once
// Both ends of the connection/driver hand-off look at a shared word for a short while before they
// block on their exchange: the other side usually answers within microseconds, while waking a
// blocked task costs far more on a busy host. The look is bounded; afterwards the caller blocks on
// its exchange as always, so what travels and in what order stays the same.
#include <sched.h>

#include <atomic>

#include "base/types.h"

namespace mbtcp {

// Returns once the word is not 0, or after the bound.
inline void spin_while_zero(const std::atomic<u32>& word) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds && word.load(std::memory_order_acquire) == 0; ++round) {
        sched_yield();
    }
}

}  // namespace mbtcp
