#pragma once
// The slave's request path: one Modbus/TCP request (MBAP header and PDU) in, its reply out,
// executed against the register map, the connection's rights and the parameter database. No
// sockets, tasks or time-outs here: the transports bring the bytes and the executor's context.
#include <cstddef>

#include "base/types.h"
#include "slave/register_map.h"

inline constexpr std::size_t MB_REQUEST_ROOM = 272;
inline constexpr std::size_t MB_REPLY_ROOM = 260;
inline constexpr std::size_t MB_HEADER = 6;
inline constexpr u16 MB_MAX_REGISTERS = 125;
// MBAP length field bounds the transports accept (unit identifier and function code at least).
inline constexpr u16 MB_LENGTH_MIN = 2;
inline constexpr u16 MB_LENGTH_MAX = 254;

struct SlaveContext {
    RegisterContext regs;
    // Stored-data changes made by the calling task so far; null when none are tracked. Read before
    // and after each request: when it changed stored data (a register write, a write by parameter
    // address or to an area), commit_due is set, and the transport sends the reply only once a
    // whole cycle of the non-volatile store has run after it and put it on the host's disk; such
    // a request also takes the value cache's snapshot again. Refused and unchanged writes, and
    // reads, are answered at once.
    u32 (*stored_changes)() = nullptr;
    bool commit_due = false;
};

// Executes the request (request_len bytes: the 6-byte header and the MBAP length's bytes) and
// writes the reply into reply (MB_REPLY_ROOM bytes). Answers the reply's length. A request whose
// length does not match its header, or whose data do not fit its own counts, gets exception 3.
std::size_t processTransaction(SlaveContext& ctx, const u8* request, std::size_t request_len, u8* reply);

namespace mbslave {
// The exception reply to a request (at least 8 bytes: header, unit and function code). Every
// exception the slave sends is built here.
std::size_t exception_reply(const u8* request, MbStatus code, u8* reply);
}  // namespace mbslave

// One register through the register map without a frame, as connection 6 with the caller's own
// context (the EtherNet/IP vendor object). function 3 reads, 6 writes; any other gives 1.
MbStatus directModbusAccess(SlaveContext& ctx, u16 reg, u16* value, u8 function);
inline MbStatus directModbusR(SlaveContext& ctx, u16 reg, u16* value) { return directModbusAccess(ctx, reg, value, 3); }
inline MbStatus directModbusW(SlaveContext& ctx, u16 reg, u16 value) { return directModbusAccess(ctx, reg, &value, 6); }
