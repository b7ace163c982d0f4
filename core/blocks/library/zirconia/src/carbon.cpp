// The zirconia probe block: gas selection, working values, the probe state machine and the outputs
// of the probe equations.
#include <cmath>

#include "access/rights.h"
#include "carbon_internal.h"
#include "engine/engine.h"
#include "model/defaults.h"
#include "nvol/nvol.h"
#include "param/param_access.h"
#include "param/value.h"
#include "wiring/wire_table.h"
#include "zirconia/carbon_equations.h"

namespace {

using namespace carbon;

// Runs one cycle of a zirconia probe block and answers the access questions for its parameters.
// carbon_execute selects the gases, turns the temperature into kelvin, advances the probe state
// machine and then lets outputs() calculate, hold or zero the results. The steps share
// carbon_ram_t, so their order matters: the working values must be ready before the state machine
// runs, and the probe state must be settled before the outputs are chosen. Bit 0 of the mode asks
// for initialisation ahead of the normal cycle.
constexpr u8 kProbeMmi = 25;
constexpr u8 kProbeFirst = 25;
constexpr u8 kProbeLast = 35;
constexpr u8 kOxygenNernstCp = 2;
constexpr f32 kMmiCo = 20.0f;
constexpr f32 kMmiH2 = 40.0f;
constexpr f32 kCarbActHigh = 2.55f;
constexpr u8 kStatusBad = 7;
constexpr u8 kEngine = 0;

// I/O channel classes whose PV may feed Temp Input; their Range Units tell the temperature units.
constexpr u8 kIoChannelClassFirst = 0x8E;
constexpr u8 kIoChannelClassLast = 0x9D;
constexpr u8 kChannelSubclass = 1;
constexpr u8 kChannelPv = 5;
constexpr u8 kChannelRangeUnits = 0x13;

// These are the rule numbers handed to carbon_AvailAlt; a number outside the list is answered as
// not available.
enum Rule : u16 { RULE_SHOWN = 0, RULE_MMI = 1, RULE_NOT_MMI = 2, RULE_NERNST_CP = 3, RULE_LEGACY = 4 };

carbon_ram_t* ram_of(u8* ram) { return reinterpret_cast<carbon_ram_t*>(ram); }
carbon_nv_t* nv_of(u8* nv) { return reinterpret_cast<carbon_nv_t*>(nv); }

CISP temp_input_source(u8 instance) {
    return exe_get_source(cisp_with_instance(carbon_param::S0_Temp_Input, instance));
}

// Class, subclass and parameter must all match, since another parameter of the same channel would
// not be a temperature in that channel's Range Units.
bool is_channel_pv(CISP source) {
    if (source == CISP_NONE) return false;
    const u8 cls = cisp_class(source);
    return cls >= kIoChannelClassFirst && cls <= kIoChannelClassLast && cisp_subclass(source) == kChannelSubclass &&
           cisp_parameter(source) == kChannelPv;
}

// Units of the temperature: the Range Units of the I/O channel wired to this instance's Temp Input.
u8 temperature_units(const carbon_ram_t* ram, u8 instance) {
    // The flag is taken at initialisation while the wire is read again below, and both must point
    // to an I/O channel PV. Otherwise, or when the units cannot be read or are out of range, the
    // temperature is treated as Celsius.
    if (ram->temp_from_io == 0) return CARBON_UNITS_C;
    const CISP source = temp_input_source(instance);
    if (!is_channel_pv(source)) return CARBON_UNITS_C;
    ParamValue units;
    if (get_parameter_value(make_cisp(cisp_class(source), cisp_instance(source), kChannelSubclass, kChannelRangeUnits),
                            &units) == 0)
        return CARBON_UNITS_C;
    return units.byte <= CARBON_UNITS_K ? units.byte : u8{CARBON_UNITS_C};
}

// 1700 °F becomes (1700 - 32) / 1.8 + 273.15, about 1199.8 K. An unknown unit code is handled as
// Celsius.
f32 to_kelvin(f32 value, u8 units) {
    switch (units) {
        case CARBON_UNITS_F: return (value - 32.0f) / 1.8f + 273.15f;
        case CARBON_UNITS_K: return value;
        default: return value + 273.15f;
    }
}

// Puts the block in the measuring state and drops pending requests, so nothing asked for earlier
// starts after a restart.
void initialise(carbon_ram_t* ram, u8 instance) {
    ram->probe_state = STATE_MEASURE;
    ram->clean_probe = 0;
    ram->clean_abort = 0;
    ram->imp_request = 0;
    ram->imp_abort = 0;
    ram->clean_valve = 0;
    ram->imp_running = 0;
    ram->temp_from_io = is_channel_pv(temp_input_source(instance)) ? 1 : 0;
}

// Remote when enabled and good, else local; a switch between them pulses Balance Integral.
f32 gas_in_use(carbon_ram_t* ram, u8& remote_used, bool enabled, const befloat& remote, u8 remote_status, f32 local) {
    // A status of 0 means good. The choice is compared with the one remembered from the previous
    // selection, so the pulse comes on a change of source, not on a change of gas value.
    const u8 use_remote = enabled && remote_status == 0 ? 1 : 0;
    if (use_remote != remote_used) ram->balance_integral = 1;
    remote_used = use_remote;
    return use_remote != 0 ? f32{remote} : local;
}

void select_gases(carbon_ram_t* ram, const carbon_nv_t* nv) {
    // This probe type uses fixed gas values. The remembered remote choices are left as they were,
    // so this branch raises no balance pulse.
    if (nv->probe_type == kProbeMmi) {
        ram->co_in_use = kMmiCo;
        ram->h2_in_use = kMmiH2;
        return;
    }
    ram->co_in_use = gas_in_use(ram, ram->co_remote_used, nv->co_remote_en != 0, ram->co_remote, ram->co_remote_status,
                                nv->co_local);
    ram->h2_in_use = gas_in_use(ram, ram->h2_remote_used, nv->h2_remote_en != 0, ram->h2_remote, ram->h2_remote_status,
                                nv->h2_local);
}

// With zero false, the last value stays visible and only its status turns bad.
void bad_output(befloat& value, u8& status, bool zero) {
    if (zero) value = 0.0f;
    status = kStatusBad;
}

void outputs(carbon_ram_t* ram, const carbon_nv_t* nv, u8 units, bool below_minimum) {
    // A temperature below the minimum zeroes the outputs, while bad inputs (next branch) keep the
    // last values; both mark them bad. With good inputs in a state other than measuring, no branch
    // applies and values and statuses stay frozen.
    if (ram->inputs_bad == 0 && below_minimum) {
        bad_output(ram->carbon_potential, ram->carbon_potential_status, true);
        bad_output(ram->dew_point, ram->dew_point_status, true);
        bad_output(ram->oxygen, ram->oxygen_status, true);
        ram->carb_act = 0.0f;
    } else if (ram->inputs_bad != 0) {
        bad_output(ram->carbon_potential, ram->carbon_potential_status, false);
        bad_output(ram->dew_point, ram->dew_point_status, false);
        bad_output(ram->oxygen, ram->oxygen_status, false);
    } else if (ram->probe_state == STATE_MEASURE) {
        const f32 T = ram->work_temp;
        const f32 fraction = FerronovaO2(ram->work_mv, T);
        // Stored before carbon_common runs, because the dispatcher takes the Ferronova oxygen
        // fraction from here.
        ram->o2_fraction = fraction;
        const f64 a = carbon_activity(T, ram->co_in_use, fraction);
        // Only the displayed activity is limited to 0..2.55; carbon_common receives the unlimited
        // double. NaN is handled separately and passed on.
        ram->carb_act = std::isnan(a) ? static_cast<f32>(a)
                                      : static_cast<f32>(a < 0.0            ? 0.0
                                                         : a > kCarbActHigh ? kCarbActHigh
                                                                            : a);
        carbon_common(ram, nv, units, a);
    }
}

// The first fault found wins: 1 for the probe input, 2 for the temperature input, 3 for below
// minimum, 0 for none.
u8 probe_status(const carbon_ram_t* ram, bool below_minimum) {
    if (ram->probe_input_status != 0) return 1;
    if (ram->temp_input_status != 0) return 2;
    return below_minimum ? 3 : 0;
}

}  // namespace

void carbon_execute(u8 mode, u8* ram_bytes, u8* nv_bytes, u8*, u8 instance) {
    carbon_ram_t* ram = ram_of(ram_bytes);
    carbon_nv_t* nv = nv_of(nv_bytes);
    if ((mode & 1) != 0) initialise(ram, instance);
    // Cleared before the gases are selected, so a source switch gives a pulse lasting a single
    // run.
    ram->balance_integral = 0;
    select_gases(ram, nv);

    const u8 units = temperature_units(ram, instance);
    // The offset is added in the block's own units before conversion, so an offset of 9 on a
    // Fahrenheit channel shifts the result by 5 K.
    ram->work_temp = to_kelvin(ram->temp_input + nv->temp_offset, units);
    ram->work_mv = ram->probe_input + nv->probe_offset;
    ram->min_temp = to_kelvin(nv->min_calc_temp, units);

    ram->inputs_bad = ram->probe_input_status != 0 || ram->temp_input_status != 0 ? 1 : 0;
    // Written as a negated >= so that a NaN temperature counts as below the minimum.
    const bool below_minimum = !(ram->work_temp >= ram->min_temp);
    const bool ok = ram->inputs_bad == 0 && !below_minimum;
    // The sample period is scaled to whole milliseconds and any remainder is cut off: 0.25 becomes
    // 250.
    const i32 period_ms = static_cast<i32>(exe_get_sample_period() * 1000.0f);
    // This must come before outputs(), which looks at the probe state to decide whether to
    // calculate.
    step_probe(ram, nv, ok, period_ms);

    // carbon_common sets the alarm again only while measuring, so during a held or bad cycle it
    // stays off.
    ram->soot_alarm = 0;
    ram->probe_status = probe_status(ram, below_minimum);
    outputs(ram, nv, units, below_minimum);
    ram->pv_frozen = ram->probe_state != STATE_MEASURE ? 1 : 0;

    // The request is cleared once handled, so one write clears the messages once and later faults
    // can be recorded.
    if (ram->clean_msg_reset != 0) {
        ram->probe_fault = 0;
        nvol_write_uint8_m(0, &nv->clean_abort_status, kEngine);
        nvol_write_uint8_m(0, &nv->clean_temp_status, kEngine);
        nvol_write_uint8_m(0, &nv->cant_clean, kEngine);
        ram->clean_msg_reset = 0;
    }
    if (ram->imp_clear != 0) {
        nvol_write_uint8_m(0, &nv->imp_result_high, kEngine);
        ram->imp_fault = 0;
        ram->imp_clear = 0;
    }
}

// The default table is applied first so that the three values written after it stand.
void carbon_cold_start(u8, u8*, u8* nv_bytes, u8 instance) {
    apply_param_defaults(carbon_CLASS_ID, instance, carbon_defaults, carbon_defaults_count);
    carbon_nv_t* nv = nv_of(nv_bytes);
    nvol_write_time32_m(30000, reinterpret_cast<u8*>(&nv->imp_rcov_limit), kEngine);
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv->imp_factor), kEngine, 10.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv->imp_limit), kEngine, 50.0);
}

u8 carbon_AvailAlt(u16 rule, u8*, u8* nv_bytes, u8, u8 connection) {
    const carbon_nv_t* nv = nv_of(nv_bytes);
    const u8 type = nv->probe_type;
    // Probe types outside 25..35 are the legacy ones; they satisfy RULE_LEGACY and none of the
    // probe-specific rules.
    const bool current = type >= kProbeFirst && type <= kProbeLast;
    bool answer = false;
    switch (rule) {
        case RULE_SHOWN: answer = true; break;
        case RULE_MMI: answer = type == kProbeMmi; break;
        case RULE_NOT_MMI: answer = current && type != kProbeMmi; break;
        case RULE_NERNST_CP: answer = current && nv->oxygen_type == kOxygenNernstCp; break;
        case RULE_LEGACY: answer = !current; break;
        default: break;
    }
    return answer && connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 carbon_Effects(u16, u8*, u8*, u8, u8) { return 1; }
