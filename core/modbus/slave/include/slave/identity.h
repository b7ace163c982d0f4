#pragma once
// The fixed identity registers: version, company and type codes (107, 121, 122 and again at
// 65522, 65520, 65521), 65523 and 65524. Read only.
#include "base/types.h"

namespace mbid {
inline constexpr u16 kVersionCode = 0x0100;
inline constexpr u16 kCompanyCode = 0x0C35;
inline constexpr u16 kTypeCode = 1;  // this instrument family's code, as masters' profiles expect
inline constexpr u16 kExtraCode = 0x0001;
}  // namespace mbid

namespace mbslave {

// True for an identity register, with its value.
bool identity_value(u16 reg, u16* value);

}  // namespace mbslave
