#pragma once
// Module codes of the expected and fitted module per slot, and the adoption of fitted modules into
// empty expected slots.
#include "base/types.h"

enum IoModuleKind : u8 {
    IO_NOT_FITTED = 0,
    IO_AI2 = 1,
    IO_AI3 = 2,
    IO_AI4 = 3,
    IO_AO2 = 4,
    IO_RLY8 = 5,
    IO_DI16 = 6,
    IO_UNSUPPORTED_1 = 7,  // names only: no module reports codes 7 to 9
    IO_UNSUPPORTED_2 = 8,
    IO_UNSUPPORTED_3 = 9,
    IO_AI8_TC = 10,
    IO_AI8_MA = 11,
    IO_AI8_RT = 12,
    IO_AI8_FMA = 13,
};
constexpr u8 INSTRUMENT_SLOTS = 16;

// The module code of the module fitted in slot 0..15 (0 for a type without a code).
u8 instrument_get_QV_module_fitted(u8 slot);
// True for the codes of modules this instrument runs (0 to 6 and 10 to 13).
bool instrument_QV_supported_io_module(u8 code);
// The expected code of slot 0..15; any other slot number answers slot 0's code.
u8 instrument_QV_get_expected_io_module(u8 slot);
// For each slot: an expected code of 0 takes the fitted code (a durable write, source 0); then the
// slot's fitted byte is refreshed. A non-zero expected code is never changed here.
void instrument_QV_IO_Module_Initialise(u8* ram, u8* nv);
