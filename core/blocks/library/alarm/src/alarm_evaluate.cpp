// One evaluation of a channel alarm: suspension, inhibit, then the rule of its type.
#include <cmath>

#include "alarm_internal.h"
#include "model/instances.h"

namespace alarm_engine {

namespace {

constexpr u8 kStatusOk = 0;
constexpr u8 kStatusAboveRange = 2;
constexpr u8 kStatusBelowRange = 3;
constexpr u8 kStatusRanging = 5;
constexpr u8 kStatusNoData = 9;
constexpr i32 kMsPerTick = 125;
constexpr i32 kTicksPerSecond = 8;

bool frozen(u8 status) { return status == kStatusRanging || status == kStatusNoData; }
bool is_deviation(u8 type) {
    return type == ALM_TYPE_DEV_HIGH || type == ALM_TYPE_DEV_LOW || type == ALM_TYPE_DEV_BAND;
}

void acknowledge_if_requested(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram) {
    if (ram.ack_request != 0) acknowledge_alarm_condition(nv, ram);
}

// A not-active alarm whose condition holds: active once it has held for Dwell, unless blocked.
void dwell(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, i32 dt) {
    const i32 limit = nv.dwell;
    const i32 elapsed = ram.dwell_elapsed;
    if (limit <= 0 || elapsed >= limit) {
        if (ram.blocked == 0) assert_alarm_condition(nv, ram);
        return;
    }
    if (dt <= 0) return;
    const i64 grown = i64{elapsed} + i64{kMsPerTick} * dt;
    ram.dwell_elapsed = static_cast<i32>(grown < limit ? grown : limit);
}

// The state of a wired input: unwired and good inputs never fault, Ranging keeps what was found.
// True when the input forces the alarm.
bool check_input(ALM_RAM_DATA_T& ram, i32 source, u8 status) {
    if (source == -1 || status == kStatusOk) {
        ram.input_fault = 0;
        return false;
    }
    if (status == kStatusRanging) return false;
    ram.input_fault = 1;
    return true;
}

// A value that is not good decides the alarm: a bad one asserts it, a frozen one leaves it as it is.
bool value_decides(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, u8 status) {
    if (status == kStatusOk) return false;
    if (!frozen(status)) assert_alarm_condition(nv, ram);
    return true;
}

// A wired input that forces the alarm asserts it; one found faulty before leaves it as it is.
bool input_decides(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, bool forced) {
    if (forced) {
        assert_alarm_condition(nv, ram);
        return true;
    }
    return ram.input_fault != 0;
}

// The common tail of a level rule once the value is good: hold an active alarm, raise a new one.
void level(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, bool raise, bool hold, i32 dt) {
    if (ram.active != 0) {
        if (hold) {
            assert_alarm_condition(nv, ram);
            acknowledge_if_requested(nv, ram);
        } else {
            remove_alarm_condition(nv, ram);
        }
    } else if (raise) {
        acknowledge_if_requested(nv, ram);
        dwell(nv, ram, dt);
    } else {
        ram.blocked = 0;
        remove_alarm_condition(nv, ram);
    }
}

void level_types(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, const ALM_CHANNEL_VALUE_T& v, bool suspended, i32 dt) {
    const u8 type = nv.type;
    const bool absolute = type == ALM_TYPE_ABS_HIGH || type == ALM_TYPE_ABS_LOW;
    const bool forced = absolute ? check_input(ram, ram.threshold_source, nv.threshold_status)
                                 : check_input(ram, ram.reference_source, nv.reference_status);
    const bool high = type == ALM_TYPE_ABS_HIGH || type == ALM_TYPE_DEV_HIGH;
    if (v.status != kStatusOk) {
        if (v.status == (high ? kStatusBelowRange : kStatusAboveRange)) {
            remove_alarm_condition(nv, ram);
        } else if (!frozen(v.status)) {
            assert_alarm_condition(nv, ram);
        }
        return;
    }
    if (input_decides(nv, ram, forced)) return;
    if (!absolute && suspended) {
        if (ram.active != 0) remove_alarm_condition(nv, ram);
        return;
    }
    const f32 edge = absolute ? f32{nv.threshold} : (high ? nv.reference + nv.deviation : nv.reference - nv.deviation);
    const f32 h = nv.hysteresis;
    if (high) {
        level(nv, ram, v.value > edge, v.value >= edge - h, dt);
    } else {
        level(nv, ram, v.value < edge, v.value <= edge + h, dt);
    }
}

void band(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, const ALM_CHANNEL_VALUE_T& v, bool suspended, i32 dt) {
    const bool forced = check_input(ram, ram.reference_source, nv.reference_status);
    if (value_decides(nv, ram, v.status) || input_decides(nv, ram, forced)) return;
    const f32 upper = nv.reference + nv.deviation, lower = nv.reference - nv.deviation, h = nv.hysteresis;
    const f32 x = v.value;
    auto assertAck = [&] {
        assert_alarm_condition(nv, ram);
        acknowledge_if_requested(nv, ram);
    };
    if (ram.active != 0 && ram.band_side != 0) {
        if (suspended) {
            remove_alarm_condition(nv, ram);
            if (nv.status == ALM_STATUS_OFF) ram.band_side = 0;
        } else if (x >= upper - h) {
            assertAck();
        } else {
            remove_alarm_condition(nv, ram);
            if (nv.status == ALM_STATUS_OFF) {
                ram.band_side = 0;
            } else if (x < lower) {
                ram.band_side = 0;
                assertAck();
            }
        }
    } else if (ram.active != 0) {
        if (suspended) {
            remove_alarm_condition(nv, ram);
        } else if (x <= lower + h) {
            assertAck();
        } else {
            remove_alarm_condition(nv, ram);
            if (x > upper) {
                ram.band_side = 1;
                assertAck();
            }
        }
    } else if (suspended) {
        return;
    } else if (x > upper || x < lower) {
        acknowledge_if_requested(nv, ram);
        ram.band_side = x > upper ? 1 : 0;
        dwell(nv, ram, dt);
    } else {
        ram.band_side = 0;
        ram.blocked = 0;
        remove_alarm_condition(nv, ram);
    }
}

void digital(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, const ALM_CHANNEL_VALUE_T& v, i32 dt) {
    if (value_decides(nv, ram, v.status)) return;
    if (nv.type == ALM_TYPE_DIGITAL_HIGH) {
        level(nv, ram, v.value > 0.5f, v.value >= 0.5f, dt);
    } else {
        level(nv, ram, v.value < 0.5f, v.value <= 0.5f, dt);
    }
}

// Window ends are compared by signed difference, so the comparison holds across the wrap of now.
bool window_open(u32 end, u32 now) { return static_cast<i32>(end - now) > 0; }

void rate_of_change(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, const ALM_CHANNEL_VALUE_T& v, const Clock& clock) {
    const i32 dt = clock.dt;
    const f32 previous = ram.previous_value;
    const f32 d = nv.type == ALM_TYPE_RISE_ROC ? v.value - previous : previous - v.value;
    const i32 window = (i32{nv.average_time} / 1000) * kTicksPerSecond;
    f32 rate = ram.rate;
    u8 phase = static_cast<u8>(ram.rate_phase & 3);
    if (phase == kRatePhaseStarted) {
        if (dt > 0) {
            rate = d / static_cast<f32>(dt);
            phase = window_open(ram.window_end, clock.now) ? kRatePhaseAveraging : kRatePhaseEvaluating;
        } else {
            rate = 0.0f;
        }
    } else if (phase == kRatePhaseRestart) {
        rate = 0.0f;
    } else {
        if (phase == kRatePhaseAveraging && !window_open(ram.window_end, clock.now)) phase = kRatePhaseEvaluating;
        // No time passed: no new rate, never a division by it.
        if (dt > 0) {
            rate = dt < window ? (d + static_cast<f32>(window - dt) * rate) / static_cast<f32>(window)
                               : d / static_cast<f32>(dt);
        }
    }
    // A rate that is not a number restarts the measurement rather than stay in the average.
    if (!std::isfinite(rate)) {
        rate = 0.0f;
        phase = kRatePhaseRestart;
    }
    ram.previous_value = v.value;
    ram.rate = rate;

    bool forced = false;
    if (ram.amount_source == -1 || nv.amount_status == kStatusOk) {
        ram.input_fault = 0;
    } else if (nv.amount_status == kStatusRanging) {
        if (ram.input_fault != 0) phase = kRatePhaseRestart;
    } else {
        ram.input_fault = 1;
        forced = true;
    }
    ram.rate_phase = phase;

    // Neither a frozen nor a bad value may enter the next average.
    if (v.status != kStatusOk) ram.rate_phase = kRatePhaseRestart;
    if (value_decides(nv, ram, v.status) || input_decides(nv, ram, forced)) return;
    if (phase == kRatePhaseRestart) {
        ram.rate_phase = kRatePhaseStarted;
        ram.window_end = clock.now + static_cast<u32>(window);
        return;
    }
    if (phase != kRatePhaseEvaluating) return;
    static constexpr f32 kPerUnit[] = {1.0f, 60.0f, 3600.0f};
    const f32 m = nv.change_time < 3 ? kPerUnit[nv.change_time] : 1.0f;
    const bool over = rate * m * static_cast<f32>(kTicksPerSecond) > nv.amount;
    level(nv, ram, over, over, dt);
}

// Suspension applies only while the instrument is not running outside its start and recreate
// cycles; leaving it restores a deviation alarm from its Status.
bool suspension(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, u8 mode) {
    if ((mode & FBLOCK_MODE_NOT_RUNNING) != 0) {
        if ((mode & (FBLOCK_MODE_START | FBLOCK_MODE_RECREATE)) != 0) return false;
        ram.suspended = 1;
        return true;
    }
    if (ram.suspended != 0) {
        if (is_deviation(nv.type)) alm_restore_condition(nv, ram, false);
        ram.suspended = 0;
    }
    return false;
}

void off(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram) {
    ram.active = 0;
    ram.inactive = 1;
    ram.n_acknowledged = 0;
    ram.ack_request = 0;
    write_status(nv, ALM_STATUS_OFF);
}

}  // namespace

void evaluate(ALM_NV_DATA_T& nv, ALM_RAM_DATA_T& ram, const ALM_CHANNEL_VALUE_T& value, const Clock& clock) {
    ram.now = clock.now;
    ram.acknowledgement = 0;
    const bool suspended = suspension(nv, ram, clock.mode);
    if ((nv.inhibit & 1) != 0) {
        off(nv, ram);
        ram.dwell_elapsed = 0;
        if (nv.type == ALM_TYPE_RISE_ROC || nv.type == ALM_TYPE_FALL_ROC) ram.rate_phase = kRatePhaseRestart;
        return;
    }
    switch (nv.type) {
        case ALM_TYPE_OFF:
        case ALM_TYPE_DIGITAL_OFF: off(nv, ram); break;
        case ALM_TYPE_ABS_HIGH:
        case ALM_TYPE_ABS_LOW:
        case ALM_TYPE_DEV_HIGH:
        case ALM_TYPE_DEV_LOW: level_types(nv, ram, value, suspended, clock.dt); break;
        case ALM_TYPE_DEV_BAND: band(nv, ram, value, suspended, clock.dt); break;
        case ALM_TYPE_RISE_ROC:
        case ALM_TYPE_FALL_ROC: rate_of_change(nv, ram, value, clock); break;
        case ALM_TYPE_DIGITAL_HIGH:
        case ALM_TYPE_DIGITAL_LOW: digital(nv, ram, value, clock.dt); break;
        default: break;
    }
    ram.n_acknowledged = nv.status == ALM_STATUS_SAFE_NACK || nv.status == ALM_STATUS_ACTIVE_NACK ? 1 : 0;
}

}  // namespace alarm_engine
