// The multiplexer: passes the selected input while it is good and within the limits; otherwise
// the Fallback Strategy decides the output.
#include "blockgen/answitch.h"
#include "fallback.h"
#include "format/display_format.h"
#include "model/cisp.h"
#include "nvol/nvol.h"
#include "wiring/wire_table.h"

using namespace fallback;

namespace {

constexpr u8 kInputs = 8;
// The inputs have consecutive parameter numbers from here, so index 3 (input 4) is parameter 0x08.
constexpr u8 kParamInput1 = 0x05;
constexpr u8 kUnwiredResolution = 1;

void set_output(answitch_ram_t& ram, f64 value, u8 status) {
    ram.output = static_cast<f32>(value);
    ram.status = status;
}

}  // namespace

// side: where the value lay against the limits, NONE when it lay within them (the input itself was
// bad) or was no number.
void answitch_fallback(answitch_ram_t& ram, const answitch_nv_t& nv, Side side) {
    const f64 low = static_cast<f32>(nv.low_limit), high = static_cast<f32>(nv.high_limit);
    const f64 value = static_cast<f32>(nv.fallback_value);
    // NONE has no limit to clip to, so the clip strategies then give the fallback value.
    const f64 clipped = side == Side::HIGH ? high : side == Side::LOW ? low : value;
    switch (nv.strategy) {
        case CLIP_BAD: set_output(ram, clipped, kStatusError); break;
        case CLIP_GOOD: set_output(ram, clipped, kStatusOk); break;
        case FALL_BAD: set_output(ram, value, kStatusError); break;
        case FALL_GOOD: set_output(ram, value, kStatusOk); break;
        case UPSCALE: set_output(ram, high, kStatusError); break;
        case DOWNSCALE: set_output(ram, low, kStatusError); break;
        default: break;
    }
}

void answitch_execute(u8, u8* ramBytes, u8* nvBytes, u8*, u8 instance) {
    auto& ram = *reinterpret_cast<answitch_ram_t*>(ramBytes);
    const auto& nv = *reinterpret_cast<const answitch_nv_t*>(nvBytes);
    // Selectors 2 to 8 give index 1 to 7; 0, 1 and values above 8 give input 1, so k stays within
    // 0 to 7.
    const u8 k = nv.selector >= 2 && nv.selector <= kInputs ? static_cast<u8>(nv.selector - 1) : 0;
    // Value and status lie side by side: the status is the byte straight after the four of the
    // float.
    const u8* slot = reinterpret_cast<const u8*>(&nv.input[2 * k]);
    const f32 v = nv.input[2 * k];
    const u8 s = slot[4];

    const CISP source = exe_get_source(make_cisp(answitch_CLASS_ID, instance, 0, static_cast<u8>(kParamInput1 + k)));
    u8 decimals = kUnwiredResolution, secondary = 0;
    CISP units = CISP_NONE;
    // An unwired input or a failed lookup gives the fixed resolution, not whatever the call may
    // have left in decimals.
    if (source != CISP_NONE && !PA_Get_Display_Format(source, &decimals, &secondary, &units))
        decimals = kUnwiredResolution;
    ram.resolution = decimals;

    const Side side = check(v, {static_cast<f32>(nv.low_limit), static_cast<f32>(nv.high_limit)});
    if (s == kStatusOk && side == Side::WITHIN) {
        set_output(ram, v, kStatusOk);
    } else {
        // A bad input within the limits is passed as NONE so that a clip yields the fallback
        // value. With limits 0 and 100 under CLIP_BAD, a bad 50 gives the fallback value, while
        // 120 gives 100 whatever its status.
        answitch_fallback(ram, nv, side == Side::WITHIN ? Side::NONE : side);
    }
}

void answitch_cold_start(u8, u8*, u8* nvBytes, u8) {
    auto& nv = *reinterpret_cast<answitch_nv_t*>(nvBytes);
    nvol_write_uint8_m(1, &nv.selector, 0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv.high_limit), 0, 100000000.0);
    nvol_write_float32_m(reinterpret_cast<u8*>(&nv.low_limit), 0, -100000000.0);
}

// Every descriptor uses global rules.
u8 answitch_AvailAlt(u16, u8*, u8*, u8, u8) { return 0; }

u8 answitch_Effects(u16, u8*, u8*, u8, u8) { return 1; }
