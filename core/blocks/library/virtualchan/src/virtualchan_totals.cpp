// Totaliser and counter: a double accumulator in RAM with the PV as its persistent copy. An
// increment past the Rollover Value wraps by whole multiples of it, so the total stays within it;
// what cannot be added (a non-finite increment or Rollover Value, a total beyond the float range)
// keeps the accumulator and shows "Overflow".
#include <cmath>
#include <limits>

#include "virtualchan_internal.h"

using namespace vc;

namespace {

bool within_cut_offs(const VcNv& nv) {
    const f32 x = nv.input1;
    return x >= static_cast<f32>(nv.low_cut_off) && x <= static_cast<f32>(nv.high_cut_off) && (nv.disable & 1) == 0;
}

// Adds d to the accumulator by the rollover rule; false (nothing changed) when it cannot.
bool accumulate(VcRam& ram, const VcNv& nv, f64 d) {
    const f64 rollover = static_cast<f32>(nv.rollover_value);
    if (!std::isfinite(d) || !std::isfinite(rollover)) return false;
    const f64 acc = ram.accumulator;
    const f64 r = d >= 0 ? std::fabs(rollover) : -std::fabs(rollover);
    const bool rolls = d >= 0 ? d >= r - acc : d <= r - acc;
    f64 total = acc + d;
    if (rolls) {
        total = d - (r - acc);
        if (r != 0.0) total = std::fmod(total, r);
    }
    if (!std::isfinite(total) || std::fabs(total) > std::numeric_limits<f32>::max()) return false;
    ram.accumulator = total;
    if (rolls) ram.rollover = 1;
    return true;
}

void show_total(VcRam& ram, VcNv& nv, bool added) {
    if (added) {
        write_pv(nv, ram.accumulator, ST_OK);
    } else {
        write_pv(nv, static_cast<f32>(nv.pv), ST_OVERFLOW);
    }
}

void preset(VcRam& ram, VcNv& nv, u8 status) {
    ram.accumulator = static_cast<f32>(nv.preset_value);
    write_pv(nv, ram.accumulator, status);
}

}  // namespace

void totaliser_update(VcRam& ram, VcNv& nv, i32 dt) {
    ram.rollover = 0;
    if (take_reset(ram)) {
        preset(ram, nv, ST_NO_DATA);
    } else if (virtualchan_inputs_status(ram, nv, 1) == ST_OK && within_cut_offs(nv)) {
        const i32 ticks = period_ticks(nv.period);
        const f64 d = ticks == 0 ? std::numeric_limits<f64>::infinity()
                                 : static_cast<f32>(nv.input1) * (static_cast<f64>(dt) / ticks) /
                                       static_cast<f32>(nv.units_scaler);
        show_total(ram, nv, accumulate(ram, nv, d));
    } else {
        keep_pv(nv);
    }
    finish_run(ram);
}

void counter_update(VcRam& ram, VcNv& nv) {
    ram.rollover = 0;
    if (take_reset(ram)) {
        preset(ram, nv, ST_OK);
    } else if (virtualchan_inputs_status(ram, nv, 1) == ST_OK && ram.trigger_request != 0) {
        ram.trigger_request = 0;
        if (within_cut_offs(nv)) {
            show_total(ram, nv, accumulate(ram, nv, static_cast<f32>(nv.input1)));
        } else {
            keep_pv(nv);
        }
    } else {
        if (virtualchan_inputs_status(ram, nv, 1) != ST_OK) ram.trigger_request = 0;
        keep_pv(nv);
    }
    finish_run(ram);
}

void virtualchan_init_totaliser_variables(VcRam& ram, VcNv& nv) {
    ram.accumulator = static_cast<f32>(nv.pv);
    ram.rollover = 0;
}

void virtualchan_init_counter_variables(VcRam& ram, VcNv& nv) {
    virtualchan_init_totaliser_variables(ram, nv);
    ram.trigger_request = 0;
}
