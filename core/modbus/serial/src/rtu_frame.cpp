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
constexpr std::size_t kData = 8;              // a request's data, after its function code
constexpr std::size_t kEchoAnswer = 8;        // address, function code, four bytes echoed, CRC

// The data bytes a read answer's byte count must give for the request's quantity; 0 when the
// function is not such a read.
std::size_t read_bytes_asked(const u8* request) {
    const u16 quantity = load_be<u16>(request + kData + 2);
    switch (request[kFunction]) {
        case 0x01:
        case 0x02: return (quantity + 7u) / 8u;
        case 0x03:
        case 0x04: return 2u * quantity;
        case 0x17: return 2u * quantity;  // read/write multiple: the quantity read comes first
        default: return 0;
    }
}

bool echoes_request(u8 function) {
    return function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
}

}  // namespace

u16 rtu::calcCrc(const u8* bytes, std::size_t length) {
    return crc::crc16_modbus_update(crc::kCrc16ModbusInit, bytes, length);
}

std::size_t rtu::append_crc(u8* frame, std::size_t length) {
    store_le<u16>(frame + length, calcCrc(frame, length));  // the one little-endian field of a Modbus frame
    return length + kCrcBytes;
}

bool rtu::addressed_here(u8 address, u8 own_address) {
    return address == own_address || address == RTU_BROADCAST || address == RTU_ANY_SLAVE;
}

bool rtu::whole_frame(const u8* frame, std::size_t length) {
    // Over the whole frame with its CRC the register comes out 0.
    return length >= RTU_FRAME_MIN && length <= RTU_FRAME_MAX && calcCrc(frame, length) == 0;
}

RtuCheck rtu::check(const u8* frame, std::size_t length, u8 own_address) {
    if (length < RTU_FRAME_MIN || length > RTU_FRAME_MAX) return RTU_LINK_ERROR;
    if (!addressed_here(frame[0], own_address)) return RTU_NOT_OURS;
    return whole_frame(frame, length) ? RTU_FOR_US : RTU_LINK_ERROR;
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

bool rtu::gateway_answer_fits(const u8* request, const u8* answer, std::size_t answer_length) {
    if (answer_length < kGatewayAnswerMin || !whole_frame(answer, answer_length) || answer[0] != request[kUnit] ||
        (answer[1] & ~kExceptionBit) != (request[kFunction] & ~kExceptionBit))
        return false;
    if ((answer[1] & kExceptionBit) != 0) return answer_length == kGatewayAnswerMin;
    // The request's own length says whether its data holds what the checks below read.
    const std::size_t request_data = request[5] >= 2 ? request[5] - 2u : 0u;
    if (const std::size_t asked = request_data >= 4 ? read_bytes_asked(request) : 0; asked != 0)
        return answer[2] == asked && answer_length == 3 + asked + kCrcBytes;
    if (echoes_request(request[kFunction]) && request_data >= 4)
        return answer_length == kEchoAnswer && std::memcmp(answer + 2, request + kData, 4) == 0;
    return true;
}

std::size_t rtu::gateway_reply(const u8* request, const u8* answer, std::size_t answer_length, u8* reply) {
    if (!gateway_answer_fits(request, answer, answer_length))
        return mbslave::exception_reply(request, MB_DEVICE_FAILURE, reply);
    const std::size_t pdu = answer_length - 1 - kCrcBytes;  // function code and data
    std::memcpy(reply, request, 4);
    store_be<u16>(reply + 4, static_cast<u16>(pdu + 1));
    reply[kUnit] = request[kUnit];
    std::memcpy(reply + kFunction, answer + 1, pdu);
    return MB_HEADER + 1 + pdu;
}
