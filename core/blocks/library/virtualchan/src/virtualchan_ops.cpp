// The virtual channel's maths operations: arithmetic in double, copy, configuration revision, the
// Modbus input with its freshness time-out, and the statistics over Input1 (latched extremes and the
// time-weighted mean). Every operation ends by writing the PV.
#include <cmath>
#include <limits>

#include "instrument/instrument.h"
#include "model/cisp.h"
#include "nvol/nvol.h"
#include "virtualchan/math_failures.h"
#include "virtualchan_internal.h"
#include "wiring/wire_table.h"

namespace vc {

namespace {

// Its members are null, so the hooks reference is always valid but each function in it must be
// tested before a call.
const VirtualChanHooks kNoHooks{};
// The pointer is kept rather than a copy, so a table handed in must outlive its use here. Handing
// in null brings back the empty table.
const VirtualChanHooks* g_hooks = &kNoHooks;

// In ticks of 125 ms: 8 is one second, 480 one minute and 691200 a day.
constexpr i32 kPeriodTicks[kPeriodCount] = {1,   2,    4,    8,    16,    40,    80,    160,    240,    480,
                                            960, 2400, 4800, 9600, 14400, 28800, 57600, 172800, 345600, 691200};

// A finite double can still exceed the float range, as 6e38 does, so the size is tested before the
// value is narrowed.
bool finite_float(f64 v) { return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<f32>::max(); }

bool wired(u8 instance, CISP param) { return exe_get_source(cisp_with_instance(param, instance)) != CISP_NONE; }

}  // namespace

bool write_pv(VcNv& nv, f64 value, u8 status) {
    const bool ok = finite_float(value);
    const f32 v = ok ? static_cast<f32>(value) : kFail;
    nvol_write_f32_status_m(&v, ok ? status : u8{ST_ERROR}, reinterpret_cast<u8*>(&nv.pv), 0);
    return ok;
}

void keep_pv(VcNv& nv) {
    const f32 v = nv.pv;
    nvol_write_f32_status_m(&v, nv.pv_status, reinterpret_cast<u8*>(&nv.pv), 0);
}

// A reset takes two runs: the run that finds a request completes normally and marks it due at its
// end, and the next run consumes it here. An operation that uses this must therefore call
// finish_run on every way out.
bool take_reset(VcRam& ram) {
    if (ram.reset_request != RESET_DUE) return false;
    ram.reset_request = RESET_IDLE;
    return true;
}

void finish_run(VcRam& ram) {
    if (ram.reset_request == RESET_REQUESTED) ram.reset_request = RESET_DUE;
}

const VirtualChanHooks& hooks() { return *g_hooks; }

}  // namespace vc

using namespace vc;

void virtualchan_set_hooks(const VirtualChanHooks* h) { g_hooks = h != nullptr ? h : &kNoHooks; }
const VirtualChanHooks& virtualchan_hooks() { return *g_hooks; }

i32 period_ticks(i32 period) { return period >= 0 && period < kPeriodCount ? kPeriodTicks[period] : 0; }

void virtualchan_set_time_remaining(bei32* word, i32 period) { *word = kMsPerTick * period_ticks(period); }

u8 virtualchan_inputs_status(const VcRam& ram, const VcNv& nv, int inputs) {
    struct Input {
        CISP param;
        u8 status;
    } const list[2] = {{virtualchan_param::S1_Input1, nv.input1_status},
                       {virtualchan_param::S1_Input2, nv.input2_status}};
    u8 result = ST_OK;
    for (int k = 0; k < inputs && k < 2; ++k) {
        if (!wired(ram.instance, list[k].param)) continue;
        const u8 s = list[k].status;
        // An error ends the search at once, while a waiting input only lowers the result. Statuses
        // 9 and 7 thus give 7 in either order. Off, over and under range count as errors here.
        if (s != ST_OK && !waiting(s)) return ST_ERROR;
        if (waiting(s)) result = ST_NO_DATA;
    }
    return result;
}

namespace {

// Add, Subtract, Multiply, Divide. A result that is no finite float (division by zero included)
// gives F with status 7 and raises the channel's maths failure flag.
void arithmetic(VcRam& ram, VcNv& nv) {
    const u8 s = virtualchan_inputs_status(ram, nv, 2);
    if (s != ST_OK) {
        write_pv(nv, kFail, s);
        return;
    }
    // Doubles hold the sum of two large floats without overflowing: 3e38 + 3e38 is 6e38, which
    // write_pv then rejects.
    const f64 a = static_cast<f32>(nv.input1), b = static_cast<f32>(nv.input2);
    f64 v = 0.0;
    bool ok = true;
    switch (nv.operation) {
        case OP_ADD: v = a + b; break;
        case OP_SUBTRACT: v = a - b; break;
        case OP_MULTIPLY: v = a * b; break;
        default:
            // A zero divisor is caught before the division, so 0 / 0 and 5 / 0 take the same
            // failure path.
            ok = b != 0.0;
            v = ok ? a / b : 0.0;
            break;
    }
    ok = ok && write_pv(nv, v, ST_OK);
    // After a zero divisor the write above was skipped by the short circuit, so this is the one
    // that puts F into the PV.
    if (!ok) write_pv(nv, kFail, ST_ERROR);
    virtualchan_update_math_failure_flags(ram.instance, ok ? 0 : 1);
}

void math_modbus_input(VcRam& ram, VcNv& nv, i32 dt) {
    // Zero means that no value has arrived since the initialisation; any other count is one more
    // than the age in ticks.
    if (ram.freshness == 0) {
        write_pv(nv, kFail, ST_NO_DATA);
        return;
    }
    const i32 seconds = hooks().modbus_input_timeout_s != nullptr ? hooks().modbus_input_timeout_s() : 0;
    // Eight ticks make a second. The 64-bit product cannot overflow for any 32-bit number of
    // seconds.
    const i64 limit = seconds > 0 ? i64{seconds} * 8 : 0;
    if (limit == 0) {
        write_pv(nv, static_cast<f32>(ram.modbus_input), ST_OK);
        return;
    }
    // The counter stops one past the limit: it never wraps back into the fresh range.
    const i64 grown = i64{ram.freshness} + (dt > 0 ? dt : 0);
    ram.freshness = static_cast<i32>(grown < limit + 1 ? grown : limit + 1);
    // With a time-out of 2 s the limit is 16. A count of 16 is age 15 and still good; 17 is age 16
    // and gives No Data.
    if (ram.freshness - 1 >= limit) {
        write_pv(nv, kFail, ST_NO_DATA);
    } else {
        write_pv(nv, static_cast<f32>(ram.modbus_input), ST_OK);
    }
}

// Channel Max / Channel Min: the extreme of Input1 since the last reset, latched.
void channel_extreme(VcRam& ram, VcNv& nv, bool max) {
    f64 c = nv.pv;
    u8 cs = nv.pv_status;
    if (take_reset(ram)) {
        // With No Data, a value of 0.0 marks that no waiting input has been seen since the reset,
        // and 1.0 that one has. Only the 0.0 state can turn into an error below.
        c = 0.0;
        cs = ST_NO_DATA;
    }
    const f64 x = static_cast<f32>(nv.input1);
    const u8 i = nv.input1_status;
    const u8 over = max ? ST_OVER : ST_UNDER;
    const bool improves = max ? x > c : x < c;
    if (cs == ST_OK) {
        if (i == ST_OK && improves) c = x;
        // Leaving the range latches F with that status: no branch changes it again until a reset.
        // Other bad inputs leave a good extreme as it is.
        if (i == over) c = kFail, cs = over;
    } else if (cs != over) {
        if (i == ST_OK) {
            c = x, cs = ST_OK;
        } else if (i == over) {
            c = kFail, cs = over;
        } else if (waiting(i)) {
            // A waiting input also replaces a latched error by No Data, and the 1.0 keeps later
            // bad inputs from bringing the error back.
            if (!waiting(cs) || c == 0.0) c = 1.0, cs = ST_NO_DATA;
        } else if (waiting(cs) && c == 0.0) {
            c = kFail, cs = ST_ERROR;
        }
    }
    write_pv(nv, c, cs);
    finish_run(ram);
}

// Channel Avg: the time-weighted mean of Input1 over each Period, summed in double.
void math_chanavg_update(VcRam& ram, VcNv& nv, i32 dt) {
    // Restarting before the step is added makes this cycle's input the first of the new period.
    if (take_reset(ram)) virtualchan_init_chanavg_variables(ram, nv);
    const i32 period = period_ticks(nv.period);
    if (period == 0) {
        write_pv(nv, kFail, ST_ERROR);
        finish_run(ram);
        return;
    }
    const i32 step = dt > 0 ? dt : 0;
    switch (virtualchan_inputs_status(ram, nv, 1)) {
        case ST_OK:
            // Each value counts for as long as it lasted: 10 over 3 ticks and 20 over 1 tick sum
            // to 50, and 50 / 4 gives 12.5.
            ram.accumulator = ram.accumulator + static_cast<f64>(static_cast<f32>(nv.input1)) * step;
            ram.good_ticks = ram.good_ticks + step;
            break;
        case ST_NO_DATA: ram.no_data_ticks = ram.no_data_ticks + step; break;
        default: ram.error_ticks = ram.error_ticks + step; break;
    }
    ram.ticks_left = ram.ticks_left - step;
    if (ram.ticks_left > 0) ram.time_remaining = kMsPerTick * ram.ticks_left;
    if (ram.ticks_left < 1) {
        // Any good time in the period decides the result, and the mean is taken over the good
        // ticks alone. Without it, No Data goes before an error.
        if (ram.good_ticks > 0) {
            write_pv(nv, ram.accumulator / ram.good_ticks, ST_OK);
            ram.good_ticks = 0;
            ram.no_data_ticks = 0;
        } else if (ram.no_data_ticks > 0) {
            write_pv(nv, 0.0, ST_NO_DATA);
            ram.no_data_ticks = 0;
        } else {
            write_pv(nv, kFail, ST_ERROR);
        }
        ram.accumulator = 0.0;
        ram.error_ticks = 0;
        // A full period starts again; ticks by which a long cycle overran the old one are not
        // carried over.
        ram.ticks_left = period;
    } else {
        // Until the period ends the PV shows the previous period's result.
        keep_pv(nv);
    }
    finish_run(ram);
}

// The input's status passes through with its value, except that a value that is not finite becomes
// F with status 7.
void math_copy(VcNv& nv) { write_pv(nv, static_cast<f32>(nv.input1), nv.input1_status); }

void math_config_revision(VcNv& nv) { write_pv(nv, instrument_get_config_revision(), ST_OK); }

}  // namespace

// The PV reads 0.0 with No Data until the first period is complete. An index outside the table
// leaves zero ticks, which the update reports as an error.
void virtualchan_init_chanavg_variables(VcRam& ram, VcNv& nv) {
    write_pv(nv, 0.0, ST_NO_DATA);
    ram.accumulator = 0.0;
    ram.good_ticks = 0;
    ram.no_data_ticks = 0;
    ram.error_ticks = 0;
    ram.ticks_left = period_ticks(nv.period);
    virtualchan_set_time_remaining(&ram.time_remaining, nv.period);
}

void virtualchan_init_modbusin_variables(VcRam& ram, VcNv& nv) {
    write_pv(nv, 0.0, ST_NO_DATA);
    ram.freshness = 0;
}

// The off operations are handled before this call. An operation not listed leaves the PV and its
// status unchanged.
void math_update(VcRam& ram, VcNv& nv, i32 dt) {
    switch (nv.operation) {
        case OP_ADD:
        case OP_SUBTRACT:
        case OP_MULTIPLY:
        case OP_DIVIDE: arithmetic(ram, nv); break;
        case OP_GROUP_AVG:
        case OP_GROUP_MIN:
        case OP_GROUP_MAX:
        case OP_GROUP_MIN_LATCH:
        case OP_GROUP_MAX_LATCH: virtualchan_group_update(ram, nv); break;
        case OP_MODBUS_INPUT: math_modbus_input(ram, nv, dt); break;
        case OP_COPY: math_copy(nv); break;
        case OP_CHANNEL_MAX: channel_extreme(ram, nv, true); break;
        case OP_CHANNEL_MIN: channel_extreme(ram, nv, false); break;
        case OP_CHANNEL_AVG: math_chanavg_update(ram, nv, dt); break;
        case OP_CONFIG_REVISION: math_config_revision(nv); break;
        default: break;
    }
}
