// The timer block. Its whole state is non-volatile, so a running timer carries on after a restart.
// It counts the engine's sample period, which the monotonic tick count measures: setting the
// clock moves no timer.
#include "blockgen/Timer.h"
#include "access/rights.h"
#include "engine/engine.h"
#include "model/instances.h"
#include "nvol/nvol.h"

namespace {

enum Mode : u8 { MODE_OFF = 0, MODE_ON_PULSE = 1, MODE_ON_DELAY = 2, MODE_ONE_SHOT = 3, MODE_MIN_ON = 4 };
constexpr f32 kMsPerSecond = 1000.0f;

struct State {
    u8 out, triggered, in;
    i32 elapsed, time;
};

void on_pulse(State& s, u8 previous, i32 step) {
    if (s.in != 0 && previous == 0) {  // every rising edge (re)starts the pulse
        s.out = 1;
        s.triggered = 1;
        s.elapsed = 0;
    }
    if (s.elapsed >= s.time) {
        s.out = s.triggered = 0;
        s.elapsed = 0;
    } else if (s.triggered != 0) {
        s.elapsed += step;
    }
}

void on_delay(State& s, i32 step) {
    if (s.in == 0) {
        s.out = s.triggered = 0;
        s.elapsed = 0;
        return;
    }
    s.triggered = 1;
    if (s.elapsed >= s.time) {
        s.out = 1;
        s.elapsed = s.time;
    } else {
        s.elapsed += step;
    }
}

// Time is the on-time left: each cycle with In on uses some of it up.
void one_shot(State& s, i32 step) {
    s.triggered = 1;
    s.out = s.in;
    if (s.in != 0) {
        s.time -= step;
        s.elapsed += step;
    }
}

// Output follows In on at once and stays on for Time after In goes off.
void min_on(State& s, i32 step) {
    if (s.in != 0) {
        s.out = 1;
        s.triggered = 0;
        s.elapsed = 0;
    }
    if (s.out != 0 && s.in == 0) {
        s.triggered = 1;
        s.elapsed += step;
    }
    if (s.elapsed >= s.time) {
        s.out = s.triggered = 0;
        s.elapsed = 0;
    }
}

}  // namespace

void Timer_execute(u8 mode, u8*, u8* nv, u8*, u8) {
    if ((mode & FBLOCK_MODE_CONFIG) != 0) return;
    auto* n = reinterpret_cast<Timer_nv_t*>(nv);
    const i32 step = static_cast<i32>(exe_get_sample_period() * kMsPerSecond);
    State s{n->output, n->triggered, n->trigger_in, n->elapsed, n->time};
    const u8 kind = n->mode;
    if (kind == MODE_OFF || kind > MODE_MIN_ON || s.time <= 0) {
        s = State{0, 0, s.in, 0, 0};
    } else if (kind == MODE_ON_PULSE) {
        on_pulse(s, n->previous_in, step);
    } else if (kind == MODE_ON_DELAY) {
        on_delay(s, step);
    } else if (kind == MODE_ONE_SHOT) {
        one_shot(s, step);
    } else {
        min_on(s, step);
    }
    nvol_write_boolean_m(s.out, &n->output, 0);
    nvol_write_boolean_m(s.triggered, &n->triggered, 0);
    nvol_write_boolean_m(s.in, &n->previous_in, 0);
    nvol_write_time32_m(s.elapsed, reinterpret_cast<u8*>(&n->elapsed), 0);
    nvol_write_time32_m(s.time, reinterpret_cast<u8*>(&n->time), 0);
}

void Timer_cold_start(u8, u8*, u8*, u8) {}

u8 Timer_AvailAlt(u16, u8*, u8*, u8, u8 connection) {
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 Timer_Effects(u16, u8*, u8*, u8, u8) { return 1; }
