#pragma once
// The linearisation tables of the analogue inputs, indexed by "Lin Type" 0..32: thermocouples (mV
// to C), resistance thermometers (ohm to C), the normalised curves (0..1 to 0..1) and the four user
// tables, which the user linearisation block fills and the input channels read in the same task.
#include <cstddef>

#include "base/types.h"

inline constexpr std::size_t kLinPoints = 66;
inline constexpr std::size_t kLinChannels = 256;
inline constexpr u8 kLinTypes = 33;
inline constexpr u8 kLinMinPoints = 2;

struct LinTable {
    u32 invalid;  // 1 while a user table's points are not strictly increasing
    u8* changed;  // user tables: one flag per flat channel number, set by every fill; else null
    u8 count;     // points in use
    f32 raw[kLinPoints];
    f32 eng[kLinPoints];
};

extern LinTable type_user_lin1;
extern LinTable type_user_lin2;
extern LinTable type_user_lin3;
extern LinTable type_user_lin4;

// The table of a "Lin Type", or null beyond 32.
const LinTable* ioLinTable(u8 linType);

// Maps raw to engineering (toEngineering) or back, by linear interpolation in the segment of the
// table's first count points that holds the value, extrapolating along the end segments. The table values are
// taken as f32, the arithmetic is double. The caller makes sure count is 2..66.
f64 ioLinCurve(const LinTable& table, bool toEngineering, f64 v);

// The user linearisation block's fill: when the points are strictly increasing in both columns and
// count is 2..66, copies them, sets the count, raises every channel's changed flag and clears the
// invalid flag; otherwise only sets the invalid flag. True when the points were taken.
bool ioUserLinFill(LinTable& table, const f32* raw, const f32* eng, u8 count);

// The user tables back to their start: two points (0, 0) and (1, 1), valid, no flag raised.
void ioUserLinReset();

namespace iolin {
// The generated tables; null at the user tables' entries.
extern const LinTable* const kBuiltInTables[kLinTypes];
}  // namespace iolin
