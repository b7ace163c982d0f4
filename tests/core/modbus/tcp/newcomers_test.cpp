// A newcomer's first request, as the listener sees it while every slot is taken: only a write of
// the session user's User Id, to the instrument itself, is a login.
#include <gtest/gtest.h>

#include <vector>

#include "mbtcp/newcomers.h"
#include "slave/net_settings.h"

namespace {

using Bytes = std::vector<u8>;

u8 g_newcomerUnitIdMode = UNIT_ID_STRICT;

// The Modbus/TCP request for unit with the PDU, its MBAP length its own.
Bytes request(u8 unit, const Bytes& pdu) {
    Bytes r = {0x00, 0x01, 0x00, 0x00, 0x00, static_cast<u8>(pdu.size() + 1), unit};
    r.insert(r.end(), pdu.begin(), pdu.end());
    return r;
}

TEST(Newcomers, OnlyAWholeWriteOfTheUserIdToTheInstrumentIsALogin) {
    using mbtcp::FirstRequest;
    NetSettings net;
    net.unit_id_enable = [] { return g_newcomerUnitIdMode; };
    net.unit_id = [] { return u8{5}; };
    net_set_settings(net);
    // Function 107: User Id (0xE8000303), one character and the terminator.
    const Bytes userId = {107, 0xE8, 0x00, 0x03, 0x03, 0x00, 0x02, 0x04, 0x00, 'E', 0x00, 0x00};
    const Bytes password = {107, 0xE8, 0x00, 0x03, 0x04, 0x00, 0x02, 0x04, 0x00, 's', 0x00, 0x00};
    const Bytes read = {0x03, 0xFF, 0xF3, 0x00, 0x01};
    struct Case {
        const char* what;
        u8 mode;
        Bytes bytes;
        FirstRequest first;
    };
    const Bytes login = request(255, userId);
    const Case cases[] = {
        {"a login", UNIT_ID_STRICT, login, FirstRequest::Login},
        {"its header alone", UNIT_ID_STRICT, Bytes(login.begin(), login.begin() + 6), FirstRequest::Incomplete},
        {"one byte short", UNIT_ID_STRICT, Bytes(login.begin(), login.end() - 1), FirstRequest::Incomplete},
        {"nothing yet", UNIT_ID_STRICT, {}, FirstRequest::Incomplete},
        {"a read", UNIT_ID_STRICT, request(255, read), FirstRequest::Other},
        {"the password first", UNIT_ID_STRICT, request(255, password), FirstRequest::Other},
        {"for a unit the serial port serves", UNIT_ID_STRICT, request(1, userId), FirstRequest::Other},
        {"for the Address under Instrument", UNIT_ID_INSTRUMENT, request(5, userId), FirstRequest::Login},
        {"for 255 under Instrument", UNIT_ID_INSTRUMENT, request(255, userId), FirstRequest::Other},
        {"a length no frame has", UNIT_ID_STRICT, {0, 1, 0, 0, 0x01, 0x00, 255}, FirstRequest::Other},
        {"too short to name a parameter", UNIT_ID_STRICT, request(255, {107, 0xE8, 0x00}), FirstRequest::Other},
    };
    for (const Case& c : cases) {
        g_newcomerUnitIdMode = c.mode;
        EXPECT_EQ(mbtcp::first_request(c.bytes.data(), c.bytes.size()), c.first) << c.what;
    }
    net_set_settings(NetSettings{});
}

}  // namespace
