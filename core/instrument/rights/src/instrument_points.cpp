/*
 * Decides whether a module and channel pair names a real input or output point. The answer comes
 * from the expected module code saved for the slot, so it does not depend on what is plugged in,
 * while the eight-channel AI8 test reads the fitted codes in RAM. A slot past 15 or a code past 13
 * has zero channels, so no channel number passes.
 */
#include "rights/instrument_points.h"

#include <array>
#include <iterator>

namespace {

// By expected-module code 0..13: none, AI2, AI3, AI4, AO2, RLY8, DI16, three unused codes, AI8-TC,
// AI8-MA, AI8-RT (four channels), AI8-FMA.
constexpr std::array<u8, 14> kInputChannels = {0, 2, 3, 4, 0, 0, 0, 0, 0, 0, 8, 8, 4, 8};
constexpr u8 kAo2 = 4;
constexpr u8 kAo2Outputs = 2;
constexpr u8 kAi8Tc = 10;
constexpr u8 kAi8Ma = 11;
constexpr u8 kAi8Fma = 13;
constexpr u8 kSlots = 16;

u8 expected_code(const qv_instrument_nv_t* nv, u8 module) { return module < kSlots ? nv->mod_expected[module] : 0; }

}  // namespace

u8 instrument_block::input_channels(u8 code) { return code < kInputChannels.size() ? kInputChannels[code] : 0; }
u8 instrument_block::output_channels(u8 code) { return code == kAo2 ? kAo2Outputs : 0; }

bool instrument_ai_8ch_fitted(const qv_instrument_ram_t* ram) {
    for (u8 code : ram->module_fitted) {
        // AI8-RT, code 12, is left out because it has four channels.
        if (code == kAi8Tc || code == kAi8Ma || code == kAi8Fma) return true;
    }
    return false;
}

bool instrument_input_point_exists(const qv_instrument_ram_t*, const qv_instrument_nv_t* nv, u8 module, u8 channel) {
    return channel < instrument_block::input_channels(expected_code(nv, module));
}

bool instrument_output_point_exists(const qv_instrument_ram_t*, const qv_instrument_nv_t* nv, u8 module, u8 channel) {
    return channel < instrument_block::output_channels(expected_code(nv, module));
}
