#pragma once
// The master's reply checks, pure: a request frame and the reply frame received for it in, the
// outcome out. Whatever a slave sends gives an outcome; none reads past what was received.
#include <cstddef>

#include "master/mc_types.h"

namespace mc_reply {

constexpr std::size_t kHeaderBytes = 8;  // MBAP header and function code

// The number of body bytes to read after the 8 header bytes: the length field minus 2. -1 when
// the length field lies below 2 or the body would not fit a reply of at most rxLength bytes.
int bodyLength(const u8* header, std::size_t rxLength);

// The outcome of a complete reply frame (header and body) to the request: MC_TIMEOUT when the
// transaction id, protocol, unit or function differ, or when the body does not fit the request
// (byte count of a read, echo of a write, length of an exception); the exception code of an
// exception reply (1..11), MC_UNKNOWN_ERROR for any other code; else MC_SUCCESS.
ENUM_MCStatus check(const u8* request, std::size_t requestLength, const u8* reply, std::size_t replyLength);

}  // namespace mc_reply
