// carbon_common: the per-cycle calculation by Probe Type and Oxygen Type.
#include <cmath>

#include "blockgen/carbon.h"
#include "zirconia/carbon_equations.h"

namespace {

// Turns the working millivolts, temperature and gases into carbon potential, soot alarm, dew point
// and oxygen. carbon_common first gets the carbon result for the probe type, since one oxygen
// method is derived from it, then works out the other values and writes the outputs with their
// statuses last. It expects the caller to have filled the working values, the gases in use and the
// Ferronova oxygen fraction in RAM.
enum ProbeType : u8 {
    PROBE_MMI = 25,
    PROBE_AACC = 26,
    PROBE_DRAYTON = 27,
    PROBE_ACP = 28,
    PROBE_SSI = 29,
    PROBE_MAC_DHUI = 30,
    PROBE_BOSCH = 31,
    PROBE_BARBER_COLMAN = 32,
    PROBE_FERONOVA = 33,
    PROBE_MV = 34,
    PROBE_QUILLMERE = 35,
};
enum OxygenType : u8 { OXYGEN_NERNST = 0, OXYGEN_NERNST_BOSCH = 1, OXYGEN_NERNST_CP = 2, OXYGEN_FERRONOVA = 3 };
constexpr u8 kStatusOk = 0;
constexpr u8 kStatusBadValue = 7;
constexpr f32 kCarbonHigh = 2.55f;

f32 carbon_result(u8 type, f32 E, f32 T, f32 CO, f32 PF, f64 a) {
    switch (type) {
        case PROBE_MMI: return MMI_Carbon(E, T, CO, PF);
        case PROBE_AACC: return AACC(E, T, CO);
        case PROBE_ACP:
        case PROBE_SSI: return Accucarb(E, T, CO);
        case PROBE_BOSCH: return BoschCarbon(E, T, CO);
        case PROBE_FERONOVA: return Ferronova(a, T);
        case PROBE_MV: return E;
        // Probe types without a case of their own, legacy numbers included, use the Drayton
        // equation.
        default: return Drayton(E, T, CO);
    }
}

f32 oxygen_fraction(u8 oxygen_type, f32 E, f32 T, f32 R, const carbon_nv_t* nv, f32 ferronova) {
    switch (oxygen_type) {
        case OXYGEN_NERNST_BOSCH: return Oxygen(static_cast<f64>(E) + 10.0, T);
        case OXYGEN_NERNST_CP: {
            // The cell voltage is rebuilt from the carbon result instead of the measured
            // millivolts. With a positive co_ideal, the logarithm needs R between 0 and 3.792; a
            // negative R gives NaN, which set_output reports as a bad value.
            const f64 r = R;
            const f64 v = std::log(r * (32430.0 / static_cast<f64>(f32{nv->co_ideal})) / (3.792 - r)) *
                              static_cast<f64>(T) * 0.04284 +
                          820.7;
            return Oxygen(v, T);
        }
        case OXYGEN_FERRONOVA: return ferronova;
        default: return Oxygen(E, T);
    }
}

// NaN is stored as it is but flagged bad; an infinity counts as OK.
void set_output(befloat& value, u8& status, f32 v) {
    value = v;
    status = std::isnan(v) ? kStatusBadValue : kStatusOk;
}

}  // namespace

void carbon_common(carbon_ram_t* ram, const carbon_nv_t* nv, u8 units, f64 activity) {
    const u8 type = nv->probe_type;
    const f32 E = ram->work_mv;
    const f32 T = ram->work_temp;
    const f32 CO = ram->co_in_use;
    const f32 H2 = ram->h2_in_use;
    const f32 PF = nv->process_factor;
    const f32 R = carbon_result(type, E, T, CO, PF, activity);

    if (type != PROBE_MV) {
        const f32 limit = SootAlarm(T, nv->tolerance);
        // This is still the carbon potential of the previous calculation, because the new one is
        // stored at the end. A held value of exactly zero raises no alarm.
        const f32 held = ram->carbon_potential;
        ram->soot_alarm = (held != 0.0f && limit >= 0.0f && held > limit) ? 1 : 0;
    }

    f32 dew = 0.0f;
    if (type == PROBE_MMI) {
        dew = MMI_DP(E, T, PF, H2, units);
    } else if (type != PROBE_MV) {
        dew = ZirconiaDP(E, T, H2, units);
    }

    f32 oxygen = 0.0f;
    if (type != PROBE_MV) {
        // The RAM field goes in as the Ferronova fraction and comes back as the fraction of the
        // selected method, so it must be read before it is overwritten.
        const f32 fraction = oxygen_fraction(nv->oxygen_type, E, T, R, nv, ram->o2_fraction);
        ram->o2_fraction = fraction;
        // The exponent sets the display scale: with an exponent of 2, a fraction of 0.2095 shows
        // as 20.95.
        oxygen = static_cast<f32>(fraction * std::pow(10.0, static_cast<i16>(nv->oxygen_exp)));
    }

    f32 carbon = R;
    // Limiting comes after the oxygen step, which needs the raw result. A result of 3.0 is shown
    // as 2.55 and -0.1 as 0; in millivolt mode the reading passes unlimited.
    if (!std::isnan(R) && type != PROBE_MV) carbon = R < 0.0f ? 0.0f : R > kCarbonHigh ? kCarbonHigh : R;
    set_output(ram->carbon_potential, ram->carbon_potential_status, carbon);
    set_output(ram->dew_point, ram->dew_point_status, dew);
    set_output(ram->oxygen, ram->oxygen_status, oxygen);
}
