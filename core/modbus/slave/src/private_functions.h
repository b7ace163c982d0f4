#pragma once
// The instrument's own function codes: 103 read area (the stores; its area 0, the register map, is
// read as functions 3 and 4 read it), 104 read by parameter address, 106 write area, 107 write by
// parameter address.
#include "request_frame.h"
#include "slave/request.h"

namespace mbslave {

MbStatus read_area(SlaveContext& ctx, Pdu& pdu, u16 area, u16 start, u16 count);
MbStatus write_area(SlaveContext& ctx, u16 area, u16 offset, u16 count, const u8* data);

}  // namespace mbslave

// Functions 104 and 107: count registers from parameter address high << 16 | low on, each
// parameter by its type, the next parameter number after each.
MbStatus readRegisterViaCisp(SlaveContext& ctx, Pdu& pdu, u16 high, u16 low, u16 count);
MbStatus writeRegisterViaCisp(SlaveContext& ctx, u16 high, u16 low, u16 count, const u8* data);
