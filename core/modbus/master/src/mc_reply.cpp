/*
 * Judges a Modbus/TCP reply against the request it should answer, without keeping any state.
 * bodyLength works from the header alone and tells how many bytes are still to come; check then
 * takes the whole reply and turns it into a status. A reply that does not fit its request gives
 * MC_TIMEOUT, as if no answer had come.
 */
#include "master/mc_reply.h"

#include <cstring>

#include "base/be.h"

namespace mc_reply {
namespace {

constexpr u8 kExceptionBit = 0x80;

// The data bytes a read of this request asks for, or -1 for no read of functions 1-4.
int readByteCount(const u8* request, std::size_t requestLength) {
    // The count sits in bytes 10 and 11, so a shorter request cannot be read for it.
    if (requestLength < 12) return -1;
    const u16 count = load_be<u16>(request + 10);
    switch (request[7]) {
        case MC_READ_COILS:
        // Bits are packed eight to a byte and rounded up: 10 coils give 17 / 8 = 2 bytes.
        case MC_READ_DISCRETE_INPUTS: return (count + 7) / 8;
        case MC_READ_HOLDING_REGISTERS:
        case MC_READ_INPUT_REGISTERS: return 2 * count;
        default: return -1;
    }
}

}  // namespace

// The length field also counts the unit and function bytes, which the header already holds: 5
// leaves a body of 3. A body that would overrun the receive buffer gives -1, while 0 is a valid
// result.
int bodyLength(const u8* header, std::size_t rxLength) {
    const int length = load_be<u16>(header + 4);
    if (length < 2 || rxLength < kHeaderBytes) return -1;
    const int body = length - 2;
    return static_cast<std::size_t>(body) <= rxLength - kHeaderBytes ? body : -1;
}

ENUM_MCStatus check(const u8* request, std::size_t requestLength, const u8* reply, std::size_t replyLength) {
    // Tested first, because the lines below index up to byte 7 and subtract the header size.
    if (requestLength < kHeaderBytes || replyLength < kHeaderBytes) return MC_TIMEOUT;
    // The first four bytes are the transaction and protocol identifiers and byte 6 is the unit, so
    // a late reply to an earlier request is not taken for this one.
    if (std::memcmp(request, reply, 4) != 0 || request[6] != reply[6]) return MC_TIMEOUT;
    if ((reply[7] & ~kExceptionBit) != request[7]) return MC_TIMEOUT;
    if (load_be<u16>(reply + 4) != replyLength - 6) return MC_TIMEOUT;
    const u8* body = reply + kHeaderBytes;
    const std::size_t bodyBytes = replyLength - kHeaderBytes;
    if ((reply[7] & kExceptionBit) != 0) {
        if (bodyBytes != 1) return MC_TIMEOUT;
        // Codes outside the standard ones would read as the master's own outcomes.
        return body[0] >= MC_ILLEGAL_FUNCTION && body[0] <= MC_NO_RESPONSE ? static_cast<ENUM_MCStatus>(body[0])
                                                                           : MC_UNKNOWN_ERROR;
    }
    switch (request[7]) {
        case MC_READ_COILS:
        case MC_READ_DISCRETE_INPUTS:
        case MC_READ_HOLDING_REGISTERS:
        case MC_READ_INPUT_REGISTERS: {
            const int asked = readByteCount(request, requestLength);
            // Two registers ask for 4 bytes, so the body must be 5 long and start with 4. An asked
            // value of -1 matches no count byte.
            return bodyBytes >= 1 && body[0] == asked && bodyBytes == static_cast<std::size_t>(asked) + 1 ? MC_SUCCESS
                                                                                                          : MC_TIMEOUT;
        }
        case MC_WRITE_SINGLE_COIL:
        case MC_WRITE_SINGLE_REGISTER:
        case MC_WRITE_MULTIPLE_COILS:
        case MC_WRITE_MULTIPLE_REGISTERS:
            // The reply must echo the address and the value or quantity of the request.
            return bodyBytes == 4 && requestLength >= 12 && std::memcmp(body, request + 8, 4) == 0 ? MC_SUCCESS
                                                                                                   : MC_TIMEOUT;
        case MC_READ_EXCEPTION_STATUS: return bodyBytes == 1 ? MC_SUCCESS : MC_TIMEOUT;
        case MC_DIAGNOSTICS: return bodyBytes == 4 ? MC_SUCCESS : MC_TIMEOUT;
        default: return MC_TIMEOUT;
    }
}

}  // namespace mc_reply
