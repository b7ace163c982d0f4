#include "steam/steam_tables.h"

namespace steam {

namespace {

// Index of the last row whose key is not above value (0 when value is at or below the first).
std::size_t lower_row(const SteamTable& t, f32 value) {
    std::size_t lo = 0;
    std::size_t hi = t.count;
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (static_cast<f32>(t.rows[mid].key) <= value) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Index of the first row whose key is above value (the last row when none is).
std::size_t upper_row(const SteamTable& t, f32 value) {
    std::size_t lo = 0;
    std::size_t hi = t.count - 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (static_cast<f32>(t.rows[mid].key) > value) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

}  // namespace

SteamRow steam_lookup(const SteamTable& table, f32 value) {
    const SteamRow& low = table.rows[lower_row(table, value)];
    const SteamRow& high = table.rows[upper_row(table, value)];
    if (low.key == high.key) return low;
    const f64 w = (static_cast<f64>(value) - low.key) / (high.key - low.key);
    const auto at = [w](f64 a, f64 b) { return a + (b - a) * w; };
    return SteamRow{value, at(low.vf, high.vf), at(low.vfg, high.vfg), at(low.hf, high.hf), at(low.hfg, high.hfg)};
}

}  // namespace steam
