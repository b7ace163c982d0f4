// The Message Router, the objects the kit keeps and the Connection Manager as target, through
// SendRRData as a scanner sends them.
#include "base/be.h"
#include "kit_fixture.h"

namespace eiptest {
namespace {

// A CIP reply starts with the service, a reserved byte, the general status and the number of
// 16-bit words of extended status. A reply too short to hold a status gives 0xFF, so that it
// cannot pass for success (0).
u8 general(const std::vector<u8>& r) { return r.size() >= 3 ? r[2] : 0xFF; }
// Reads the first extended word, little-endian at offset 4. 0 stands for none, whether the reply
// is short or its word count is 0.
u16 extended(const std::vector<u8>& r) { return r.size() >= 6 && r[3] >= 1 ? load_le<u16>(r.data() + 4) : 0; }

TEST_F(KitTest, RequestsReachTheirObjectOrAPathError) {
    struct Case {
        const char* what;
        Bytes request;
        u8 general;
    };
    // A request is the service, the path length in 16-bit words, then the path: 0x20 class, 0x24
    // instance, 0x30 attribute. The first row announces 4 words, 8 bytes, and brings 2. In the
    // 16-bit row 0x21 is followed by a pad byte and 0x0004, the same assembly class as 0x20 0x04.
    // The refused vendor path has 4 bytes, below the 6 that the fixture's hook demands.
    const Case cases[] = {
        {"path longer than the request", Bytes().u8_(0x0E).u8_(4).raw({0x20, 0x01}), 0x04},
        {"instance before class", Bytes().u8_(0x0E).u8_(3).raw({0x24, 0x01, 0x20, 0x01, 0x30, 0x01}), 0x04},
        {"unknown class", Bytes().u8_(0x0E).u8_(3).raw({0x20, 0x42, 0x24, 0x01, 0x30, 0x01}), 0x05},
        {"identity vendor", Bytes().u8_(0x0E).u8_(3).raw({0x20, 0x01, 0x24, 0x01, 0x30, 0x01}), 0x00},
        {"identity instance 2", Bytes().u8_(0x0E).u8_(3).raw({0x20, 0x01, 0x24, 0x02, 0x30, 0x01}), 0x16},
        {"assembly 112 set while nothing owns it, too short",
         Bytes().u8_(0x10).u8_(3).raw({0x20, 0x04, 0x24, 0x70, 0x30, 0x03}).u16_(1), 0x13},
        {"assembly 100 is not settable", Bytes().u8_(0x10).u8_(3).raw({0x20, 0x04, 0x24, 0x64, 0x30, 0x03}), 0x0E},
        {"16-bit class segment", Bytes().u8_(0x0E).u8_(4).raw({0x21, 0x00, 0x04, 0x00, 0x24, 0x64, 0x30, 0x04}), 0x00},
        {"vendor class, refused path", Bytes().u8_(0x0E).u8_(2).raw({0x20, 0xA2, 0x24, 0x01}), 0x04},
        {"vendor class answers", Bytes().u8_(0x0E).u8_(3).raw({0x20, 0xA2, 0x24, 0x01, 0x30, 0x01}), 0x00},
        {"connection manager other service", Bytes().u8_(0x0E).u8_(3).raw({0x20, 0x06, 0x24, 0x01, 0x30, 0x01}), 0x08},
    };
    for (const Case& c : cases) {
        const std::vector<u8> reply = request(c.request);
        ASSERT_GE(reply.size(), 4u) << c.what;
        // Errors too carry the request's service with the top bit set, for example 0x0E becomes
        // 0x8E.
        EXPECT_EQ(reply[0], c.request[0] | 0x80) << c.what;
        EXPECT_EQ(general(reply), c.general) << c.what;
    }
}

// Unconnected Send to the Connection Manager up to its request size: priority/tick and time-out.
Bytes unconnectedSendHead() { return Bytes().u8_(0x52).u8_(2).raw({0x20, 0x06, 0x24, 0x01}).u8_(0x0A).u8_(0xF0); }

// An Unconnected Send wrapping the request over the route path given.
Bytes unconnectedSend(const std::vector<u8>& embedded, const std::vector<u8>& route) {
    // The size field counts the embedded request without its pad byte: 9 bytes are announced as 9
    // although 10 are sent.
    Bytes b = unconnectedSendHead().u16_(embedded.size()).raw(embedded);
    if (embedded.size() % 2 != 0) b.u8_(0);  // pad
    // The route length is given in 16-bit words, so a route must have an even number of bytes; a
    // reserved byte follows the length.
    return b.u8_(route.size() / 2).u8_(0).raw(route);
}

// Wrapped in Unconnected Send to this device (no route, or the backplane's slot 0, as common
// clients address a standalone adapter), a request is answered exactly as the request alone is.
TEST_F(KitTest, UnconnectedSendToThisDeviceAnswersAsTheRequestAlone) {
    const std::vector<u8> backplaneSlot0 = {0x01, 0x00};
    // The last request has 2 + 6 + 1 = 9 bytes and so covers the pad byte between request and
    // route.
    const Bytes requests[] = {
        Bytes().u8_(0x0E).u8_(3).raw({0x20, 0x01, 0x24, 0x01, 0x30, 0x01}),         // identity vendor
        Bytes().u8_(0x01).u8_(2).raw({0x20, 0x01, 0x24, 0x01}),                     // identity, all attributes
        Bytes().u8_(0x0E).u8_(3).raw({0x20, 0xA2, 0x24, 0x01, 0x30, 0x01}),         // the vendor class
        Bytes().u8_(0x0E).u8_(3).raw({0x20, 0x42, 0x24, 0x01, 0x30, 0x01}),         // unknown class: path error
        Bytes().u8_(0x10).u8_(3).raw({0x20, 0x04, 0x24, 0x70, 0x30, 0x03}).u8_(1),  // odd size, too short
    };
    for (const std::vector<u8>& route : {std::vector<u8>{}, backplaneSlot0}) {
        for (const Bytes& alone : requests) {
            // The plain request supplies the expected bytes, so the comparison covers service,
            // status and data at once. It works because none of these requests changes anything:
            // four only read or fail, and the write is too short to be taken.
            const std::vector<u8> expected = request(alone);
            ASSERT_GE(expected.size(), 4u);
            EXPECT_EQ(request(unconnectedSend(alone, route)), expected)
                << "service " << int(alone[0]) << ", route of " << route.size() << " bytes";
        }
    }
    // A connection opened through it is the one the unwrapped Forward_Open opens.
    const std::vector<u8> opened = request(unconnectedSend(forwardOpen(106, 102, 125000, standardPath()), {}));
    EXPECT_EQ(general(opened), 0x00);
    // 0xD4 is Forward_Open's 0x54 with the reply bit; the wrapper's own service would have given
    // 0xD2.
    EXPECT_EQ(opened[0], 0xD4);
    EXPECT_EQ(extended(request(forwardOpen(106, 102, 125000, standardPath()))), 0x0100) << "already open";
}

// A route this device cannot follow, or a wrapper that is not whole, is the Unconnected Send's
// own error; nothing of the wrapped request is done.
TEST_F(KitTest, UnconnectedSendElsewhereOrMalformedIsRefused) {
    // A complete write of 100 bytes to assembly 0x70 = 112, the consumed one. If it were carried
    // out, 0x5A would appear in consumed(), which the last check looks for.
    const Bytes setConsumed =
        Bytes().u8_(0x10).u8_(3).raw({0x20, 0x04, 0x24, 0x70, 0x30, 0x03}).raw(std::vector<u8>(100, 0x5A));
    struct Case {
        const char* what;
        Bytes request;
        u8 general;
        u16 extended;
        // A routing error has 7 bytes: the 4 of the reply header, one extended status word and one
        // byte more. The other errors have no extended status and end after 4.
        std::size_t size;  // of the whole reply
    };
    // The wrapped request is 2 + 6 + 100 = 108 bytes, so a size of 200 runs past the end. In "two
    // hops" the first hop is this device's own slot, yet a second one follows and the route as a
    // whole is refused.
    const Case cases[] = {
        {"another slot", unconnectedSend(setConsumed, {0x01, 0x02}), 0x01, 0x0312, 7},
        {"another port", unconnectedSend(setConsumed, {0x02, 0x00}), 0x01, 0x0311, 7},
        {"two hops", unconnectedSend(setConsumed, {0x01, 0x00, 0x01, 0x03}), 0x01, 0x0312, 7},
        {"a logical segment as route", unconnectedSend(setConsumed, {0x20, 0x02}), 0x01, 0x0315, 7},
        {"request size past the end", unconnectedSendHead().u16_(200).raw(setConsumed), 0x13, 0, 4},
        {"route path missing", unconnectedSendHead().u16_(setConsumed.size()).raw(setConsumed), 0x13, 0, 4},
        {"bytes after the route", unconnectedSend(setConsumed, {0x01, 0x00}).u8_(0), 0x15, 0, 4},
    };
    for (const Case& c : cases) {
        const std::vector<u8> reply = request(c.request);
        ASSERT_EQ(reply.size(), c.size) << c.what;
        // 0xD2 is 0x52 with the reply bit: the wrapper answers for itself, not the wrapped write,
        // whose reply would start with 0x90.
        EXPECT_EQ(reply[0], 0xD2) << c.what;
        EXPECT_EQ(general(reply), c.general) << c.what;
        EXPECT_EQ(extended(reply), c.extended) << c.what;
    }
    EXPECT_EQ(consumed()[0], 0) << "the wrapped write was not done";
}

TEST_F(KitTest, ForwardOpenChecksSizesPointsAndOwner) {
    // 0x2C segments are connection points, 0x70 = 112 consumed and 0x64 = 100 produced. A 0x24
    // segment before them names the configuration instance, and 0x80 starts a data segment whose
    // next byte counts words: 0x01 stands for the two bytes 0x01 0x02.
    const std::vector<u8> noConfig = {0x20, 0x04, 0x2C, 0x70, 0x2C, 0x64};
    const std::vector<u8> config5 = {0x20, 0x04, 0x24, 0x05, 0x2C, 0x70, 0x2C, 0x64, 0x80, 0x01, 0x01, 0x02};
    const std::vector<u8> config128Data = {0x20, 0x04, 0x24, 0x80, 0x2C, 0x70, 0x2C, 0x64, 0x80, 0x01, 0x01, 0x02};
    const std::vector<u8> wrongPoint = {0x20, 0x04, 0x24, 0x80, 0x2C, 0x71, 0x2C, 0x64};
    const std::vector<u8> badSegment = {0x20, 0x04, 0x91, 0x02, 'a', 'b'};
    struct Case {
        const char* what;
        Bytes request;
        u8 general;
        u16 extended;
    };
    // O->T needs 106 bytes: sequence count 2, run/idle header 4, data 100. T->O has no such header
    // and needs 102. The order matters: only the last row succeeds, and the checks after the loop
    // need the connection it opens.
    const Case cases[] = {
        {"O->T size without its run/idle header", forwardOpen(102, 102, 125000, standardPath()), 0x01, 0x0127},
        {"T->O size", forwardOpen(106, 104, 125000, standardPath()), 0x01, 0x0128},
        {"consumed point", forwardOpen(106, 102, 125000, wrongPoint), 0x01, 0x0117},
        {"configuration instance 5 with data", forwardOpen(106, 102, 125000, config5), 0x01, 0x0129},
        {"a segment of another kind", forwardOpen(106, 102, 125000, badSegment), 0x01, 0x0315},
        {"RPI 0", forwardOpen(106, 102, 0, standardPath()), 0x01, 0x0111},
        {"header cut short", Bytes().u8_(0x54).u8_(2).raw({0x20, 0x06, 0x24, 0x01}).u32_(0), 0x13, 0},
        {"configuration 128 with data", forwardOpen(106, 102, 125000, config128Data), 0x00, 0},
    };
    for (const Case& c : cases) {
        const std::vector<u8> reply = request(c.request);
        EXPECT_EQ(general(reply), c.general) << c.what;
        EXPECT_EQ(extended(reply), c.extended) << c.what;
    }
    // Open now (the last case); another originator is refused, a repeat of the same one too.
    EXPECT_EQ(extended(request(forwardOpen(106, 102, 125000, noConfig, 0x9999))), 0x0106);
    // This has the same serial, 0x1234, as the open connection and is reported as a duplicate,
    // whereas the other serial met an ownership conflict.
    EXPECT_EQ(extended(request(forwardOpen(106, 102, 125000, standardPath()))), 0x0100);
    // Closing by a serial that is not open fails and leaves the connection alone; the next close
    // still finds it.
    EXPECT_EQ(extended(request(forwardClose(0x9999))), 0x0107);
    EXPECT_EQ(general(request(forwardClose(0x1234))), 0x00);
    // The LED state tells the cases apart: 1 after an orderly close, 2 while a connection is open,
    // 3 after a time-out.
    EXPECT_EQ(nsLed(), 1);
    // The close has released the consumed point, so it can be owned again.
    const std::vector<u8> reopened = request(forwardOpen(106, 102, 125000, noConfig));
    EXPECT_EQ(general(reopened), 0x00) << "no configuration instance: nothing to check";
}

TEST_F(KitTest, TheRpiIsRoundedToWholeRoundsAndTheReplySaysSo) {
    // 100000 µs is no multiple of the 125 ms round and is raised to 125000 µs for both directions.
    const std::vector<u8> reply = request(forwardOpen(106, 102, 100000, standardPath()));
    ASSERT_EQ(general(reply), 0);
    // After the 4-byte header come two connection ids (offsets 4 and 8), serial, vendor and
    // originator serial (12 to 19), the two actual intervals (20 and 24) and two closing bytes: 26
    // in all.
    ASSERT_EQ(reply.size(), 4u + 26u);
    EXPECT_EQ(load_le<u32>(reply.data() + 8), 0xABCD0001u) << "T->O id is the originator's";
    EXPECT_EQ(load_le<u32>(reply.data() + 20), 125000u);
    EXPECT_EQ(load_le<u32>(reply.data() + 24), 125000u);
    EXPECT_EQ(nsLed(), 2);
}

// The target side of one connection: production, consumption, repeats, time-out and close.
TEST_F(KitTest, AnOpenConnectionProducesConsumesAndTimesOut) {
    // A socket address item moves T->O to port 2300; its foreign address is not followed.
    const Bytes sockaddr = Bytes().u16_(0x8001).u16_(16).be16(2).be16(2300).be32(0x0A000001).u32_(0).u32_(0);
    // The final 1 raises the item count from 2 to 3, so that the socket address item is read as
    // part of the message.
    const std::vector<u8> reply = request(forwardOpen(106, 102, 250000, standardPath()), sockaddr, 1);
    ASSERT_EQ(general(reply), 0);
    // The target chooses the O->T id, so it has to be taken from the reply and put into the
    // datagrams sent below.
    const u32 o2tId = load_le<u32>(reply.data() + 4);
    sent().clear();
    produced()[0] = 0x12;
    produced()[1] = 0x34;

    eips_rtasys_process(125);
    EXPECT_TRUE(sent().empty()) << "half an RPI";
    eips_rtasys_process(125);
    ASSERT_EQ(sent().size(), 1u);
    const Sent& t2o = sent()[0];
    EXPECT_EQ(t2o.address, kPeer);
    EXPECT_EQ(t2o.port, 2300);
    // Item count 2, address item 12 (type, length, id, sequence number), data item header 4, then
    // 102 of data. Hence the id is at 6, the data length at 16, the sequence count at 18 and the
    // first produced byte at 20.
    ASSERT_EQ(t2o.bytes.size(), 2u + 12u + 4u + 102u);
    EXPECT_EQ(load_le<u32>(t2o.bytes.data() + 6), 0xABCD0001u);
    EXPECT_EQ(load_le<u16>(t2o.bytes.data() + 16), 102);
    EXPECT_EQ(t2o.bytes[20], 0x12);
    EXPECT_EQ(t2o.bytes[21], 0x34);

    // Builds one O->T datagram; by default its 106 bytes are the sequence count, the run/idle
    // header (1 run, 0 idle) and 100 of data. Data start at offset 6, so word1 at offset 8 lands
    // in consumed()[2]. The one count serves as both the address item's and the data's sequence
    // number.
    auto o2t = [&](u16 count, u32 header, u8 word1, u32 from = kPeer, std::size_t size = 106) {
        Bytes d;
        d.u16_(2).u16_(0x8002).u16_(8).u32_(o2tId).u32_(count).u16_(0xB1).u16_(static_cast<unsigned>(size));
        d.u16_(count).u32_(header);
        for (std::size_t n = 6; n < size; ++n) d.u8_(n == 8 ? word1 : 0);
        eips_rtasys_onIOData(from, 2222, d.data(), d.size());
    };
    o2t(1, 1, 0x10);
    EXPECT_EQ(consumed()[2], 0x10) << "run mode: the data are taken";
    EXPECT_TRUE(eips_iomsg_outputs_active(112));
    o2t(1, 1, 0x20);
    EXPECT_EQ(consumed()[2], 0x10) << "the same sequence count is a repeat";
    o2t(2, 1, 0x30, 0x7F000006);
    EXPECT_EQ(consumed()[2], 0x10) << "from another host";
    o2t(2, 1, 0x30, kPeer, 100);
    EXPECT_EQ(consumed()[2], 0x10) << "the wrong size";
    // Count 2 was already used by the two rejected datagrams. That this one still switches the
    // outputs off shows that a rejected datagram does not use up its count.
    o2t(2, 0, 0x40);
    EXPECT_EQ(consumed()[2], 0x10) << "idle mode keeps the last data";
    EXPECT_FALSE(eips_iomsg_outputs_active(112));

    // Time-out: RPI 250 ms x 8 = 2 s without O->T data.
    for (int n = 0; n < 15; ++n) eips_rtasys_process(125);
    // 15 rounds are 1875 ms, still short of 2 s; the sixteenth reaches 2000 ms. No time has passed
    // since the last datagram, so the count starts from there.
    EXPECT_TRUE(eips_iomsg_info().open);
    eips_rtasys_process(125);
    EXPECT_FALSE(eips_iomsg_info().open);
    EXPECT_EQ(nsLed(), 3);
    // The connection went on producing until it timed out, so those datagrams are dropped before
    // looking for new ones.
    sent().clear();
    eips_rtasys_process(500);
    EXPECT_TRUE(sent().empty()) << "nothing is produced after the time-out";
}

TEST_F(KitTest, ForwardCloseStopsProduction) {
    ASSERT_EQ(general(request(forwardOpen(106, 102, 125000, standardPath()))), 0);
    eips_rtasys_process(125);
    const std::size_t produced = sent().size();
    EXPECT_EQ(general(request(forwardClose(0x1234))), 0);
    // Removes the close reply along with earlier traffic; at an RPI of 125 ms the two rounds that
    // follow would otherwise each send a datagram.
    sent().clear();
    eips_rtasys_process(125);
    eips_rtasys_process(125);
    EXPECT_TRUE(sent().empty());
    EXPECT_GT(produced, 1u);
}

}  // namespace
}  // namespace eiptest
