// The kit's timers: a small table counting 125 ms ticks from the milliseconds each round is handed.
#include <array>

#include "kit_internal.h"

namespace eip {
namespace {

constexpr std::size_t kTimers = 16;

struct Timer {
    EipsTimerHandler handler = nullptr;
    bool running = false;
    u32 left = 0;  // ticks
};

std::array<Timer, kTimers> g_timers;
u32 g_spare_ms = 0;  // milliseconds short of a whole tick, carried to the next round

}  // namespace

void timers_reset() {
    g_timers = {};
    g_spare_ms = 0;
}

void timers_advance(u32 elapsed_ms) {
    g_spare_ms += elapsed_ms;
    const u32 ticks = g_spare_ms / kMsPerTick;
    g_spare_ms %= kMsPerTick;
    if (ticks == 0) return;
    for (std::size_t n = 0; n < kTimers; ++n) {
        Timer& t = g_timers[n];
        if (!t.running) continue;
        t.left = t.left > ticks ? t.left - ticks : 0;
        if (t.left != 0) continue;
        t.running = false;
        // The handler may restart this timer or any other.
        if (t.handler != nullptr) t.handler(static_cast<u16>(n));
    }
}

}  // namespace eip

using namespace eip;

u16 eips_timer_new(EipsTimerHandler handler) {
    for (std::size_t n = 0; n < kTimers; ++n) {
        if (g_timers[n].handler == nullptr) {
            g_timers[n] = Timer{handler, false, 0};
            return static_cast<u16>(n);
        }
    }
    return EIPS_NO_TIMER;
}

void eips_timer_start(u16 timer, u32 ticks) {
    if (timer >= kTimers) return;
    g_timers[timer].running = ticks != 0;
    g_timers[timer].left = ticks;
}

void eips_timer_stop(u16 timer) {
    if (timer < kTimers) g_timers[timer].running = false;
}

bool eips_timer_running(u16 timer) { return timer < kTimers && g_timers[timer].running; }
