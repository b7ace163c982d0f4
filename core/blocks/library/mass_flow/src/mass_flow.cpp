// The mass flow block: a linear or square-root meter corrected by absolute pressure and
// temperature with the gas constant, a molar-mass term and the compressibility factor.
#include <cmath>

#include "access/rights.h"
#include "blockgen/mass_flow.h"
#include "model/defaults.h"
#include "process/input_status.h"

namespace {

enum MeterType : u8 { METER_OFF = 0, METER_LINEAR = 1, METER_SQUARE_ROOT = 2 };
enum Rule : u16 {
    RULE_TYPE = 0,
    RULE_LINEAR_FLOW = 1,
    RULE_SQRT_FLOW = 2,
    RULE_DELTA_P = 3,
    RULE_FLOW = 4,
    RULE_PRESSURE = 6,
    RULE_LAST = 11,
};

mass_flow_ram_t* ram_of(u8* ram) { return reinterpret_cast<mass_flow_ram_t*>(ram); }
mass_flow_nv_t* nv_of(u8* nv) { return reinterpret_cast<mass_flow_nv_t*>(nv); }

void set_output(befloat& value, u8& status, f32 v, u8 s) {
    value = v;
    status = s;
}

// A result that is not a finite number (a negative root, a zero term) is shown as not computable.
void set_result(befloat& value, u8& status, f64 result, bool computed) {
    // The check follows the narrowing to f32, so a result such as 1e39, finite as f64 but beyond
    // the range of f32, is refused as well.
    const bool good = computed && std::isfinite(static_cast<f32>(result));
    set_output(value, status, good ? static_cast<f32>(result) : process::kNoValue,
               good ? process::kStatusOk : process::kStatusError);
}

// The molar mass, gas constant and compressibility terms end up in divisors, so a zero there must
// stop the calculation. A zero scale also counts as not set.
bool constants_set(const mass_flow_nv_t* nv) {
    return nv->scale != 0.0f && nv->ma != 0.0f && nv->gas_constant != 0.0f && nv->z != 0.0f;
}

// Combines the status of the selected meter's own input with temperature and pressure, so a bad
// input of the other meter type does not block the result.
u8 inputs_status(CISP meter_input, u8 instance) {
    return process::input_status({cisp_with_instance(meter_input, instance),
                                  cisp_with_instance(mass_flow_param::S0_Temperature, instance),
                                  cisp_with_instance(mass_flow_param::S0_Pressure, instance)});
}

// The flow is factor * flow * pressure / temperature, where factor is (scale / ma) / (gas_constant
// * z). With scale 2, ma 4, gas_constant 0.5 and z 1 the factor is 1; flow 10 at pressure 3 and
// temperature 300 then gives 0.1. When a constant is zero the old factor stays in RAM but is not
// used.
void linear(mass_flow_ram_t* ram, const mass_flow_nv_t* nv, u8 instance) {
    const bool factor_set = constants_set(nv);
    if (factor_set) {
        const f32 quotient = nv->scale / nv->ma;
        const f32 product = nv->gas_constant * nv->z;
        ram->factor = static_cast<f64>(quotient) / static_cast<f64>(product);
    }
    const bool computable = factor_set && inputs_status(mass_flow_param::S0_Flow, instance) == process::kStatusOk &&
                            nv->temperature != 0.0f;
    const f64 result = computable ? ram->factor * static_cast<f64>(f32{nv->flow}) *
                                        static_cast<f64>(f32{nv->pressure}) / static_cast<f64>(f32{nv->temperature})
                                  : 0.0;
    set_result(ram->linear_flow, ram->linear_flow_status, result, computable);
}

// The constants go under the root together: scale 6 and ma 4 give 3, and with gas_constant * z
// equal to 9 the factor is sqrt(9 / 9) = 1. A delta_p of 8 at pressure 2 and temperature 4 leaves
// 4 under the second root, so the flow is 2. A negative value there gives NaN, which set_result
// turns into an error.
void square_root(mass_flow_ram_t* ram, const mass_flow_nv_t* nv, u8 instance) {
    const bool factor_set = constants_set(nv);
    if (factor_set) {
        const f64 scaled = static_cast<f64>(f32{nv->scale}) / std::sqrt(static_cast<f64>(f32{nv->ma}));
        ram->factor =
            std::sqrt(scaled * scaled / (static_cast<f64>(f32{nv->gas_constant}) * static_cast<f64>(f32{nv->z})));
    }
    const bool computable = factor_set && inputs_status(mass_flow_param::S0_DeltaP, instance) == process::kStatusOk &&
                            nv->temperature != 0.0f;
    f64 result = 0.0;
    if (computable) {
        const f32 under_root = nv->delta_p * nv->pressure / nv->temperature;
        result = std::sqrt(static_cast<f64>(under_root)) * ram->factor;
    }
    set_result(ram->sqrt_flow, ram->sqrt_flow_status, result, computable);
}

}  // namespace

void mass_flow_execute(u8 mode, u8* ram_bytes, u8* nv_bytes, u8*, u8 instance) {
    mass_flow_ram_t* ram = ram_of(ram_bytes);
    const mass_flow_nv_t* nv = nv_of(nv_bytes);
    // Both outputs are reset because the switch below refreshes at most one of them. Without this,
    // the output of a meter type that was just deselected would keep its last flow. The
    // calculation still runs in the same cycle.
    if ((mode & 1) != 0) {
        ram->instance = instance;
        set_output(ram->linear_flow, ram->linear_flow_status, process::kNoValue, process::kStatusNoData);
        set_output(ram->sqrt_flow, ram->sqrt_flow_status, process::kNoValue, process::kStatusNoData);
    }
    switch (nv->type) {
        case METER_LINEAR: linear(ram, nv, instance); break;
        case METER_SQUARE_ROOT: square_root(ram, nv, instance); break;
        default: break;
    }
}

void mass_flow_cold_start(u8, u8*, u8*, u8 instance) {
    apply_param_defaults(mass_flow_CLASS_ID, instance, mass_flow_defaults, mass_flow_defaults_count);
}

u8 mass_flow_AvailAlt(u16 rule, u8*, u8* nv_bytes, u8, u8 connection) {
    const u8 type = nv_of(nv_bytes)->type;
    // With the meter off, nothing but the type can be reached, so it has to be chosen first. After
    // that, the linear and square-root parameters exclude each other, and the remaining rules up
    // to RULE_LAST are open to both types.
    bool answer = rule <= RULE_LAST;
    if (type == METER_OFF) {
        answer = rule == RULE_TYPE;
    } else if (rule == RULE_LINEAR_FLOW || rule == RULE_FLOW) {
        answer = type == METER_LINEAR;
    } else if (rule == RULE_SQRT_FLOW || rule == RULE_DELTA_P) {
        answer = type != METER_LINEAR;
    }
    if (!answer) return 0;
    // The process inputs may be written by anyone; everything else needs the configuration right.
    if (rule >= RULE_DELTA_P && rule <= RULE_PRESSURE) return 1;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 mass_flow_Effects(u16, u8*, u8*, u8, u8) { return 1; }
