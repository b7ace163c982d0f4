// The virtual channels' maths-failure flags, one bit per channel.
#include "virtualchan/math_failures.h"

#include <array>
#include <atomic>

namespace {

constexpr unsigned kChannels = 250;
// Rounding up gives (250 + 31) / 32 = 8 words.
std::array<std::atomic<u32>, (kChannels + 31) / 32> g_math_failures{};

}  // namespace

void virtualchan_update_math_failure_flags(u8 instance, u8 set) {
    if (instance >= kChannels) return;
    // Instance 37 uses bit 5 of word 1. The atomic OR and AND below leave the other channels' bits
    // untouched.
    const u32 bit = u32{1} << (instance % 32);
    std::atomic<u32>& word = g_math_failures[instance / 32];
    if (set != 0) {
        word.fetch_or(bit, std::memory_order_relaxed);
    } else {
        word.fetch_and(~bit, std::memory_order_relaxed);
    }
}

// Words are loaded one after another, so the answer is no snapshot of one instant.
bool virtualchan_any_math_failure() {
    for (const std::atomic<u32>& word : g_math_failures) {
        if (word.load(std::memory_order_relaxed) != 0) return true;
    }
    return false;
}
