// The BCD input block: inputs 1..4 are the units digit and 5..8 the tens digit (weights 1, 2, 4, 8).
// A wired change holds the outputs for the settle time, so a thumbwheel passing through other
// codes is not seen.
#include <algorithm>

#include "access/rights.h"
#include "blockgen/bcdinput.h"
#include "engine/engine.h"
#include "model/data_types.h"
#include "model/instances.h"

namespace {

constexpr u16 kInputRule = 0;
constexpr u8 kMaxDigit = 9;
constexpr f32 kMsPerSecond = 1000.0f;

u8 digit(const u8* inputs) {
    u8 value = 0;
    for (u8 k = 0; k < 4; ++k) value = static_cast<u8>(value | ((inputs[k] != 0 ? 1u : 0u) << k));
    return value;
}

}  // namespace

void bcdinput_execute(u8 mode, u8* ram, u8* nv, u8*, u8) {
    auto* r = reinterpret_cast<bcdinput_ram_t*>(ram);
    const auto* n = reinterpret_cast<const bcdinput_nv_t*>(nv);
    if ((mode & FBLOCK_MODE_CONFIG) != 0) r->settle_ms = 0;
    const u8 units = digit(n->input);
    const u8 tens = digit(n->input + 4);
    r->pending_decimal = static_cast<u8>(tens * 16 + units);
    r->pending_units = std::min(units, kMaxDigit);
    r->pending_tens = std::min(tens, kMaxDigit);
    r->pending_bcd = static_cast<u8>(r->pending_tens * 10 + r->pending_units);
    const i32 settle = r->settle_ms;
    if (settle > 0) {
        r->settle_ms = settle - static_cast<i32>(exe_get_sample_period() * kMsPerSecond);
        return;
    }
    r->decimal = r->pending_decimal;
    r->bcd = r->pending_bcd;
    r->tens = r->pending_tens;
    r->units = r->pending_units;
}

void bcdinput_cold_start(u8, u8*, u8*, u8) {}

// Rule 0 (the inputs) is open to wires; a write over a connection needs Full Configuration.
u8 bcdinput_AvailAlt(u16 rule, u8*, u8*, u8, u8 connection) {
    if (rule != kInputRule) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 bcdinput_Effects(u16 rule, u8* ram, u8* nv, u8, u8) {
    if (rule == kInputRule) {
        const f32 settle = reinterpret_cast<const bcdinput_nv_t*>(nv)->settle_time;
        reinterpret_cast<bcdinput_ram_t*>(ram)->settle_ms = static_cast<i32>(settle * kMsPerSecond);
    }
    return 1;
}
