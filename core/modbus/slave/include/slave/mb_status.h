#pragma once
// The Modbus exception codes the slave answers with; 0 is success.
#include "base/types.h"

enum MbStatus : u8 {
    MB_OK = 0,
    MB_ILLEGAL_FUNCTION = 1,  // also: refused by rights or alterability
    MB_ILLEGAL_ADDRESS = 2,
    MB_ILLEGAL_VALUE = 3,  // also: not accessible, malformed request
    MB_DEVICE_FAILURE = 4,
    MB_OUT_OF_RANGE = 6,  // value outside what the parameter or time format can hold
};

namespace mbslave {

// The answer of a parameter write status (pa_write_value, pa_write_unicode_char).
constexpr MbStatus status_of_write(u32 status) {
    switch (status) {
        case 0:
        case 4: return MB_OK;
        case 2:
        case 3: return MB_OUT_OF_RANGE;
        case 5: return MB_ILLEGAL_FUNCTION;
        default: return MB_ILLEGAL_VALUE;
    }
}

}  // namespace mbslave
