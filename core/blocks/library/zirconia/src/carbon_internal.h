#pragma once
// Shared between the zirconia block's cycle and its probe state machine.
#include "blockgen/carbon.h"

namespace carbon {

enum ProbeState : u8 {
    STATE_MEASURE = 0,
    STATE_CLEAN = 1,
    STATE_CLEAN_RECOVERY = 2,
    STATE_TEST_IMPEDANCE = 3,
    STATE_IMP_RECOVERY = 4,
    STATE_NOT_READY = 5,
};

// Clean Frequency at or below this disables automatic cleaning.
inline constexpr i32 kMinCleanFrequencyMs = 3000;
inline constexpr i32 kImpedanceTestMs = 30000;

// One cycle of the probe state machine, then Clean Valve, the impedance-running flag, the request
// bits, Elapsed Time and Time to Clean. ok: inputs good and the temperature at or above the minimum.
void step_probe(carbon_ram_t* ram, carbon_nv_t* nv, bool ok, i32 period_ms);

}  // namespace carbon
