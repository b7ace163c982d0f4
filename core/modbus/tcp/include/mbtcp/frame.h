#pragma once
// The transaction frame a connection task shares with the driver (or the serial gateway) by
// pointer: written by the connection only while no request is outstanding, by the executor only
// while one is. Exchange messages carry {status (0 request, 1 reply ready), reply exchange,
// frame, 0}.
#include "base/types.h"
#include "slave/request.h"

struct MbFrame {
    u8 request[MB_REQUEST_ROOM] = {};
    u32 length = 0;  // the request's MBAP length; the executor leaves the reply's total length
    u8 reply[MB_REPLY_ROOM] = {};
    u16 connection = 0;
    const char* peer = nullptr;
};

enum MbRoute : u8 { ROUTE_DRIVER, ROUTE_GATEWAY, ROUTE_NONE };
namespace mbtcp {
// Who serves unit identifier unit on slot: by the network block's Unit ID Enable and Address.
MbRoute route_for(u8 unit, u8 slot);
}  // namespace mbtcp
