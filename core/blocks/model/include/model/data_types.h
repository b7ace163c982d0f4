#pragma once
// The small numbers every parameter read, rule and write carries: data types, write sources,
// write statuses, access levels and the connection number.
#include "base/types.h"

// Data type codes of a parameter (descriptor word 6 bits 12-15). Codes above 9 are absent.
enum ParamType : u8 {
    PT_BIT = 0,         // one bit (number from the format field) of a byte
    PT_U8 = 1,          // unsigned byte, also enumerations
    PT_I16 = 2,         // signed 16-bit
    PT_TIME32 = 3,      // signed 32-bit count of milliseconds
    PT_F32 = 4,         // IEEE single
    PT_F32_STATUS = 5,  // f32, u8 status, 3 further bytes without meaning (8 bytes)
    PT_I32 = 6,         // signed 32-bit
    PT_STRING = 7,      // 16-bit text, big-endian units
    PT_CISP = 8,        // 32-bit parameter address
    PT_EDGE = 9,        // byte: bit 0 the value, bit 1 the last value received from a wire
};
constexpr u8 PARAM_TYPE_COUNT = 10;

// Bytes a value of the type occupies in block data (a string's size depends on its buffer).
constexpr u8 param_type_size(u8 type) {
    switch (type) {
        case PT_BIT:
        case PT_U8:
        case PT_EDGE: return 1;
        case PT_I16:
        case PT_STRING: return 2;
        case PT_TIME32:
        case PT_F32:
        case PT_I32:
        case PT_CISP: return 4;
        case PT_F32_STATUS: return 8;
        default: return 0;
    }
}

// Bytes of a value as the non-volatile stores keep it: a float with status keeps its float only;
// a text's size depends on its buffer, so 0 here.
constexpr u8 param_stored_value_size(u8 type) {
    return type == PT_F32_STATUS ? 4 : type == PT_STRING ? 0 : param_type_size(type);
}

// Who is asking or writing. 3 and 5 are passed through to the class rules unchanged.
enum WriteSource : u8 {
    WS_ENGINE = 0,  // the block engine itself (clipping after a configuration cycle)
    WS_UI = 1,      // the front-panel user interface
    WS_COMMS = 2,   // the Modbus slave and everything routed through it (web API, EtherNet/IP)
    WS_OTHER_3 = 3,
    WS_WIRE = 4,  // the engine's wire copy
    WS_UI_5 = 5,  // treated like the front panel
};

// Result of a validated parameter write.
enum WriteStatus : u32 {
    WRITE_OK = 0,
    WRITE_TYPE_MISMATCH = 1,
    WRITE_OUT_OF_RANGE = 2,  // the value cannot be represented in the destination type
    WRITE_INVALID = 3,       // outside the limits, not in the enumeration, or not storable
    WRITE_NOT_ALTERABLE = 5,
};

// Front-panel access level given to every availability and alterability check.
enum UI_ACCESS_LEVEL_T : u8 {
    ACCESS_LOGGED_OUT = 0,
    ACCESS_OPERATOR = 1,
    ACCESS_SUPERVISOR = 2,
    ACCESS_ENGINEER = 3,
};

// Modbus connection slot of a writer (0..10). Writes and checks from inside the instrument (the
// engine's wire copy and clipping, block code) carry CONN_INTERNAL instead: it names no slot, so
// no user logged in on slot 0 lends or limits rights to them and no slot's writing flag judges them.
using MB_ConnectionNumber = u8;
constexpr MB_ConnectionNumber MB_CONNECTION_SLOTS = 11;
constexpr MB_ConnectionNumber CONN_INTERNAL = 0xFF;
