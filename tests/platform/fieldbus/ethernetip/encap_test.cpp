// The encapsulation layer: session commands, the list commands, framing of the stream and every
// length it is handed.
#include "base/be.h"
#include "kit_fixture.h"

namespace eiptest {
namespace {

// The status is the little-endian word at offset 8 of the 24-byte header. A reply too short to
// hold it, or none at all, gives 0xFFFFFFFF, which no test expects.
u32 status(const std::vector<u8>& reply) { return reply.size() >= 12 ? load_le<u32>(reply.data() + 8) : 0xFFFFFFFF; }

TEST_F(KitTest, SessionsAndCommandsAnswerWithTheirStatus) {
    struct Case {
        const char* what;
        Bytes message;
        u32 status;
    };
    // No session is registered in this test, so the handle 0x1234 cannot match one.
    // RegisterSession takes 4 bytes, version and options: the version 2 row has the right length
    // and fails on its version, the next has only 2 bytes and fails on length.
    const Case cases[] = {
        {"ListIdentity carrying data", encap(0x63, 0, Bytes().u16_(0)), 0x65},
        {"unknown command", encap(0x99, 0, {}), 0x01},
        {"SendRRData without a session", sendRR(0x1234, Bytes().u8_(0x0E).u8_(0)), 0x64},
        {"RegisterSession of version 2", encap(0x65, 0, Bytes().u16_(2).u16_(0)), 0x69},
        {"RegisterSession of the wrong length", encap(0x65, 0, Bytes().u16_(1)), 0x65},
        {"ListInterfaces", encap(0x64, 0, {}), 0},
        {"ListServices", encap(0x04, 0, {}), 0},
    };
    for (const Case& c : cases) {
        const std::vector<u8> reply = exchange(c.message);
        ASSERT_GE(reply.size(), 24u) << c.what;
        EXPECT_EQ(status(reply), c.status) << c.what;
        EXPECT_EQ(load_le<u16>(reply.data()), load_le<u16>(c.message.data())) << c.what;
        // encap() fills the 8 context bytes at offset 12 with 0xA0 to 0xA7; they must return even
        // with an error.
        EXPECT_EQ(reply[12], 0xA0) << c.what << ": the sender context comes back";
    }
    EXPECT_TRUE(exchange(encap(0x00, 0, Bytes().u32_(5))).empty()) << "NOP is never answered";
    // All these errors were answered on one stream, and none of them ended it.
    EXPECT_TRUE(closed().empty());
}

TEST_F(KitTest, ARegisteredSessionServesRequestsAndASecondRegistrationIsRefused) {
    const u32 session = registerSession();
    ASSERT_NE(session, 0u);
    // The refusal leaves the first session valid, as the request after it shows.
    EXPECT_EQ(status(exchange(encap(0x65, 0, Bytes().u16_(1).u16_(0)))), 0x01u);
    const std::vector<u8> reply =
        cipReply(exchange(sendRR(session, Bytes().u8_(0x0E).u8_(3).raw({0x20, 0x04, 0x24, 0x64, 0x30, 0x04}))));
    // 4 bytes of reply header and one 16-bit value, the assembly's size.
    ASSERT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply[0], 0x8E);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(load_le<u16>(reply.data() + 4), 100) << "assembly 100 holds 100 bytes";
    EXPECT_EQ(status(exchange(sendRR(session + 1, Bytes().u8_(0x0E).u8_(0)))), 0x64u);
    EXPECT_TRUE(exchange(encap(0x66, session, {})).empty());
    EXPECT_EQ(closed(), std::vector<int>{kSocket}) << "UnRegisterSession ends the stream";
}

TEST_F(KitTest, StreamsAreFramedWhateverTheReadsCutAndAnOverlongHeaderClosesThem) {
    const Bytes one = encap(0x64, 0, {});
    const Bytes two = encap(0x04, 0, {});
    Bytes both;
    both.raw(one).raw(two);
    // Split in the middle of the first header, then the rest and the second message in one read.
    eips_rtasys_onTCPData(kSocket, both.data(), 10);
    EXPECT_TRUE(sent().empty());
    // The remaining 14 header bytes complete the first message; the second must be found behind it
    // without another read.
    eips_rtasys_onTCPData(kSocket, both.data() + 10, both.size() - 10);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(load_le<u16>(sent()[0].bytes.data()), 0x64);
    EXPECT_EQ(load_le<u16>(sent()[1].bytes.data()), 0x04);

    // Only the header is sent, so the stream has to be closed on the announced length (0x03F0, low
    // byte first) without waiting for a body.
    Bytes huge = encap(0x6F, 0, {});
    huge[2] = 0xF0;  // announces 1008 bytes: more than a message may hold
    huge[3] = 0x03;
    eips_rtasys_onTCPData(kSocket, huge.data(), huge.size());
    EXPECT_EQ(closed(), std::vector<int>{kSocket});
}

TEST_F(KitTest, ListIdentityOverUdpGoesBackToTheAskerAndOtherCommandsAreIgnored) {
    const Bytes list = encap(0x63, 0, {});
    eips_rtasys_onUDPData(0x7F000009, 50000, list.data(), list.size());
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].address, 0x7F000009u);
    EXPECT_EQ(sent()[0].port, 50000);
    const Bytes session = encap(0x65, 0, Bytes().u16_(1).u16_(0));
    eips_rtasys_onUDPData(0x7F000009, 50000, session.data(), session.size());
    // 20 of the header's 24 bytes. A stream would wait for the rest, but a datagram has no
    // continuation.
    const std::vector<u8> cut(list.begin(), list.begin() + 20);
    eips_rtasys_onUDPData(0x7F000009, 50000, cut.data(), cut.size());
    // A datagram is one message: its header's length names every byte after the header.
    std::vector<u8> longer(list.begin(), list.end());
    longer.push_back(0);
    eips_rtasys_onUDPData(0x7F000009, 50000, longer.data(), longer.size());
    // One check covers all three datagrams: the count stays at the single ListIdentity reply.
    EXPECT_EQ(sent().size(), 1u) << "sessions are for streams; a cut header and a byte beyond the length are dropped";
}

}  // namespace
}  // namespace eiptest
