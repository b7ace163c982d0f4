#pragma once
// Modbus RTU frames against Modbus/TCP application data units: bytes in, bytes out, no port and
// no socket. An RTU frame is address, function code, data and the CRC-16 (low byte first).
#include <cstddef>

#include "base/types.h"
#include "slave/mb_status.h"

inline constexpr std::size_t RTU_FRAME_MIN = 4;    // address, function code, CRC
inline constexpr std::size_t RTU_FRAME_MAX = 256;  // what a serial line carries of one frame
inline constexpr u8 RTU_BROADCAST = 0;
inline constexpr u8 RTU_ANY_SLAVE = 255;  // served like the own address

enum RtuCheck : u8 {
    RTU_FOR_US,     // addressed to this slave (own address, 0 or 255) with a good CRC
    RTU_NOT_OURS,   // another slave's frame: ignored without counting
    RTU_LINK_ERROR  // too short, too long or a bad CRC: counted
};

namespace rtu {

u16 calcCrc(const u8* bytes, std::size_t length);
// Appends the CRC after length bytes; answers the new length.
std::size_t append_crc(u8* frame, std::size_t length);
// True for a frame of a length a line carries whose CRC is good.
bool whole_frame(const u8* frame, std::size_t length);
// True for the addresses this slave serves: its own, broadcast and 255.
bool addressed_here(u8 address, u8 own_address);
// Looks at a received frame of length bytes (the length may exceed what was kept of it).
RtuCheck check(const u8* frame, std::size_t length, u8 own_address);
// The Modbus/TCP request for a checked frame: MBAP header {0, 0, 0, 0, length}, then unit and the
// frame without address and CRC. out has room for MB_REQUEST_ROOM. Answers its length.
std::size_t to_tcp_request(const u8* frame, std::size_t length, u8 unit, u8* out);
// The RTU answer for a Modbus/TCP reply of reply_length bytes (header, unit, function code...),
// sent with the address the request came with. out has room for RTU_FRAME_MAX. 0 when the reply
// holds no function code.
std::size_t from_tcp_reply(const u8* reply, std::size_t reply_length, u8 address, u8* out);

// Gateway: the RTU frame for a Modbus/TCP request (its unit, function code and data, as many bytes
// as the low byte of its MBAP length). out has room for RTU_FRAME_MAX. Answers its length.
std::size_t gateway_request(const u8* request, u8* out);
// Gateway: true when a serial slave's answer of answer_length bytes fits request: a good CRC, the
// request's address and function code, and the size the request asks for (an exception: its one
// code; a read: the byte count of the quantity asked; a single or multiple write: the echo of
// the request's address and value or quantity). Other function codes are taken as they come.
bool gateway_answer_fits(const u8* request, const u8* answer, std::size_t answer_length);
// Gateway: the Modbus/TCP reply to request from a serial slave's answer of answer_length bytes
// (none: 0). An answer that fits the request is passed on; anything else gives exception 4.
// reply has room for MB_REPLY_ROOM. Answers the reply's length.
std::size_t gateway_reply(const u8* request, const u8* answer, std::size_t answer_length, u8* reply);

}  // namespace rtu
