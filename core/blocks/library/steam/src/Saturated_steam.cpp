// The saturated steam block: mass flow, heat flow and consumed heat of wet saturated steam.
#include <cmath>

#include "access/rights.h"
#include "blockgen/Saturated_steam.h"
#include "model/defaults.h"
#include "process/input_status.h"
#include "steam/steam_tables.h"

namespace {

using namespace Saturated_steam_param;
using steam::SteamRow;

// Computes the mass flow, heat flow or consumed heat of wet saturated steam from a flow, one steam
// point (pressure or temperature) and a dryness. Saturated_steam_execute picks the output by the
// configured type and calls calculate, which checks the inputs, looks the steam point up in the
// matching table and only then does the arithmetic. A check that fails puts a status and no value
// into the output. Saturated_steam_AvailAlt reads the same type and use settings to decide which
// parameters can be written, so a new type has to be added in both places.
enum SteamType : u8 {
    TYPE_OFF = 0,
    TYPE_MASS_FLOW = 1,
    TYPE_HEAT_FLOW = 2,
    TYPE_HEAT_CONSUMED = 3,
    TYPE_HEAT_MASS = 4
};
enum Use : u8 { USE_TEMPERATURE = 0, USE_PRESSURE = 1 };
// Number 8 has no name here and takes the default branches of Saturated_steam_AvailAlt: available
// unless the type is off, and then subject to the configuration right.
enum Rule : u16 {
    RULE_FLOW = 0,
    RULE_HEAT_CONSUMED = 1,
    RULE_DRYNESS = 2,
    RULE_TYPE = 3,
    RULE_RETURN_TEMP = 4,
    RULE_PRESSURE = 5,
    RULE_TEMPERATURE = 6,
    RULE_FAHRENHEIT = 7,
    RULE_HEAT_FLOW = 9,
    RULE_MASS_FLOW = 10,
};

Saturated_steam_ram_t* ram_of(u8* ram) { return reinterpret_cast<Saturated_steam_ram_t*>(ram); }
Saturated_steam_nv_t* nv_of(u8* nv) { return reinterpret_cast<Saturated_steam_nv_t*>(nv); }

// Holds references into the RAM record, so a call on a const Output still changes the block's
// outputs, value and status as a pair.
struct Output {
    befloat& value;
    u8& status;
    void set(f32 v, u8 s) const {
        value = v;
        status = s;
    }
    void fail(u8 s) const { set(process::kNoValue, s); }
    // A result that is not finite (a zero specific volume) cannot be shown as a value.
    void result(f64 r) const {
        // Narrowed before the test, so a result that is finite as f64 but too large for f32, such
        // as 1e39, is refused as well.
        const auto v = static_cast<f32>(r);
        if (std::isfinite(v)) {
            set(v, process::kStatusOk);
        } else {
            fail(process::kStatusError);
        }
    }
};

// For example 212 with the Fahrenheit setting on gives (212 - 32) / 1.8 = 100.
f32 celsius(f32 value, const Saturated_steam_nv_t* nv) { return nv->fahrenheit != 0 ? (value - 32.0f) / 1.8f : value; }

// The input limited to the table's keys; false when the limit changed it (NaN never passes).
bool within(const steam::SteamTable& table, f32 value) {
    // The end keys are narrowed to f32 because value is one; an input equal to an end key could
    // otherwise fall just outside it through rounding.
    return value >= static_cast<f32>(table.first()) && value <= static_cast<f32>(table.last());
}

// The status of the inputs, with the block's own plausibility: a NaN input or a dryness outside
// 0..100 % is no data.
u8 inputs_status(const Saturated_steam_nv_t* nv, u8 instance, bool with_return) {
    const CISP point = nv->use == USE_PRESSURE ? S0_Pressure : S0_Temperature;
    // The return temperature counts only for consumed heat, so a bad return input does not stop
    // the other results.
    const u8 wired =
        with_return ? process::input_status({cisp_with_instance(S0_Flow, instance), cisp_with_instance(point, instance),
                                             cisp_with_instance(S0_Dryness, instance),
                                             cisp_with_instance(S0_Return_Temp, instance)})
                    : process::input_status({cisp_with_instance(S0_Flow, instance), cisp_with_instance(point, instance),
                                             cisp_with_instance(S0_Dryness, instance)});
    if (wired != process::kStatusOk) return wired;
    const f32 dryness = nv->dryness;
    // NaN needs its own test here because a comparison such as flow < 0 is false for it; a NaN
    // dryness already fails the range test below.
    const bool numbers = !std::isnan(f32{nv->flow}) && !std::isnan(f32{nv->steam_point}) &&
                         (!with_return || !std::isnan(f32{nv->return_temp}));
    return numbers && dryness >= 0.0f && dryness <= 100.0f ? process::kStatusOk : process::kStatusNoData;
}

// The properties at the steam point, or false when it lies beyond the tables or Flow is negative.
bool steam_point(const Saturated_steam_nv_t* nv, SteamRow* row) {
    const steam::SteamTable& table = nv->use == USE_PRESSURE ? steam::kPressureTable : steam::kTemperatureTable;
    // The Fahrenheit setting applies to temperatures only; a pressure goes to its table as it is.
    const f32 value = nv->use == USE_PRESSURE ? f32{nv->steam_point} : celsius(nv->steam_point, nv);
    // The range must be tested before the lookup, which would otherwise answer with the end row
    // for a point outside the table.
    if (!within(table, value) || nv->flow < 0.0f) return false;
    *row = steam::steam_lookup(table, value);
    return true;
}

// Flow / (vf + vfg d): the mass flow; hf + hfg d: the enthalpy of the wet steam.
void calculate(const Saturated_steam_nv_t* nv, u8 instance, const Output& out, u8 type) {
    const bool heat_consumed = type == TYPE_HEAT_CONSUMED;
    const u8 status = inputs_status(nv, instance, heat_consumed);
    if (status != process::kStatusOk) return out.fail(status);
    SteamRow row;
    if (!steam_point(nv, &row)) return out.fail(process::kStatusNoData);
    // Percent to fraction. With a flow of 10, vf 0.001, vfg 0.199 and a dryness of 100, d is 1 and
    // the mass flow is 10 / 0.2 = 50.
    const f64 d = static_cast<f64>(f32{nv->dryness}) / 100.0;
    const f64 mass = static_cast<f64>(f32{nv->flow}) / (row.vf + row.vfg * d);
    const f64 enthalpy = row.hf + row.hfg * d;
    if (type == TYPE_MASS_FLOW) return out.result(mass);
    if (type == TYPE_HEAT_FLOW) return out.result(mass * enthalpy);
    // The return is a temperature even when the steam point is a pressure, so it is converted and
    // looked up in the temperature table in both cases.
    const f32 back = celsius(nv->return_temp, nv);
    if (!within(steam::kTemperatureTable, back)) return out.fail(process::kStatusNoData);
    // Only hf is taken off, the return being treated as liquid. With a mass flow of 50, an
    // enthalpy of 1700 and a return hf of 400 the result is 50 * 1300 = 65000.
    out.result(mass * (enthalpy - steam::steam_lookup(steam::kTemperatureTable, back).hf));
}

}  // namespace

void Saturated_steam_execute(u8 mode, u8* ram_bytes, u8* nv_bytes, u8*, u8 instance) {
    Saturated_steam_ram_t* ram = ram_of(ram_bytes);
    const Saturated_steam_nv_t* nv = nv_of(nv_bytes);
    const Output heat{ram->heat_flow, ram->heat_flow_status};
    const Output mass{ram->mass_flow, ram->mass_flow_status};
    const Output consumed{ram->heat_consumed, ram->heat_consumed_status};
    // Clears all three outputs, because the switch below writes only those of the current type;
    // the others keep this no-data state.
    if ((mode & 1) != 0) {
        ram->instance = instance;
        for (const Output* o : {&heat, &mass, &consumed}) o->fail(process::kStatusNoData);
    }
    switch (nv->type) {
        case TYPE_MASS_FLOW: calculate(nv, instance, mass, TYPE_MASS_FLOW); break;
        case TYPE_HEAT_FLOW: calculate(nv, instance, heat, TYPE_HEAT_FLOW); break;
        case TYPE_HEAT_CONSUMED: calculate(nv, instance, consumed, TYPE_HEAT_CONSUMED); break;
        case TYPE_HEAT_MASS:
            calculate(nv, instance, mass, TYPE_MASS_FLOW);
            calculate(nv, instance, heat, TYPE_HEAT_FLOW);
            break;
        default: break;
    }
}

void Saturated_steam_cold_start(u8, u8*, u8*, u8 instance) {
    apply_param_defaults(Saturated_steam_CLASS_ID, instance, Saturated_steam_defaults, Saturated_steam_defaults_count);
}

u8 Saturated_steam_AvailAlt(u16 rule, u8*, u8* nv_bytes, u8, u8 connection) {
    const Saturated_steam_nv_t* nv = nv_of(nv_bytes);
    const u8 type = nv->type;
    bool answer = true;
    if (type == TYPE_OFF) {
        answer = rule == RULE_TYPE;
    } else {
        switch (rule) {
            case RULE_HEAT_CONSUMED:
            case RULE_RETURN_TEMP: answer = type == TYPE_HEAT_CONSUMED; break;
            case RULE_PRESSURE: answer = nv->use == USE_PRESSURE; break;
            case RULE_TEMPERATURE: answer = nv->use == USE_TEMPERATURE; break;
            // Stays available with a pressure steam point when consumed heat is chosen, since the
            // return temperature is converted by the same setting.
            case RULE_FAHRENHEIT: answer = nv->use == USE_TEMPERATURE || type == TYPE_HEAT_CONSUMED; break;
            case RULE_HEAT_FLOW: answer = type == TYPE_HEAT_FLOW || type == TYPE_HEAT_MASS; break;
            case RULE_MASS_FLOW: answer = type == TYPE_MASS_FLOW || type == TYPE_HEAT_MASS; break;
            default: break;
        }
    }
    if (!answer) return 0;
    // The process inputs may be written by anyone; everything else needs the configuration right.
    switch (rule) {
        case RULE_FLOW:
        case RULE_DRYNESS:
        case RULE_RETURN_TEMP:
        case RULE_PRESSURE:
        case RULE_TEMPERATURE: return 1;
        default: return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
    }
}

u8 Saturated_steam_Effects(u16, u8*, u8*, u8, u8) { return 1; }
