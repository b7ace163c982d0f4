#pragma once
// The zirconia probe equations, one per published probe family, and the per-cycle dispatcher.
// T is the working temperature in kelvin, E the working probe millivolts, CO and H2 the gases in
// use in %. Arithmetic is single precision except where a step is defined in double; every
// result is IEEE (NaN and infinities pass through to the outputs, never trapped).
#include "base/types.h"

struct carbon_ram_t;
struct carbon_nv_t;

// Temperature units of the block: those of the channel wired to Temp Input.
enum CarbonUnits : u8 { CARBON_UNITS_C = 0, CARBON_UNITS_F = 1, CARBON_UNITS_K = 2 };

// Carbon potential in %C.
f32 MMI_Carbon(f32 E, f32 T, f32 CO, f32 PF);
f32 AACC(f32 E, f32 T, f32 CO);
f32 Drayton(f32 E, f32 T, f32 CO);
f32 BoschCarbon(f32 E, f32 T, f32 CO);
f32 Accucarb(f32 E, f32 T, f32 CO);
f32 Ferronova(f64 a, f32 T);

// Dew point in the block's units, limited to -60..160 °C (a NaN stays NaN).
f32 MMI_DP(f32 E, f32 T, f32 PF, f32 H2, u8 units);
f32 ZirconiaDP(f32 E, f32 T, f32 H2, u8 units);

// Oxygen fraction (0..1) of a Nernst cell at millivolts v against air.
f32 Oxygen(f64 v, f32 T);
// Oxygen fraction by the Ferronova equation.
f32 FerronovaO2(f32 E, f32 T);
// Carbon activity from the oxygen fraction, in double.
f64 carbon_activity(f32 T, f32 CO, f32 o2_fraction);
// The soot limit in %C (Tolerance applied).
f32 SootAlarm(f32 T, f32 tolerance);

// One calculation of the block: carbon potential, soot, dew point and oxygen by Probe Type and
// Oxygen Type, with statuses, from the working values in ram and the carbon activity.
void carbon_common(carbon_ram_t* ram, const carbon_nv_t* nv, u8 units, f64 activity);
