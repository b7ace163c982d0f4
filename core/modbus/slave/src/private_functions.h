#pragma once
// The instrument's own function codes: 103 read area (the stores; its area 0, the register map, is
// read as functions 3 and 4 read it), 104 read by parameter address, 106 write area, 107 write by
// parameter address.
#include "request_frame.h"
#include "slave/request.h"

namespace mbslave {

MbStatus read_area(SlaveContext& ctx, Pdu& pdu, u16 area, u16 start, u16 count);
MbStatus read_by_cisp(SlaveContext& ctx, Pdu& pdu, u16 high, u16 low, u16 count);
MbStatus write_area(SlaveContext& ctx, u16 area, u16 offset, u16 count, const u8* data);
MbStatus write_by_cisp(SlaveContext& ctx, u16 high, u16 low, u16 count, const u8* data);

}  // namespace mbslave
