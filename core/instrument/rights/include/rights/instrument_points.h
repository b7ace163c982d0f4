#pragma once
// Which channels the instrument's expected modules have: the input-adjust and output-adjust views
// offer a point only where the module expected in that slot has the channel.
#include "base/types.h"
#include "blockgen/qv_instrument.h"

namespace instrument_block {
// Input / output channels of an expected-module code; 0 for a code without (or beyond 13).
u8 input_channels(u8 code);
u8 output_channels(u8 code);
}  // namespace instrument_block

// True when any slot holds an eight-channel AI8 (TC, mA or FMA; the four-channel RT is not one).
bool instrument_ai_8ch_fitted(const qv_instrument_ram_t* ram);
// module 0..15 (beyond: code 0), channel from 0.
bool instrument_input_point_exists(const qv_instrument_ram_t* ram, const qv_instrument_nv_t* nv, u8 module, u8 channel);
bool instrument_output_point_exists(const qv_instrument_ram_t* ram, const qv_instrument_nv_t* nv, u8 module,
                                    u8 channel);
