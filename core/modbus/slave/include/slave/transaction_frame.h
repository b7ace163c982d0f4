#pragma once
// The transaction frame a Modbus/TCP connection task shares by pointer with its executor (the
// driver, or the serial gateway): written by the connection only while no request is outstanding,
// by the executor only while one is. Exchange messages carry {status (0 request, 1 reply ready),
// reply exchange, frame, 0}.
#include <cstdint>

#include "base/types.h"
#include "slave/request.h"

struct MbFrame {
    u8 request[MB_REQUEST_ROOM] = {};
    u32 length = 0;  // the request's MBAP length; the executor leaves the reply's total length
    u8 reply[MB_REPLY_ROOM] = {};
    u16 connection = 0;
    const char* peer = nullptr;
};

inline constexpr std::uintptr_t MB_FRAME_REQUEST = 0;
inline constexpr std::uintptr_t MB_FRAME_REPLY_READY = 1;
