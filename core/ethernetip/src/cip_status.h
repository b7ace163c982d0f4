#pragma once
// The CIP general status codes the device's objects answer with.
#include "base/types.h"

enum : u8 {
    ST_OK = 0x00,
    ST_SERVICE = 0x08,
    ST_NOT_SETTABLE = 0x0E,
    ST_STATE_CONFLICT = 0x10,
    ST_NOT_ENOUGH = 0x13,
    ST_UNSUPPORTED = 0x14,
    ST_TOO_MUCH = 0x15,
    ST_NO_OBJECT = 0x16,
    ST_NO_DATA = 0x18,
};
