#include "net/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<bool> g_seeded{false};
std::atomic<std::uint32_t> g_seed{0};

}  // namespace

void ipcom_srand(std::uint32_t seed) {
    g_seed = seed;
    g_seeded = true;
}

std::uint32_t ipcom_random() {
    std::uint32_t word = 0;
    for (;;) {
        const ssize_t n = getrandom(&word, sizeof word, 0);
        if (n == static_cast<ssize_t>(sizeof word)) return word;
        // Words of four bytes are never cut short once the pool is ready; only a signal interrupts.
        if (n < 0 && errno != EINTR) {
            // No predictable fallback: a guessable session id or key is worse than a stop.
            std::perror("ipcom_random: getrandom");
            std::abort();
        }
    }
}

std::optional<std::uint32_t> net::randomSeed() {
    if (!g_seeded) return std::nullopt;
    return g_seed.load();
}

void net::resetRandomSeed() { g_seeded = false; }
