#pragma once
// Saturated-steam property tables and their lookup.
#include <cstddef>

#include "base/types.h"

namespace steam {

// One saturation point: vf and vfg in m3/kg, hf and hfg in kJ/kg.
struct SteamRow {
    f64 key;
    f64 vf;
    f64 vfg;
    f64 hf;
    f64 hfg;
};

struct SteamTable {
    const SteamRow* rows;
    std::size_t count;
    f64 first() const { return rows[0].key; }
    f64 last() const { return rows[count - 1].key; }
};

// Keyed by absolute pressure in MPa (triple point to critical point).
extern const SteamTable kPressureTable;
// Keyed by temperature in °C (0 to the critical point).
extern const SteamTable kTemperatureTable;

// The properties at value, interpolated linearly between the rows around it (keys compared in
// single precision); a value on a row, or beyond the ends, takes that row.
SteamRow steam_lookup(const SteamTable& table, f32 value);

}  // namespace steam
