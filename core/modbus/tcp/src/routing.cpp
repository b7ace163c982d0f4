/*
 * Chooses who gets a request, the driver, the gateway or nobody, from the unit identifier mode,
 * the unit byte and, in strict mode only, the connection's slot.
 */
#include "mbtcp/frame.h"
#include "slave/net_settings.h"

namespace {
constexpr u8 kUnitInstrument = 255;
constexpr u8 kLastBridgeSlot = 4;  // slots 0-4 hold the instrument's own bridges only
}  // namespace

MbRoute mbtcp::route_for(u8 unit, u8 slot) {
    const bool bridge = slot <= kLastBridgeSlot;
    switch (netGetUnitIDEnable()) {
        case UNIT_ID_STRICT:
            if (unit == kUnitInstrument) return ROUTE_DRIVER;
            // Unit 5 on slot 3 goes to the gateway, on slot 7 to nobody.
            return bridge ? ROUTE_GATEWAY : ROUTE_NONE;
        case UNIT_ID_INSTRUMENT: return unit == netGetUnitID() ? ROUTE_DRIVER : ROUTE_GATEWAY;
        default: return ROUTE_DRIVER;
    }
}
