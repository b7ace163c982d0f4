// The originator half of the kit, wired to the kit's own target half: an originated stream and an
// accepted one joined by the test, I/O datagrams delivered both ways, so sessions, unconnected
// requests and the class-1 connection run against a real peer in one process. Tag replies come
// from the test, built as a controller builds them.
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "base/be.h"
#include "eip/eips_kit.h"
#include "kit_fixture.h"

namespace eiptest {
namespace {

// The two numbers name the two ends of one connection. What the kit sends on 20 arrives on 21, and
// the other way round.
constexpr int kClient = 20;  // the originated stream
constexpr int kServer = 21;  // the same connection as the target accepted it
// The one address the connect hook answers. Any other gets -1, which the first test sees as
// EIPC_NO_HANDLE.
constexpr u32 kTarget = 0x7F000002;

// A stream message waiting for delivery. The socket is the receiving end, already swapped by
// send_tcp, so pump can hand it on as it is.
struct Wire {
    int to;
    std::vector<u8> bytes;
};

// What the hooks write and the tests read. The hooks capture nothing, so they reach this through
// g_rec.
struct Recorded {
    // Messages wait here instead of being delivered from inside send_tcp. The kit is then not
    // entered again while it is still sending, and a test can inspect or discard a message before
    // the other end sees it.
    std::deque<Wire> tcp;
    std::deque<std::vector<u8>> io;
    // Stops I/O in both directions at once, because both halves send through the same hook.
    bool drop_io = false;
    std::vector<std::string> events;  // "ucmm 0 2", "io 0 2", ...
    EipcResponse response;
    std::vector<u8> response_data;
    int responses = 0;
    // Starts at a value other than the 0x1E and 0x22 the tag test expects, so a tag_response that
    // did not run shows up.
    u8 tag_general = 0xEE;
    std::vector<EipcTagResult> tags;
    std::vector<std::vector<u8>> tag_data;
    std::array<u8, 100> produced{};  // the target's assemblies
    std::array<u8, 100> consumed{};
    std::vector<int> timers_fired;
};
// Must point to a live record whenever the wired hooks can run, as they use it without a null
// check.
Recorded* g_rec = nullptr;

EipsUserHooks wiredHooks() {
    EipsUserHooks h;
    // Sizes are given in 16-bit words: 50 words are the 100 bytes of the arrays, and the size
    // attribute read in the first test answers 100. The directions are the target's, so instance
    // 100 is what the originator consumes and 112 what it produces. An unknown instance gets size
    // 0 and null.
    h.get_asm_ptr = [](u16 instance, u16* size) -> u8* {
        *size = 50;
        if (instance == 100) return g_rec->produced.data();
        if (instance == 112) return g_rec->consumed.data();
        *size = 0;
        return nullptr;
    };
    // Returns 0 to accept. Empty configuration data passes for any instance, and instance 128
    // passes with data too. Two bytes for instance 5 are turned down, which the refusal test
    // relies on.
    h.cfg_asm_process = [](u16 instance, const u8*, u16 size, u8* general, u16* extended) {
        if (size == 0 || instance == 128) return 0;
        *general = 1;
        *extended = 0x0129;
        return 1;
    };
    // Announces the accepted socket to the target half before returning the client's, so the
    // target knows kServer by the time the first message is pumped.
    h.connect = [](u32 address) {
        if (address != kTarget) return -1;
        eips_rtasys_onTCPAccept(kServer);
        return kClient;
    };
    // Copies the bytes because delivery happens later, and addresses the message to the opposite
    // end of the pair.
    h.send_tcp = [](int socket, const u8* data, u16 len) {
        g_rec->tcp.push_back({socket == kClient ? kServer : kClient, std::vector<u8>(data, data + len)});
        return 0;
    };
    // Address and port are ignored and both directions share one queue, so the kit has to tell
    // from the datagram which half it belongs to. A dropped datagram still returns 0, so the
    // sender sees an ordinary success.
    h.send_io = [](u32, u16, const u8* data, u16 len) {
        if (!g_rec->drop_io) g_rec->io.emplace_back(data, data + len);
        return 0;
    };
    // Reports the close straight back to the kit for the same socket. The opposite end is not
    // told.
    h.tcp_close = [](int socket) { eips_rtasys_onTCPClose(socket); };
    // The same address for either socket, matching the source address that pump gives to
    // datagrams.
    h.peer_address = [](int) { return kTarget; };
    h.ucmm_state_changed = [](u16 handle, u8 state) {
        g_rec->events.push_back("ucmm " + std::to_string(handle) + " " + std::to_string(state));
    };
    h.io_state_changed = [](u16 handle, u8 state) {
        g_rec->events.push_back("io " + std::to_string(handle) + " " + std::to_string(state));
    };
    // The payload is copied during the call, and tests compare that copy.
    h.ucmm_response = [](u16, const EipcResponse& r) {
        g_rec->response = r;
        g_rec->response_data.assign(r.data, r.data + r.data_len);
        ++g_rec->responses;
    };
    // Replaces the previous results entirely. An answer with a count of 0 therefore leaves tags
    // empty, which is how the invalid packet is recognised.
    h.tag_response = [](u16, bool, u8 general, const EipcTagResult* results, u8 count) {
        g_rec->tag_general = general;
        g_rec->tags.assign(results, results + count);
        g_rec->tag_data.clear();
        for (u8 n = 0; n < count; ++n) g_rec->tag_data.emplace_back(results[n].data, results[n].data + results[n].len);
    };
    return h;
}

class OriginatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the kit is initialised, so that a hook called from then on finds the record.
        g_rec = &rec_;
        eips_rtasys_init(wiredHooks(), EipsKitConfig{});
        eips_iomsg_outputs_valid(112);
    }
    void TearDown() override {
        // Puts empty hooks in place before g_rec becomes null. In the other order a late call from
        // the kit could reach a wired hook and dereference null.
        eips_rtasys_init(EipsUserHooks{}, EipsKitConfig{});
        g_rec = nullptr;
    }

    // Delivers every queued stream message and datagram, and what they cause.
    void pump() {
        // Runs until both queues are empty, including what deliveries add. Streams go first: a
        // datagram waits until no stream message is left, so connection replies are handled before
        // I/O data queued with them.
        while (!rec_.tcp.empty() || !rec_.io.empty()) {
            if (!rec_.tcp.empty()) {
                // Copied and popped before delivery, because the kit may send from within the call
                // and the hook then appends to this same queue.
                const Wire w = rec_.tcp.front();
                rec_.tcp.pop_front();
                eips_rtasys_onTCPData(w.to, w.bytes.data(), w.bytes.size());
            } else {
                const std::vector<u8> d = rec_.io.front();
                rec_.io.pop_front();
                // Datagrams for either half enter here with the same source address. Port 2222 is
                // EtherNet/IP's UDP port for I/O.
                eips_rtasys_onIOData(kTarget, 2222, d.data(), d.size());
            }
        }
    }
    // Each round hands the kit 125 ms and then delivers what it sent, so a datagram arrives before
    // the next round begins. Eight rounds make one second.
    void rounds(int n) {
        for (int k = 0; k < n; ++k) {
            eips_rtasys_process(125);
            pump();
        }
    }
    // The handle is returned before the session exists. The register exchange takes place in the
    // pump, so the handle is ready for requests when this returns.
    u16 session() {
        const u16 h = eipc_client_connectToServer(kTarget);
        pump();
        return h;
    }
    // The next message the originator sends: queued, not delivered.
    std::vector<u8> nextToTarget() {
        // Skips messages bound for the client and answers empty when nothing is waiting for the
        // target. The message stays queued, so a later pump still delivers it.
        for (const Wire& w : rec_.tcp) {
            if (w.to == kServer) return w.bytes;
        }
        return {};
    }

    Recorded rec_;
};

TEST_F(OriginatorTest, ASessionCarriesUnconnectedRequestsWithTheirPathsAndReturnsTheReplies) {
    EXPECT_EQ(eipc_client_connectToServer(0x7F000009), EIPC_NO_HANDLE) << "nobody answers there";
    const u16 h = session();
    ASSERT_NE(h, EIPC_NO_HANDLE);
    // The failed connect left no event behind and used up no handle: the first session that
    // succeeds has handle 0.
    EXPECT_EQ(rec_.events, std::vector<std::string>{"ucmm 0 2"});
    EXPECT_EQ(eipc_client_getUCMMState(h), EIPC_UCMM_ESTABLISHED);

    struct Case {
        u16 cls;
        u32 instance;
        int attribute;  // -1: none
        std::vector<u8> path;
    };
    // The segment width follows the value. Class 4 fits the 8-bit form 20 04. Class 0x1A2 takes
    // the 16-bit form 21, a pad byte, then A2 01. Instance 0x12345 takes the 32-bit form 26, a pad
    // byte, then 45 23 01 00.
    const Case cases[] = {
        {0x04, 100, 4, {0x20, 0x04, 0x24, 0x64, 0x30, 0x04}},
        {0x1A2, 0x1234, 0x0102, {0x21, 0x00, 0xA2, 0x01, 0x25, 0x00, 0x34, 0x12, 0x31, 0x00, 0x02, 0x01}},
        {0x01, 0x12345, -1, {0x20, 0x01, 0x26, 0x00, 0x45, 0x23, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        EipcRequest r;
        r.service = 0x0E;
        r.cls = c.cls;
        r.instance = c.instance;
        r.has_attribute = c.attribute >= 0;
        // For -1 this becomes 0xFFFF, which must not show up in the path because has_attribute is
        // false.
        r.attribute = static_cast<u16>(c.attribute);
        ASSERT_EQ(eipc_client_sendUCMMRequest(h, r), EIPC_SENT);
        const std::vector<u8> sent = nextToTarget();
        // The CIP request starts at 40: 24 bytes of encapsulation header, 6 of interface handle
        // and timeout, 2 of item count, 4 of null address item and 4 of data item head. Service
        // and path size take two more, so the path starts at 42.
        ASSERT_GE(sent.size(), 42 + c.path.size());
        EXPECT_EQ(sent[40], 0x0E);
        // The path size counts 16-bit words: the 6-byte path is sent as 3.
        EXPECT_EQ(sent[41], c.path.size() / 2);
        EXPECT_EQ(std::vector<u8>(sent.begin() + 42, sent.begin() + 42 + c.path.size()), c.path) << c.cls;
        pump();
    }
    // Requests the target turns down count as well, since an error reply is still a reply.
    EXPECT_EQ(rec_.responses, 3);
    EXPECT_EQ(rec_.response.general, 0x16) << "the target has one identity instance";

    // The assembly's size attribute, through the target's Message Router.
    EipcRequest size;
    size.service = 0x0E;
    size.cls = 0x04;
    size.instance = 100;
    size.attribute = 4;
    size.has_attribute = true;
    eipc_client_sendUCMMRequest(h, size);
    pump();
    EXPECT_EQ(rec_.response.general, 0);
    EXPECT_EQ(rec_.response_data, (std::vector<u8>{100, 0}));

    // A reply that is not in the format ends the session.
    std::vector<u8> bad = nextToTarget();
    // The queued request is reused as the reply, because it already has the right command, session
    // and context.
    eipc_client_sendUCMMRequest(h, size);
    bad = nextToTarget();
    // Keeps the genuine request from the target, so the altered copy is the one answer the
    // originator gets.
    rec_.tcp.clear();
    store_le<u32>(bad.data() + 8, 0x65);  // the target's status: invalid length
    eips_rtasys_onTCPData(kClient, bad.data(), bad.size());
    EXPECT_EQ(rec_.events.back(), "ucmm 0 0");
    EXPECT_EQ(eipc_client_sendUCMMRequest(h, size), EIPC_LOST);
    eipc_client_disconnect(h);
    EXPECT_EQ(eipc_client_getUCMMState(h), EIPC_UCMM_CLOSED);
}

// A set the target accepts: instances and sizes match wiredHooks, and the configuration carries no
// data. Both buffers are used in place while the connection runs, so the caller's arrays must
// outlive it.
EipcIoParams ioParams(u8* produced, u8* consumed) {
    EipcIoParams p;
    p.produced = produced;
    p.produced_size = 100;
    p.produced_instance = 112;
    p.consumed = consumed;
    p.consumed_size = 100;
    p.consumed_instance = 100;
    p.config_instance = 128;
    p.rpi_us = 100000;  // rounded up to a round by the target
    // Asks for a point-to-point connection. The multicast value 0x20 is refused by the target in
    // the next test.
    p.t2o_type_bits = 0x40;
    return p;
}

TEST_F(OriginatorTest, AnIOConnectionToTheKitsOwnTargetCarriesBothWaysInRunModeAndTimesOut) {
    std::array<u8, 100> produced{}, consumed{};
    const u16 h = session();
    ASSERT_EQ(eipc_client_openIOConnection(h, ioParams(produced.data(), consumed.data())), EIPC_SENT);
    // Refused at once, although the first Forward_Open is still queued and unanswered: a pending
    // connection already takes the place.
    EXPECT_EQ(eipc_client_openIOConnection(h, ioParams(produced.data(), consumed.data())), EIPC_REFUSED)
        << "one connection";
    pump();
    EXPECT_EQ(rec_.events.back(), "io 0 2");
    EXPECT_TRUE(eipc_client_ioInfo().open);
    EXPECT_EQ(eipc_client_ioInfo().api_us, 125000u);
    EXPECT_TRUE(eips_iomsg_info().open) << "the target side holds it too";

    // Written after the connection opened, which shows that data is fetched from the array later
    // and not captured at opening.
    produced[0] = 0x12;
    produced[99] = 0x34;
    rec_.produced[1] = 0x56;
    eipc_client_newProduceData(h);
    rounds(3);
    EXPECT_EQ(rec_.consumed[0], 0) << "idle: the target keeps its outputs";
    EXPECT_EQ(consumed[1], 0x56) << "T->O";
    eipc_client_setRunMode(h, true);
    // Nothing is written again after the switch to run mode. The values set earlier now get
    // through.
    rounds(2);
    EXPECT_EQ(rec_.consumed[0], 0x12);
    EXPECT_EQ(rec_.consumed[99], 0x34);

    // Nothing more arrives: both ends time out after the RPI times the multiplier (8 x 125 ms).
    rec_.drop_io = true;
    // Seven rounds are 875 ms, still inside the 1000 ms limit. The eighth reaches it, and both
    // ends must close in that round.
    rounds(7);
    EXPECT_TRUE(eipc_client_ioInfo().open);
    rounds(1);
    EXPECT_FALSE(eipc_client_ioInfo().open);
    EXPECT_EQ(rec_.events.back(), "io 0 3");
    EXPECT_FALSE(eips_iomsg_info().open);
}

TEST_F(OriginatorTest, AForwardOpenTheTargetRefusesReportsWhy) {
    std::array<u8, 100> produced{}, consumed{};
    const u16 h = session();
    struct Case {
        const char* what;
        void (*change)(EipcIoParams&);
        u8 state;
    };
    const Case cases[] = {
        {"O->T size", [](EipcIoParams& p) { p.produced_size = 50; }, 15},
        {"application path", [](EipcIoParams& p) { p.consumed_instance = 150; }, 19},
        {"configuration with data",
         [](EipcIoParams& p) {
             // Static because the parameters hold a pointer to it, which is used after this lambda
             // has returned.
             static const u8 kConfig[2] = {1, 2};
             p.config_instance = 5;
             p.config = kConfig;
             p.config_size = 2;
         },
         20},
        {"multicast T->O", [](EipcIoParams& p) { p.t2o_type_bits = 0x20; }, 14},
    };
    for (const Case& c : cases) {
        // Starts from an acceptable set each time, so the single change is the cause of the
        // refusal.
        EipcIoParams p = ioParams(produced.data(), consumed.data());
        c.change(p);
        // Being able to send again also shows that the previous refusal released the one
        // connection.
        ASSERT_EQ(eipc_client_openIOConnection(h, p), EIPC_SENT) << c.what;
        pump();
        EXPECT_EQ(rec_.events.back(), "io 0 " + std::to_string(c.state)) << c.what;
    }
    // A second owner while the first runs: ownership conflict; closing it frees the target.
    ASSERT_EQ(eipc_client_openIOConnection(h, ioParams(produced.data(), consumed.data())), EIPC_SENT);
    pump();
    ASSERT_EQ(rec_.events.back(), "io 0 2");
    // The Forward_Close is queued here, so the target still holds the connection until the pump.
    eipc_client_closeIOConnection(h);
    pump();
    EXPECT_FALSE(eips_iomsg_info().open) << "Forward_Close reached the target";
    EipcIoParams none = ioParams(produced.data(), consumed.data());
    // An interval of zero is turned down by the call itself, with no request to the target.
    none.rpi_us = 0;
    EXPECT_EQ(eipc_client_openIOConnection(h, none), EIPC_REFUSED);
}

// A controller's reply to the request just sent: Multiple Service Packet replies after the same
// encapsulation head (session and sender context come back).
std::vector<u8> tagReply(const std::vector<u8>& request, u8 general, const std::vector<std::vector<u8>>& replies) {
    Bytes msp;
    // 0x8A is the request's service 0x0A with the reply bit 0x80 set.
    msp.u8_(0x8A).u8_(0).u8_(general).u8_(0).u16_(static_cast<unsigned>(replies.size()));
    // Offsets count from the reply-count field, so the first reply follows the count and the
    // offset table. With five replies that is 2 + 10 = 12, and after a first reply of 7 bytes the
    // second is at 19.
    unsigned offset = 2 + 2 * static_cast<unsigned>(replies.size());
    for (const auto& r : replies) {
        msp.u16_(offset);
        offset += static_cast<unsigned>(r.size());
    }
    for (const auto& r : replies) msp.raw(r);
    Bytes body;
    // Interface handle, timeout, a count of two items, an empty address item, then the data item
    // 0xB2 with its length: 16 bytes ahead of the packet.
    body.u32_(0).u16_(0).u16_(2).u16_(0).u16_(0).u16_(0xB2).u16_(static_cast<unsigned>(msp.size())).raw(msp);
    std::vector<u8> out(request.begin(), request.begin() + 24);
    // The copied header still has the request's length, so the field at offset 2 is rewritten for
    // the new body.
    store_le<u16>(out.data() + 2, static_cast<u16>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST_F(OriginatorTest, TagReadsGoAsOnePacketToTheSlotAndTheirRepliesAreTakenApartTagByTag) {
    const u16 h = session();
    const EipcTag tags[] = {{"Flag", 4, 0, nullptr},
                            {"Program:Main.Level[3]", 21, 0, nullptr},
                            {"Count", 5, 0, nullptr},
                            {"Big", 3, 0, nullptr},
                            {"Short", 5, 0, nullptr}};
    ASSERT_EQ(eipc_tagclient_sendTagRead(h, tags, 5, 3), EIPC_SENT);
    const std::vector<u8> req = nextToTarget();
    // The kit's own target must not answer this one. The test plays the controller.
    rec_.tcp.clear();
    const std::size_t cip = 40;
    ASSERT_GT(req.size(), cip + 12);
    EXPECT_EQ(std::vector<u8>(req.begin() + cip, req.begin() + cip + 6),
              (std::vector<u8>{0x52, 2, 0x20, 0x06, 0x24, 0x01}))
        << "Unconnected Send to the Connection Manager";
    // After the 6 bytes of service and path come two timing bytes, then the embedded message's
    // length at 8 and the message itself at 10.
    const u16 size = load_le<u16>(req.data() + cip + 8);
    const u8* msp = req.data() + cip + 10;
    EXPECT_EQ(std::vector<u8>(msp, msp + 6), (std::vector<u8>{0x0A, 2, 0x20, 0x02, 0x24, 0x01}));
    EXPECT_EQ(load_le<u16>(msp + 6), 5);
    // The offset table starts at msp + 8, so the second tag's entry is at msp + 10. Its value
    // counts from the reply-count field at msp + 6.
    const u8* second = msp + 6 + load_le<u16>(msp + 10);
    // Read Tag with a path of 12 words: 14 bytes for Program:Main, 8 for Level with its pad byte,
    // and 2 for element 3, 24 in all. The final 01 00 asks for one element.
    const std::vector<u8> path = {0x4C, 0x0C, 0x91, 0x0C, 'P', 'r', 'o', 'g', 'r', 'a',  'm',  ':',  'M',  'a',
                                  'i',  'n',  0x91, 0x05, 'L', 'e', 'v', 'e', 'l', 0x00, 0x28, 0x03, 0x01, 0x00};
    EXPECT_EQ(std::vector<u8>(second, second + path.size()), path) << "members and an element";
    // An embedded message of odd length is followed by a pad byte, so the route starts on an even
    // offset.
    const u8* route = msp + size + (size % 2);
    EXPECT_EQ(std::vector<u8>(route, route + 4), (std::vector<u8>{1, 0, 0x01, 0x03})) << "backplane port 1, slot 3";

    const std::vector<std::vector<u8>> replies = {
        {0xCC, 0, 0, 0, 0xC1, 0x00, 0x01},                    // BOOL true
        {0xCC, 0, 0, 0, 0xC3, 0x00, 0x34, 0x12},              // INT
        {0xCC, 0, 0x04, 0},                                   // no such tag
        {0xCC, 0, 0, 0, 0xC4, 0x00, 0x78, 0x56, 0x34, 0x12},  // DINT: its first two bytes
        {0xCC, 0, 0, 0, 0xC3, 0x00, 0x07},                    // INT cut short
    };
    const std::vector<u8> reply = tagReply(req, 0x1E, replies);
    eips_rtasys_onTCPData(kClient, reply.data(), reply.size());
    // The packet's overall error does not discard the results: the tags that succeeded are still
    // delivered beside the one that failed.
    EXPECT_EQ(rec_.tag_general, 0x1E);
    ASSERT_EQ(rec_.tags.size(), 5u);
    EXPECT_EQ(rec_.tags[0].type, 0xC1);
    EXPECT_EQ(rec_.tag_data[0], std::vector<u8>{1});
    EXPECT_EQ(rec_.tag_data[1], (std::vector<u8>{0x34, 0x12}));
    EXPECT_EQ(rec_.tags[2].status, 0x04);
    // Data arrives with the length the controller sent: all four bytes of the DINT here, and the
    // single byte of the short INT below.
    EXPECT_EQ(rec_.tag_data[3].size(), 4u);
    EXPECT_EQ(rec_.tag_data[4], std::vector<u8>{0x07});

    // Offsets that point outside the packet: an invalid reply, no tag results.
    std::vector<u8> broken = tagReply(req, 0, {{0xCC, 0, 0, 0, 0xC3, 0, 1, 0}});
    // Past the 24-byte header and the 16 bytes of item heads, the first offset sits 6 into the
    // packet. The packet is 16 bytes long, so 200 points beyond it.
    store_le<u16>(broken.data() + 24 + 16 + 6, 200);
    eips_rtasys_onTCPData(kClient, broken.data(), broken.size());
    EXPECT_EQ(rec_.tag_general, 0x22);
    EXPECT_TRUE(rec_.tags.empty());
}

TEST_F(OriginatorTest, TagRequestsThatCannotBeBuiltAreRefused) {
    const u16 h = session();
    const u8 data[2] = {1, 0};
    struct Case {
        const char* name;
        bool ok;
    };
    // An index of 65535 and a program prefix are accepted. A leading digit, a space, an empty
    // member, an empty index and an unclosed bracket are not.
    const Case cases[] = {{"Tank_1", true},  {"a.b[65535].c", true}, {"9lives", false},
                          {"Tank 1", false}, {"Tank.", false},       {"Arr[]", false},
                          {"Arr[2", false},  {"x..y", false},        {"Program:P.T", true}};
    for (const Case& c : cases) {
        const EipcTag tag{c.name, static_cast<u8>(std::string(c.name).size()), 0xC3, data};
        EXPECT_EQ(eipc_tagclient_sendTagWrite(h, &tag, 1, 0), c.ok ? EIPC_SENT : EIPC_REFUSED) << c.name;
        // No reply ever comes for the accepted names, and later requests must be accepted all the
        // same.
        rec_.tcp.clear();
    }
    const EipcTag noData{"Tank", 4, 0xC3, nullptr};
    EXPECT_EQ(eipc_tagclient_sendTagWrite(h, &noData, 1, 0), EIPC_REFUSED);
    EXPECT_EQ(eipc_tagclient_sendTagRead(h, &noData, 0, 0), EIPC_REFUSED) << "no tags";
    // The handle is at fault here, so the answer is EIPC_LOST and not EIPC_REFUSED.
    EXPECT_EQ(eipc_tagclient_sendTagRead(EIPC_NO_HANDLE, &noData, 1, 0), EIPC_LOST);
}

TEST_F(OriginatorTest, TimersCountWholeTicksOfTheMillisecondsEachRoundIsHanded) {
    // The timer callbacks capture nothing, so they reach the local list through this static
    // pointer.
    static std::vector<u16>* fired = nullptr;
    std::vector<u16> seen;
    fired = &seen;
    const u16 a = eips_timer_new([](u16 t) { fired->push_back(t); });
    const u16 b = eips_timer_new([](u16 t) {
        fired->push_back(t);
        eips_timer_start(t, 1);  // restarts itself
    });
    eips_timer_start(a, 2);
    eips_timer_start(b, 1);
    eips_rtasys_process(100);
    EXPECT_TRUE(seen.empty());
    eips_rtasys_process(100);  // 200 ms: one tick
    // Timer b restarts itself inside its callback and must wait for the next tick, not fire again
    // in this one.
    EXPECT_EQ(seen, std::vector<u16>{b});
    eips_rtasys_process(60);  // 260 ms: two
    // The time left over from earlier rounds is carried along: 60 ms alone is less than a tick,
    // yet it completes the second. Both timers expire in that tick, a before b.
    EXPECT_EQ(seen, (std::vector<u16>{b, a, b}));
    EXPECT_FALSE(eips_timer_running(a));
    EXPECT_TRUE(eips_timer_running(b));
    eips_timer_stop(b);
    eips_rtasys_process(1000);
    EXPECT_EQ(seen.size(), 3u);
    eips_timer_start(EIPS_NO_TIMER, 1);  // ignored
    // The list is local to this test, so the static pointer must not outlive it.
    fired = nullptr;
}

}  // namespace
}  // namespace eiptest
