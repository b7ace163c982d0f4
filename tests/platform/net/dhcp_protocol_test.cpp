// The DHCP client's protocol in manual time against a server of the test's own: what it sends in
// each state, when it retransmits, renews, rebinds and gives up, and which replies it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/be.h"
#include "net/dhcp_link.h"
#include "net/dhcp_protocol.h"

namespace {

using namespace net::dhcp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kMac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x33};
constexpr std::uint32_t kServer = 0x0A000001;   // 10.0.0.1
constexpr std::uint32_t kAddress = 0x0A000032;  // 10.0.0.50
constexpr std::uint64_t kS = 1000;

Bytes word(std::uint8_t code, std::uint32_t value) {
    Bytes o{code, 4, 0, 0, 0, 0};
    store_be<std::uint32_t>(o.data() + 2, value);
    return o;
}

// A server's reply to the client's message `to`.
Bytes reply(const Bytes& to, std::uint8_t type, std::uint32_t yiaddr, std::vector<Bytes> options = {}) {
    Bytes m(240, 0);
    m[0] = 2;
    m[1] = 1;
    m[2] = 6;
    std::copy(to.begin() + 4, to.begin() + 8, m.begin() + 4);     // xid
    std::copy(to.begin() + 28, to.begin() + 34, m.begin() + 28);  // chaddr
    store_be<std::uint32_t>(m.data() + 16, yiaddr);
    store_be<std::uint32_t>(m.data() + 236, 0x63825363u);
    m.insert(m.end(), {53, 1, type});
    for (const Bytes& o : options) m.insert(m.end(), o.begin(), o.end());
    m.push_back(255);
    return m;
}

// The value of an option of a client's message, empty when absent.
Bytes option(const Bytes& m, std::uint8_t code) {
    for (std::size_t at = 240; at + 1 < m.size() && m[at] != 255;) {
        if (m[at] == 0) {
            ++at;
            continue;
        }
        if (m[at] == code)
            return Bytes(m.begin() + static_cast<long>(at) + 2, m.begin() + static_cast<long>(at) + 2 + m[at + 1]);
        at += 2u + m[at + 1];
    }
    return {};
}

std::uint8_t typeOf(const Datagram& d) {
    const Bytes t = option(d.payload, 53);
    return t.empty() ? 0 : t[0];
}

class DhcpClientTest : public ::testing::Test {
protected:
    DhcpClientTest() : client(config()) {}
    static ClientConfig config() {
        ClientConfig c;
        std::copy(std::begin(kMac), std::end(kMac), c.mac);
        c.xidSeed = 77;
        return c;
    }
    // Runs the client to `at` and returns what it sent.
    std::vector<Datagram> at(std::uint64_t ms) {
        now = ms;
        client.advance(now);
        return client.takeOutgoing();
    }
    std::vector<Datagram> receive(const Bytes& m) {
        client.receive(m.data(), m.size(), now);
        return client.takeOutgoing();
    }
    std::vector<EventKind> events() {
        std::vector<EventKind> kinds;
        for (const Event& e : client.takeEvents()) kinds.push_back(e.kind);
        return kinds;
    }
    // Start, OFFER, REQUEST, ACK with the given lease options; returns the ACK's REQUEST.
    Datagram bound(std::vector<Bytes> leaseOptions) {
        client.start(now);
        const Datagram discover = client.takeOutgoing().at(0);
        const Datagram request = receive(reply(discover.payload, kOffer, kAddress, {word(54, kServer)})).at(0);
        leaseOptions.push_back(word(54, kServer));
        EXPECT_TRUE(receive(reply(request.payload, kAck, kAddress, leaseOptions)).empty());
        return request;
    }

    Client client;
    std::uint64_t now = 0;
};

TEST_F(DhcpClientTest, DiscoverOfferRequestAckBindsTheOfferedAddress) {
    client.start(0);
    const std::vector<Datagram> sent = client.takeOutgoing();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& d = sent[0].payload;
    EXPECT_EQ(sent[0].destination, 0xFFFFFFFFu);
    EXPECT_EQ(sent[0].source, 0u);
    EXPECT_GE(d.size(), 300u);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(load_be<std::uint16_t>(d.data() + 10), 0x8000) << "broadcast flag";
    EXPECT_TRUE(std::equal(std::begin(kMac), std::end(kMac), d.begin() + 28));
    EXPECT_EQ(load_be<std::uint32_t>(d.data() + 236), 0x63825363u);
    EXPECT_EQ(typeOf(sent[0]), kDiscover);

    // An offer without a server identifier cannot be requested.
    EXPECT_TRUE(receive(reply(d, kOffer, kAddress)).empty());
    const std::vector<Datagram> request = receive(reply(d, kOffer, kAddress, {word(54, kServer)}));
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(typeOf(request[0]), kRequest);
    EXPECT_EQ(request[0].destination, 0xFFFFFFFFu);
    EXPECT_EQ(option(request[0].payload, 50), Bytes({0x0A, 0, 0, 0x32}));
    EXPECT_EQ(option(request[0].payload, 54), Bytes({0x0A, 0, 0, 0x01}));
    EXPECT_EQ(events(), std::vector<EventKind>{EventKind::Offer});

    EXPECT_TRUE(receive(reply(request[0].payload, kAck, kAddress, {word(51, 3600), word(54, kServer)})).empty());
    const std::vector<Event> acked = client.takeEvents();
    ASSERT_EQ(acked.size(), 1u);
    EXPECT_EQ(acked[0].kind, EventKind::Ack);
    EXPECT_EQ(acked[0].yiaddr, kAddress);
    EXPECT_EQ(acked[0].options.size(), 3u);  // message type, lease, server
    EXPECT_EQ(client.state(), Client::State::Bound);
    EXPECT_EQ(client.leasedAddress(), kAddress);
}

TEST_F(DhcpClientTest, RenewsUnicastAtT1RebindsBroadcastAtT2AndExpiresIntoANewDiscover) {
    bound({word(51, 1000), word(58, 500), word(59, 875)});
    EXPECT_EQ(events(), (std::vector<EventKind>{EventKind::Offer, EventKind::Ack}));
    EXPECT_TRUE(at(499 * kS).empty());
    const std::vector<Datagram> renew = at(500 * kS);
    ASSERT_EQ(renew.size(), 1u);
    EXPECT_EQ(client.state(), Client::State::Renewing);
    EXPECT_EQ(typeOf(renew[0]), kRequest);
    EXPECT_EQ(renew[0].destination, kServer);
    EXPECT_EQ(renew[0].source, kAddress);
    EXPECT_EQ(load_be<std::uint32_t>(renew[0].payload.data() + 12), kAddress) << "ciaddr";
    EXPECT_TRUE(option(renew[0].payload, 50).empty());

    // Half the time to T2 (at least a minute) passes between renewals.
    EXPECT_TRUE(at(686 * kS).empty());
    EXPECT_EQ(at(687 * kS + 500).size(), 1u);

    const std::vector<Datagram> rebind = at(875 * kS);
    ASSERT_EQ(rebind.size(), 1u);
    EXPECT_EQ(client.state(), Client::State::Rebinding);
    EXPECT_EQ(rebind[0].destination, 0xFFFFFFFFu);
    EXPECT_EQ(load_be<std::uint32_t>(rebind[0].payload.data() + 12), kAddress);
    EXPECT_TRUE(events().empty());

    const std::vector<Datagram> after = at(1000 * kS);
    EXPECT_EQ(events(), std::vector<EventKind>{EventKind::Expired});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(typeOf(after[0]), kDiscover);
    EXPECT_EQ(client.state(), Client::State::Selecting);
    EXPECT_EQ(client.leasedAddress(), 0u);
}

TEST_F(DhcpClientTest, AnAckWhileRenewingKeepsTheLeaseAndStartsItsTimesAgain) {
    bound({word(51, 100)});  // T1 50 s and T2 87.5 s by default
    events();
    const Datagram renew = at(50 * kS).at(0);
    EXPECT_TRUE(receive(reply(renew.payload, kAck, kAddress, {word(51, 100), word(54, kServer)})).empty());
    EXPECT_EQ(events(), std::vector<EventKind>{EventKind::Ack});
    EXPECT_EQ(client.state(), Client::State::Bound);
    EXPECT_TRUE(at(99 * kS).empty());
    EXPECT_EQ(at(100 * kS).size(), 1u);  // the new T1
    EXPECT_TRUE(events().empty());
}

TEST_F(DhcpClientTest, ANakStartsDiscoveringAgain) {
    client.start(0);
    const Datagram discover = client.takeOutgoing().at(0);
    const Datagram request = receive(reply(discover.payload, kOffer, kAddress, {word(54, kServer)})).at(0);
    const std::vector<Datagram> again = receive(reply(request.payload, kNak, 0, {word(54, kServer)}));
    EXPECT_EQ(events(), (std::vector<EventKind>{EventKind::Offer, EventKind::Nak}));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(typeOf(again[0]), kDiscover);
    EXPECT_NE(load_be<std::uint32_t>(again[0].payload.data() + 4), load_be<std::uint32_t>(discover.payload.data() + 4))
        << "a new transaction";
}

TEST_F(DhcpClientTest, UnansweredDiscoversBackOffThenGiveUpAfterTheRetries) {
    client.start(0);
    EXPECT_EQ(client.takeOutgoing().size(), 1u);
    // 4, 8, 16 and 32 s between the retries; the last waits 64 s before giving up.
    const std::uint64_t retries[] = {4, 12, 28, 60};
    for (std::uint64_t second : retries) {
        EXPECT_TRUE(at(second * kS - 1).empty()) << second;
        const std::vector<Datagram> sent = at(second * kS);
        ASSERT_EQ(sent.size(), 1u) << second;
        EXPECT_EQ(typeOf(sent[0]), kDiscover);
    }
    EXPECT_TRUE(at(124 * kS - 1).empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(at(124 * kS).empty());
    EXPECT_EQ(events(), std::vector<EventKind>{EventKind::GaveUp});
    EXPECT_EQ(client.state(), Client::State::GaveUp);
    EXPECT_EQ(client.nextDeadline(), UINT64_MAX);
    EXPECT_TRUE(at(1000 * kS).empty());
}

TEST_F(DhcpClientTest, RepliesForAnotherTransactionOrClientOrMalformedAreIgnored) {
    client.start(0);
    const Datagram discover = client.takeOutgoing().at(0);
    Bytes good = reply(discover.payload, kOffer, kAddress, {word(54, kServer)});
    Bytes otherXid = good;
    otherXid[7] ^= 1;
    Bytes otherMac = good;
    otherMac[33] ^= 1;
    Bytes overrun = good;
    overrun.pop_back();                            // no end option ...
    overrun.insert(overrun.end(), {12, 40, 'x'});  // ... and an option longer than what is left
    Bytes noCookie = good;
    noCookie[236] = 0;
    Bytes request = good;
    request[0] = 1;
    Bytes noType = good;
    noType[240] = 0;  // the message type option becomes pad, its bytes an unknown option
    // Whatever their length, replies of another transaction or client are not the client's.
    for (const Bytes* m : {&otherXid, &otherMac, &noCookie, &request}) {
        for (std::size_t cut = 0; cut <= m->size(); ++cut) client.receive(m->data(), cut, 0);
    }
    for (const Bytes* m : {&overrun, &noType}) client.receive(m->data(), m->size(), 0);
    EXPECT_TRUE(client.takeOutgoing().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(receive(good).size(), 1u);
}

TEST(DhcpReplyParser, ShortWordOptionsCountAsAbsentAndEveryOptionIsKeptInWireForm) {
    Bytes m =
        reply(Bytes(300, 0), kAck, kAddress, {{51, 2, 0, 9}, {54, 3, 1, 2, 3}, {0}, {3, 8, 10, 0, 0, 1, 10, 0, 0, 2}});
    Reply r;
    ASSERT_TRUE(parseReply(m.data(), m.size(), &r));
    EXPECT_EQ(r.type, kAck);
    EXPECT_EQ(r.leaseSeconds, kInfinite);
    EXPECT_EQ(r.serverId, 0u);
    ASSERT_EQ(r.options.size(), 4u);  // pad is not an option
    EXPECT_EQ(r.options[3], Bytes({3, 8, 10, 0, 0, 1, 10, 0, 0, 2}));
}

// A message may end without the end option: its last option is taken when its length ends on the
// message's last byte, and the message refused when it runs one byte beyond.
TEST(DhcpReplyParser, AnOptionMayEndOnTheLastByteNotOneBeyond) {
    Bytes m = reply(Bytes(300, 0), kAck, kAddress, {{12, 3, 'a', 'b', 'c'}});
    m.pop_back();  // the end option
    Reply r;
    ASSERT_TRUE(parseReply(m.data(), m.size(), &r));
    EXPECT_EQ(r.options.back(), Bytes({12, 3, 'a', 'b', 'c'}));
    EXPECT_FALSE(parseReply(m.data(), m.size() - 1, &r));
}

TEST(DhcpLink, AWrappedDatagramUnwrapsOnlyForTheClientPort) {
    const Bytes payload{1, 2, 3, 4, 5};
    Bytes packet = wrapUdp(0, 0xFFFFFFFFu, payload);
    ASSERT_EQ(packet.size(), 33u);
    EXPECT_EQ(packet[0], 0x45);
    // The header checksum sums to all ones.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += load_be<std::uint16_t>(packet.data() + i);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);
    EXPECT_EQ(load_be<std::uint16_t>(packet.data() + 20), kClientPort);
    EXPECT_EQ(load_be<std::uint16_t>(packet.data() + 22), kServerPort);

    // A server's answer: the same with the ports swapped.
    std::swap(packet[20], packet[22]);
    std::swap(packet[21], packet[23]);
    std::size_t length = 0;
    const std::uint8_t* p = unwrapUdp(packet.data(), packet.size(), &length);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + length), payload);

    struct Case {
        std::size_t at;
        std::uint8_t value;
    };
    const Case broken[] = {{0, 0x65}, {0, 0x44}, {9, 6}, {6, 0x20}, {7, 1}, {3, 200}, {25, 200}, {25, 2}, {23, 67}};
    for (const Case& c : broken) {
        Bytes b = packet;
        b[c.at] = c.value;
        EXPECT_EQ(unwrapUdp(b.data(), b.size(), &length), nullptr) << c.at;
    }
    EXPECT_EQ(unwrapUdp(packet.data(), 27, &length), nullptr);
}

}  // namespace
