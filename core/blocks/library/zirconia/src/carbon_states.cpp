// The probe's purging (clean) cycle and the internal impedance test.
#include <algorithm>

#include "carbon_internal.h"
#include "nvol/nvol.h"

namespace carbon {
namespace {

// Passed as the same argument by each of the three writers below.
constexpr u8 kEngine = 0;

void put_time(bei32& field, i32 value) { nvol_write_time32_m(value, reinterpret_cast<u8*>(&field), kEngine); }
void put_flag(u8& field, u8 value) { nvol_write_uint8_m(value, &field, kEngine); }
void put_float(befloat& field, f32 value) { nvol_write_float32_m(reinterpret_cast<u8*>(&field), kEngine, value); }

void advance(bei32& timer, i32 period) { timer = static_cast<i32>(timer) + period; }

// Both conditions are strict about the setting: a frequency of 3000 ms or less is never due.
// step_probe caps elapsed_time at the frequency, so the result stays true from cycle to cycle
// until a handler puts the time back to 0.
bool due(const carbon_nv_t* nv) {
    return nv->clean_frequency > kMinCleanFrequencyMs && nv->elapsed_time >= nv->clean_frequency;
}

// Back to Measure with a Balance Integral pulse, or Not Ready when the probe is not OK.
void measure_or_not_ready(carbon_ram_t* ram, bool ok) {
    ram->probe_state = ok ? STATE_MEASURE : STATE_NOT_READY;
    if (ok) ram->balance_integral = 1;
}

// A clean that is due or asked for but cannot start: the request stays, Cant Clean is raised.
void cannot_clean(carbon_ram_t* ram, carbon_nv_t* nv, bool is_due) {
    ram->clean_probe = 1;
    if (is_due) put_time(nv->elapsed_time, 0);
    put_flag(nv->cant_clean, 1);
}

// Starts a clean or an impedance test, the clean first when both are wanted; the impedance request
// then waits, because the state has already left Measure. A clean refused by clean_enable leaves
// the state in Measure, so the test can still start in that same cycle.
void measure(carbon_ram_t* ram, carbon_nv_t* nv, bool ok) {
    const bool is_due = due(nv);
    if (!ok) {
        ram->probe_state = STATE_NOT_READY;
    } else if (is_due || ram->clean_probe != 0) {
        if (nv->clean_enable != 0) {
            // A clean that is merely due becomes a request as well, because clean() takes a zero
            // clean_probe as an abort.
            ram->clean_probe = 1;
            put_time(nv->elapsed_time, 0);
            ram->clean_timer = 0;
            // The reading before the air goes in is the reference for recovery: from 1000 mV,
            // clean_recovery waits for at least 950 mV.
            ram->start_mv = f32{ram->work_mv};
            put_flag(nv->cant_clean, 0);
            ram->probe_state = STATE_CLEAN;
        } else {
            cannot_clean(ram, nv, is_due);
        }
    } else {
        put_flag(nv->cant_clean, 0);
    }
    if (ram->probe_state == STATE_MEASURE && ram->imp_request != 0) {
        // The test shares clean_timer and start_mv with the clean; the two never overlap since
        // each has its own state.
        ram->clean_timer = 0;
        ram->start_mv = f32{ram->work_mv};
        ram->probe_state = STATE_TEST_IMPEDANCE;
    }
}

// Ends in recovery on either path. The abort conditions are tested first, so an abort in the cycle
// where the time runs out still counts as an abort.
void clean(carbon_ram_t* ram, carbon_nv_t* nv, bool ok, i32 period) {
    advance(ram->clean_timer, period);
    const bool too_hot = ram->temp_input > nv->clean_max_temp;
    if (ram->clean_abort != 0 || !ok || too_hot || ram->clean_probe == 0) {
        ram->recovery_timer = 0;
        // -1 stands in for a probe reading when the clean was cut short; a completed clean stores
        // probe_input here.
        put_float(nv->last_clean, -1.0f);
        ram->clean_abort = 0;
        ram->probe_state = STATE_CLEAN_RECOVERY;
        put_flag(nv->clean_abort_status, 1);
        // Set only for excess temperature, which tells that cause apart from a request, bad inputs
        // or a withdrawn clean_probe.
        put_flag(nv->clean_temp_status, too_hot ? 1 : 0);
    } else if (ram->clean_timer >= nv->clean_time) {
        ram->recovery_timer = 0;
        put_float(nv->last_clean, ram->probe_input);
        ram->probe_state = STATE_CLEAN_RECOVERY;
        put_flag(nv->clean_abort_status, 0);
        put_flag(nv->clean_temp_status, 0);
    }
}

// Success is tested before the timeout, so a probe that recovers in the very cycle the limit is
// passed raises no fault. While ok is false the state just waits for max_rcov_time.
void clean_recovery(carbon_ram_t* ram, carbon_nv_t* nv, bool ok, i32 period) {
    advance(ram->recovery_timer, period);
    if (ok && ram->work_mv >= 0.95f * ram->start_mv && ram->recovery_timer > nv->min_rcov_time) {
        ram->probe_fault = 0;
        ram->clean_probe = 0;
        put_time(nv->clean_rcov_time, ram->recovery_timer);
        ram->probe_state = STATE_MEASURE;
        ram->balance_integral = 1;
    } else if (ram->recovery_timer > nv->max_rcov_time) {
        ram->probe_fault = 1;
        ram->clean_probe = 0;
        // A recovery time of 0 records that the probe did not recover in time.
        put_time(nv->clean_rcov_time, 0);
        measure_or_not_ready(ram, ok);
    }
}

void test_impedance(carbon_ram_t* ram, carbon_nv_t* nv, bool ok, i32 period) {
    advance(ram->clean_timer, period);
    if (ram->imp_abort != 0 || !ok || ram->imp_request == 0) {
        ram->recovery_timer = 0;
        put_float(nv->imp_last_result, -1.0f);
        put_flag(nv->imp_result_high, 0);
        ram->imp_abort = 0;
        ram->probe_state = STATE_IMP_RECOVERY;
    } else if (ram->clean_timer >= kImpedanceTestMs) {
        // The recovery is timed from the end of the test, as after a clean.
        ram->recovery_timer = 0;
        const f32 input = ram->probe_input;
        // The drop from the starting value relative to the present input, scaled by imp_factor:
        // start 1000, input 800 and factor 100 give 200 * 100 / 800 = 25.
        const f32 result = (ram->start_mv - input) * nv->imp_factor / input;
        put_float(nv->imp_last_result, result);
        put_flag(nv->imp_result_high, result > nv->imp_limit ? 1 : 0);
        ram->probe_state = STATE_IMP_RECOVERY;
    }
}

// Unlike a clean there is no minimum time, and the voltage must return to 99% of the start: 990 mV
// from 1000 mV.
void impedance_recovery(carbon_ram_t* ram, carbon_nv_t* nv, bool ok, i32 period) {
    advance(ram->recovery_timer, period);
    if (ok && ram->work_mv >= 0.99f * ram->start_mv) {
        ram->imp_fault = 0;
        ram->imp_request = 0;
        put_time(nv->imp_rcov_time, ram->recovery_timer);
        ram->probe_state = STATE_MEASURE;
        ram->balance_integral = 1;
    } else if (ram->recovery_timer > nv->imp_rcov_limit) {
        ram->imp_fault = 1;
        ram->imp_request = 0;
        put_time(nv->imp_rcov_time, 0);
        measure_or_not_ready(ram, ok);
    }
}

// Nothing starts from here. Once ok returns, pending requests are left as they are for measure()
// to handle in the next cycle.
void not_ready(carbon_ram_t* ram, carbon_nv_t* nv, bool ok) {
    if (ok) {
        ram->probe_state = STATE_MEASURE;
        ram->balance_integral = 1;
        return;
    }
    // An abort here drops the waiting request; a clean that is due at that moment raises it again
    // just below.
    if (ram->clean_abort != 0) {
        ram->clean_abort = 0;
        ram->clean_probe = 0;
        put_flag(nv->cant_clean, 0);
    }
    const bool is_due = due(nv);
    if (is_due || ram->clean_probe != 0) {
        cannot_clean(ram, nv, is_due);
    } else {
        put_flag(nv->cant_clean, 0);
    }
}

}  // namespace

// Runs one handler, then derives the outputs from the state it leaves, so the valve opens in the
// same cycle that starts a clean. Timers begin to advance one cycle later, when the new state's
// own handler first runs.
void step_probe(carbon_ram_t* ram, carbon_nv_t* nv, bool ok, i32 period_ms) {
    switch (ram->probe_state) {
        case STATE_MEASURE: measure(ram, nv, ok); break;
        case STATE_CLEAN: clean(ram, nv, ok, period_ms); break;
        case STATE_CLEAN_RECOVERY: clean_recovery(ram, nv, ok, period_ms); break;
        case STATE_TEST_IMPEDANCE: test_impedance(ram, nv, ok, period_ms); break;
        case STATE_IMP_RECOVERY: impedance_recovery(ram, nv, ok, period_ms); break;
        default: not_ready(ram, nv, ok); break;
    }
    const u8 state = ram->probe_state;
    ram->clean_valve = state == STATE_CLEAN ? 1 : 0;
    ram->imp_running = state == STATE_TEST_IMPEDANCE ? 1 : 0;
    // An abort that arrives when there is nothing to abort is dropped, or it would end the next
    // clean as soon as it began. Not Ready keeps it because its handler uses it to cancel a
    // waiting request.
    if (state != STATE_CLEAN && state != STATE_NOT_READY) ram->clean_abort = 0;
    if (state != STATE_TEST_IMPEDANCE) ram->imp_abort = 0;

    const i32 frequency = nv->clean_frequency;
    // Elapsed time runs in every state and stops at the frequency, so time_to_clean does not go
    // below 0: with 3600000 set, 3599950 + 100 becomes 3600000. The sum is made in 64 bits so that
    // it cannot overflow before it is capped.
    const i32 elapsed = frequency <= kMinCleanFrequencyMs
                            ? 0
                            : static_cast<i32>(std::min<i64>(i64{nv->elapsed_time} + period_ms, frequency));
    put_time(nv->elapsed_time, elapsed);
    ram->time_to_clean = frequency - elapsed;
}

}  // namespace carbon
