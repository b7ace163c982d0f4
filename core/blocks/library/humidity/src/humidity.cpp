// The humidity block: relative humidity and dew point by the psychrometric method, in deg C
// inside and in the units of the channel wired into Wet Temperature outside.
#include "humidity/humidity.h"

#include <cmath>

#include "blockgen/humidity.h"
#include "model/cisp.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "param/param_access.h"
#include "wiring/wire_table.h"

namespace {

constexpr u8 kStatusOk = 0;
constexpr u8 kStatusError = 7;
constexpr u8 kFirstIoClass = 0x8E;
constexpr u8 kLastIoClass = 0x9D;
constexpr u8 kChannelSubclass = 1;
constexpr u8 kChannelPv = 5;
constexpr u8 kRangeUnits = 0x13;
enum Units : u8 { UNITS_C = 0, UNITS_F = 1, UNITS_K = 2 };

humidity_ram_t* as_ram(u8* ram) { return reinterpret_cast<humidity_ram_t*>(ram); }

CISP wet_source(u8 instance) {
    return exe_get_source(cisp_with_instance(humidity_param::S0_Wet_Temperature, instance));
}

// The class, subclass and parameter must all match: a wire from another parameter of the same
// channel does not count, as its value need not be in the channel's units.
bool from_io_channel(CISP source) {
    if (source == CISP_NONE) return false;
    const u8 cls = cisp_class(source);
    return cls >= kFirstIoClass && cls <= kLastIoClass && cisp_subclass(source) == kChannelSubclass &&
           cisp_parameter(source) == kChannelPv;
}

// The flag dates from the last configuration pass, so the wire is looked up again before its units
// are read. Without a channel the values are taken as deg C.
u8 wet_units(u8 instance, bool fromChannel) {
    if (!fromChannel) return UNITS_C;
    const CISP source = wet_source(instance);
    if (!from_io_channel(source)) return UNITS_C;
    return static_cast<u8>(
        PA_Get_Value(make_cisp(cisp_class(source), cisp_instance(source), kChannelSubclass, kRangeUnits)));
}

// 212 F gives (212 - 32) / 1.8 = 100 C; a units value other than F or K passes through unchanged.
f32 to_celsius(f32 t, u8 units) {
    if (units == UNITS_F) return (t - 32.0f) / 1.8f;
    if (units == UNITS_K) return t + (-273.15f);
    return t;
}

f32 from_celsius(f32 t, u8 units) {
    if (units == UNITS_F) return t * 1.8f + 32.0f;
    if (units == UNITS_K) return t - (-273.15f);
    return t;
}

void set_statuses(humidity_ram_t* r, u8 status) {
    r->rh_status = status;
    r->dew_point_status = status;
}

// Each call overwrites the record's svp_temperature and svp_result, so a caller needing two
// pressures must store the first, as humidity_execute does.
f32 svp_of(u8* ram, f32 t) {
    as_ram(ram)->svp_temperature = t;
    return humidity_svp(ram);
}

}  // namespace

f32 humidity_svp(u8* ram) {
    humidity_ram_t* r = as_ram(ram);
    const f32 t = r->svp_temperature;
    // Fifth-degree polynomial in nested form; at 0 C only the constant is left, about 0.00617 bar.
    const f32 p =
        (((((2.658677e-11f * t + 3.042492e-09f) * t + 2.408337e-07f) * t + 1.533430e-05f) * t + 4.280960e-04f) * t +
         6.172047e-03f);
    r->svp_result = p;
    return p;
}

f32 humidity_invsvp(u8* ram) {
    humidity_ram_t* r = as_ram(ram);
    const f32 p = r->invsvp_pressure;
    f32 t;
    // Three quotients of quadratics, each fitting its own pressure range. A pressure of 0 gives
    // about -51.7 C from the first, and 1.013 bar gives about 100 C from the third.
    if (p <= 0.003685f) {
        t = ((18.231232f * p - 0.105604f) * p - 5.763591e-05f) / ((p + 5.023390e-03f) * p + 1.115669e-06f);
    } else if (p < 0.12335f) {
        t = ((95.957397f * p + 5.179763f) * p - 3.5083156e-02f) / ((p + 0.19703420f) * p + 1.7447843e-03f);
    } else {
        t = ((199.86433f * p + 332.93011f) * p + 14.080456f) / ((p + 3.8152082f) * p + 0.6747915f);
    }
    r->invsvp_result = t;
    return t;
}

void humidity_execute(u8 mode, u8* ram, u8* nv, u8*, u8 instance) {
    humidity_ram_t* r = as_ram(ram);
    const auto* n = reinterpret_cast<const humidity_nv_t*>(nv);
    if ((mode & FBLOCK_MODE_CONFIG) != 0) r->wet_from_channel = from_io_channel(wet_source(instance)) ? 1 : 0;

    // One bad input is enough. The return below leaves the previous humidity and dew point in
    // place, marked by the error status.
    const bool fault = r->wet_status != 0 || r->dry_status != 0 || n->pressure_status != 0 || n->psychro_status != 0;
    r->sensor_break = fault ? 1 : 0;
    set_statuses(r, fault ? kStatusError : kStatusOk);
    if (fault) return;

    const u8 units = wet_units(instance, r->wet_from_channel != 0);
    const f32 w = to_celsius(r->wet, units);
    const f32 d = to_celsius(r->dry, units);
    // The offset is added in the channel's units before conversion, so 1.8 F shifts the result by
    // 1 C. The uncorrected w serves only for the range limits further down.
    const f32 wo = to_celsius(r->wet + n->wet_offset, units);
    r->svp_wet = svp_of(ram, wo);
    r->svp_dry = svp_of(ram, d);
    const f32 pressure = n->pressure;
    // With the cold start values the pressure factor is 1013 * 0.001 - 0.013 = 1, so a wet bulb 10
    // C below the dry one takes 6.66 * 10 * 0.0001 = 0.00666 bar off.
    const f32 e = r->svp_wet - n->psychro * (d - wo) * (pressure * 0.001f - 0.013f) * 0.0001f;
    // Below about -65 C the dry pressure is no longer positive: no humidity can be given.
    if (!(r->svp_dry > 0.0f)) {
        set_statuses(r, kStatusError);
        return;
    }
    f32 rh = e * 100.0f / r->svp_dry;
    f32 dew = 0.0f;
    // A negative vapour pressure is outside what humidity_invsvp accepts; the dew point stays 0
    // and the humidity is raised to 0 below.
    if (e >= 0.0f) {
        r->invsvp_pressure = e;
        dew = humidity_invsvp(ram);
    }
    // Outside 0 to 100 C wet the computed results are replaced, whatever the formula gave.
    if (w > 100.0f) {
        rh = 100.0f;
        dew = w;
    } else if (w < 0.0f) {
        rh = 0.0f;
        dew = 0.0f;
    }
    if (rh > 100.0f) {
        rh = 100.0f;
    } else if (rh < 0.0f) {
        rh = 0.0f;
        dew = 0.0f;
    }
    if (dew > 100.0f) dew = 100.0f;
    // NaN fails each comparison above and so slips through the limits; it is caught here before it
    // can reach the outputs.
    if (!std::isfinite(rh) || !std::isfinite(dew)) {
        set_statuses(r, kStatusError);
        return;
    }
    r->rh = rh;
    // The limits above work in deg C, so conversion comes last: a dew point of 0 shows as 32 in F.
    r->dew_point = from_celsius(dew, units);
}

void humidity_cold_start(u8, u8*, u8* nv, u8) {
    auto* n = reinterpret_cast<humidity_nv_t*>(nv);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n->psychro), 0, 6.66f);
    nvol_write_float32_m(reinterpret_cast<u8*>(&n->pressure), 0, 1013.0f);
    nvol_write_uint8_m(2, &n->resolution, 0);
}

u8 humidity_AvailAlt(u16, u8*, u8*, u8, u8) { return 0; }

u8 humidity_Effects(u16, u8*, u8*, u8, u8) { return 1; }
