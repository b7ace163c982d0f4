#pragma once
// The register map: every Modbus register of the instrument names a parameter through one table
// sorted by register number. The table is generated from the block classes' data files and the
// layout rules (modbus_map.toml); nobody writes it by hand.
#include "base/types.h"
#include "model/cisp.h"

struct ModbusTabEntry {
    u32 cisp;
    u16 reg;
    u16 zero;
};

extern const ModbusTabEntry modbus_tab[];
u32 GetModbusTabSize();

// Register regions.
namespace mbreg {
inline constexpr u16 kCachedFirst = 256;
inline constexpr u16 kCachedLast = 4095;
inline constexpr u16 kMacFirst = 24544;  // MAC provisioning, no parameters
inline constexpr u16 kMacLast = 24559;
inline constexpr u16 kNumericLast = 24575;
inline constexpr u16 kTextFirst = 24576;
inline constexpr u16 kTextLast = 58367;
inline constexpr u16 kBatchTextFirst = 58368;
inline constexpr u16 kBatchTextLast = 59391;
inline constexpr u16 kViewFirst = 59904;
inline constexpr u16 kViewLast = 60927;
inline constexpr u16 kRawFirst = 61440;
inline constexpr u16 kRawLast = 65519;
inline constexpr u16 kNotAvailable = 0x8000;
inline constexpr u16 kNoRegister = 0xFFFF;
}  // namespace mbreg

// The entry of the register: an exact match; for texts (from 24577) the text that contains it;
// -1 when none.
int locate_param_in_modbus_tab(u16 reg);
// The entry's parameter; CISP_NONE for -1, an index past the table, or a parameter that is not
// accessible.
CISP get_cisp_in_modbus_tab(int index);
// reg minus the entry's register (8 bits).
u8 get_modbus_address_offset(u16 reg, int index);
// True unless the instrument is locked down; then only the user-interface block and the
// instrument's security and identity subclasses are.
bool is_cisp_accessible(CISP cisp);
namespace mbslave {

// The register of a parameter, mbreg::kNoRegister when the map leaves it out. The map is ordered by
// register, not by parameter: one pass over it.
u16 register_of(CISP cisp);

// A text parameter's length in characters (its high limit), 0 for other parameters.
u16 text_length(CISP cisp);

}  // namespace mbslave
