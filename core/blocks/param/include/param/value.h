#pragma once
// The typed value record that reads fill and writes take: the value in its type's natural width.
// Only the member of the record's type is meaningful.
#include "base/types.h"

struct ParamValue {
    u8 byte = 0;    // types 0 (the masked bit), 1, 9 (bit 0), 7 (first byte of the text), codes above 9
    i16 i16v = 0;   // type 2
    i32 i32v = 0;   // types 3 (milliseconds), 6, 8
    f32 f32v = 0;   // types 4, 5
    u8 status = 0;  // type 5
};

constexpr u8 PARAM_TYPE_NONE = 0xFF;  // answered for an address that names no parameter
