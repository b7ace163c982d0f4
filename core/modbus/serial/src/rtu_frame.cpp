#include "mbserial/rtu_frame.h"

#include <cstring>

#include "base/be.h"
#include "base/crc.h"
#include "slave/request.h"

namespace {

constexpr std::size_t kCrcBytes = 2;
constexpr std::size_t kUnit = 6;  // offsets in a Modbus/TCP unit
constexpr std::size_t kFunction = 7;
constexpr u8 kExceptionBit = 0x80;
constexpr std::size_t kGatewayAnswerMin = 5;  // address, function code, exception code, CRC

}  // namespace

u16 rtu::crc(const u8* bytes, std::size_t length) {
    return crc::crc16_modbus_update(crc::kCrc16ModbusInit, bytes, length);
}

std::size_t rtu::append_crc(u8* frame, std::size_t length) {
    store_le<u16>(frame + length, crc(frame, length));  // the one little-endian field of a Modbus frame
    return length + kCrcBytes;
}

bool rtu::addressed_here(u8 address, u8 own_address) {
    return address == own_address || address == RTU_BROADCAST || address == RTU_ANY_SLAVE;
}

RtuCheck rtu::check(const u8* frame, std::size_t length, u8 own_address) {
    if (length < RTU_FRAME_MIN || length > RTU_FRAME_MAX) return RTU_LINK_ERROR;
    if (!addressed_here(frame[0], own_address)) return RTU_NOT_OURS;
    // Over the whole frame with its CRC the register comes out 0.
    return crc(frame, length) == 0 ? RTU_FOR_US : RTU_LINK_ERROR;
}

std::size_t rtu::to_tcp_request(const u8* frame, std::size_t length, u8 unit, u8* out) {
    const std::size_t pdu = length - 1 - kCrcBytes;
    std::memset(out, 0, 4);
    store_be<u16>(out + 4, static_cast<u16>(pdu + 1));
    out[kUnit] = unit;
    std::memcpy(out + kFunction, frame + 1, pdu);
    return MB_HEADER + 1 + pdu;
}

std::size_t rtu::from_tcp_reply(const u8* reply, std::size_t reply_length, u8 address, u8* out) {
    if (reply_length <= kFunction || reply_length - kFunction + 1 + kCrcBytes > RTU_FRAME_MAX) return 0;
    const std::size_t pdu = reply_length - kFunction;
    out[0] = address;
    std::memcpy(out + 1, reply + kFunction, pdu);
    return append_crc(out, 1 + pdu);
}

std::size_t rtu::gateway_request(const u8* request, u8* out) {
    const std::size_t n = request[5];  // unit, function code and data
    std::memcpy(out, request + kUnit, n);
    return append_crc(out, n);
}

std::size_t rtu::gateway_reply(const u8* request, const u8* answer, std::size_t answer_length, u8* reply) {
    const bool good = answer_length >= kGatewayAnswerMin && answer_length <= RTU_FRAME_MAX &&
                      crc(answer, answer_length) == 0 && answer[0] == request[kUnit] &&
                      (answer[1] & ~kExceptionBit) == (request[kFunction] & ~kExceptionBit);
    if (!good) return mbslave::exception_reply(request, MB_DEVICE_FAILURE, reply);
    const std::size_t pdu = answer_length - 1 - kCrcBytes;  // function code and data
    std::memcpy(reply, request, 4);
    store_be<u16>(reply + 4, static_cast<u16>(pdu + 1));
    reply[kUnit] = request[kUnit];
    std::memcpy(reply + kFunction, answer + 1, pdu);
    return MB_HEADER + 1 + pdu;
}
