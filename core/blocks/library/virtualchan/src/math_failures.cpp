// The virtual channels' maths-failure flags, one bit per channel.
#include "virtualchan/math_failures.h"

#include <array>
#include <atomic>

namespace {

constexpr unsigned kChannels = 256;
std::array<std::atomic<u32>, kChannels / 32> g_flags{};

}  // namespace

void virtualchan_set_math_failure(u8 channel, bool failed) {
    const u32 bit = u32{1} << (channel % 32);
    std::atomic<u32>& word = g_flags[channel / 32];
    if (failed) {
        word.fetch_or(bit, std::memory_order_relaxed);
    } else {
        word.fetch_and(~bit, std::memory_order_relaxed);
    }
}

bool virtualchan_any_math_failure() {
    for (const std::atomic<u32>& word : g_flags) {
        if (word.load(std::memory_order_relaxed) != 0) return true;
    }
    return false;
}
