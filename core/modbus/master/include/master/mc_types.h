#pragma once
// The Modbus master's shared enumerations: outcomes, function codes, data types, scalings and the
// update intervals of a device's four lists.
#include "base/types.h"

enum ENUM_MCStatus : u8 {
    MC_SUCCESS = 0,
    MC_ILLEGAL_FUNCTION = 1,
    MC_ILLEGAL_ADDRESS = 2,
    MC_ILLEGAL_VALUE = 3,
    MC_SLAVE_FAILURE = 4,
    MC_ACKNOWLEDGE = 5,  // counted as good
    MC_SLAVE_BUSY = 6,
    MC_NEGATIVE_ACKNOWLEDGE = 7,
    MC_PARITY_ERROR = 8,
    MC_BAD_SUB = 9,
    MC_BAD_GATEWAY = 10,
    MC_NO_RESPONSE = 11,
    MC_IDLE = 12,
    MC_PENDING = 13,
    MC_TIMEOUT = 14,
    MC_UNKNOWN_HOST = 15,
    MC_CONNECT_FAIL = 16,
    MC_NO_SOCKETS = 17,
    MC_LOOPBACK_FAIL = 18,
    MC_LOGIN_FAIL = 19,
    MC_UNKNOWN_ERROR = 20,
    MC_DISABLED = 21,
    MC_WRITE_FAIL = 22,
    MC_MASTER_REJECT = 23,
};

enum ENUM_MCFunctionCodes : u8 {
    MC_READ_COILS = 1,
    MC_READ_DISCRETE_INPUTS = 2,
    MC_READ_HOLDING_REGISTERS = 3,
    MC_READ_INPUT_REGISTERS = 4,
    MC_WRITE_SINGLE_COIL = 5,
    MC_WRITE_SINGLE_REGISTER = 6,
    MC_READ_EXCEPTION_STATUS = 7,
    MC_DIAGNOSTICS = 8,
    MC_WRITE_MULTIPLE_COILS = 15,
    MC_WRITE_MULTIPLE_REGISTERS = 16,
};

enum ENUM_MCDataTypes : u8 {
    MC_REAL = 0,
    MC_DINT = 1,
    MC_INT = 2,
    MC_BYTE = 3,
    MC_UDINT = 4,
    MC_UINT = 5,
    MC_UBYTE = 6,
    MC_REAL_SWAP = 8,
    MC_DINT_SWAP = 9,
    MC_UDINT_SWAP = 10,
    MC_BIT = 11,
};

enum ENUM_MCScalingTypes : u8 { MC_SCALE_NONE = 0, MC_SCALE_LINEAR = 1, MC_SCALE_DECIMAL_POINT = 2 };

enum ENUM_MCUpdateIntervals : u8 { MC_HIGH = 0, MC_MEDIUM = 1, MC_LOW = 2, MC_ACYCLIC = 3 };

namespace master {
// Registers a value of the type occupies: 2 for the 32-bit types, else 1.
u16 registerCount(ENUM_MCDataTypes type);
}  // namespace master
