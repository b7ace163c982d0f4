/*
 * Checks a table of unit identifier mode, unit and connection slot against the executor that
 * route_for picks, with the mode and address supplied through installed settings callbacks.
 */
#include <gtest/gtest.h>

#include "mbtcp/frame.h"
#include "slave/net_settings.h"

namespace {

// The installed callback reads this, so each case switches mode without installing the settings
// again.
u8 g_mode = 0;
u8 mode() { return g_mode; }
u8 address() { return 17; }

TEST(Routing, UnitIdentifierAndPeerChooseTheExecutor) {
    struct Case {
        u8 mode;
        u8 unit;
        u8 slot;
        MbRoute route;
    };
    // Under strict, unit 1 goes nowhere from slot 8 but to the gateway from slot 2, a bridge's.
    const Case cases[] = {
        {UNIT_ID_STRICT, 255, 8, ROUTE_DRIVER},
        {UNIT_ID_STRICT, 1, 8, ROUTE_NONE},
        {UNIT_ID_STRICT, 1, 2, ROUTE_GATEWAY},
        {UNIT_ID_STRICT, 255, 0, ROUTE_DRIVER},
        {UNIT_ID_INSTRUMENT, 17, 9, ROUTE_DRIVER},
        {UNIT_ID_INSTRUMENT, 255, 9, ROUTE_GATEWAY},
        {UNIT_ID_INSTRUMENT, 3, 1, ROUTE_GATEWAY},
        {UNIT_ID_LOOSE, 3, 9, ROUTE_DRIVER},
        {7, 0, 5, ROUTE_DRIVER},
    };
    NetSettings net;
    net.unit_id_enable = mode;
    net.unit_id = address;
    net_set_settings(net);
    for (const Case& c : cases) {
        g_mode = c.mode;
        EXPECT_EQ(mbtcp::route_for(c.unit, c.slot), c.route) << int(c.mode) << " " << int(c.unit) << " " << int(c.slot);
    }
    // Default settings go back in so that later tests don't inherit these callbacks.
    net_set_settings(NetSettings{});
}

}  // namespace
