#pragma once
// Waiting on a running instrument or a peer by asking again and again. Asks after the first come
// after a pause, short at first (most answers come at once), then longer, so that a wait of a
// minute costs little CPU; every wait is bounded by time, never by a count of asks (whose length
// would depend on the speed of the machine).
#include <algorithm>
#include <chrono>
#include <concepts>
#include <thread>

namespace apptest {

// The pause after the asks made so far (one or more): 50 ms, doubling up to 400 ms.
inline std::chrono::milliseconds pauseAfter(int asks) {
    return std::chrono::milliseconds(50 << std::clamp(asks - 1, 0, 3));
}

// Asks until done() answers true or the bound has passed (asking once more at the bound); whether
// it did.
template <std::predicate Done>
bool waitUntil(std::chrono::steady_clock::duration bound, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (int asks = 1;; ++asks) {
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pauseAfter(asks), deadline - now));
    }
}

}  // namespace apptest
