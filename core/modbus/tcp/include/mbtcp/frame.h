#pragma once
// The transaction frame and who serves a request by its unit identifier.
#include "base/types.h"
#include "slave/transaction_frame.h"

enum MbRoute : u8 { ROUTE_DRIVER, ROUTE_GATEWAY, ROUTE_NONE };
namespace mbtcp {
// Who serves unit identifier unit on slot: by the network block's Unit ID Enable and Address.
MbRoute route_for(u8 unit, u8 slot);
}  // namespace mbtcp
