#pragma once
// The CIP general status codes: the stack answers with them and so do the objects the application
// adds to it.
#include "base/types.h"

namespace eip {

enum CipStatus : u8 {
    CIP_OK = 0x00,
    CIP_CONNECTION_FAILURE = 0x01,
    CIP_PATH_SEGMENT_ERROR = 0x04,
    CIP_PATH_UNKNOWN = 0x05,
    CIP_SERVICE_NOT_SUPPORTED = 0x08,
    CIP_INVALID_ATTRIBUTE_VALUE = 0x09,
    CIP_OBJECT_STATE_CONFLICT = 0x0C,
    CIP_NOT_SETTABLE = 0x0E,
    CIP_DEVICE_STATE_CONFLICT = 0x10,
    CIP_NOT_ENOUGH_DATA = 0x13,
    CIP_ATTRIBUTE_NOT_SUPPORTED = 0x14,
    CIP_TOO_MUCH_DATA = 0x15,
    CIP_OBJECT_DOES_NOT_EXIST = 0x16,
    CIP_NO_STORED_DATA = 0x18,
    CIP_STORE_OPERATION_FAILURE = 0x19,
};

}  // namespace eip
