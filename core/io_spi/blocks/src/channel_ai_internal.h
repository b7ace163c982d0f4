#pragma once
// Shared by the analogue input channel's value path and its rules: the input types, the cold
// junction types and the scaling steps.
#include "io_lin/lin_tables.h"
#include "io_module_internal.h"

namespace ioai {

enum InputType : u8 {
    IN_OFF = 0,
    IN_MA = 1,
    IN_THERMOCOUPLE = 2,
    IN_MV = 3,
    IN_HIZMV = 4,
    IN_V = 5,
    IN_RTD2 = 6,
    IN_RTD3 = 7,
    IN_RTD4 = 8,
    IN_OHMS = 9,
    IN_POT = 10,
    IN_TEST = 11,
};
enum CjType : u8 { CJ_NONE = 0, CJ_INTERNAL = 1, CJ_EXTERNAL = 2, CJ_REMOTE = 3 };
inline constexpr u8 kLinTypeK = 6;
inline constexpr u8 kLinPt100 = 22;
inline constexpr u8 kLinLinear = 29;
// The PV status of a point whose configuration the driver has not measured with yet.
inline constexpr u8 PV_RANGING = 5;

inline bool isRtd(u8 type) { return type >= IN_RTD2 && type <= IN_RTD4; }
// "Lin Type" is one of the normalised curves (Linear, Sqrt, x 3/2, x 5/2).
inline bool normalised(u8 lin) { return lin >= kLinLinear; }

// The point's table when "Lin Type" names one whose point count the search can use, else null.
const LinTable* pointTable(const IoNv* nv);
// Temperature in the range units to C.
f64 toC(u8 units, f64 v);

// The scaling set-up from the point's configuration; false when the configuration is unusable.
bool scalingSetup(IoRam* ram, const IoNv* nv);
// Writes the point's configuration into its module record.
void configurationPush(IoRam* ram, const IoNv* nv);

}  // namespace ioai
