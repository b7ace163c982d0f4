/*
 * Runs the EtherNet/IP kit without a network: messages are built byte by byte, handed to the kit's
 * receive functions, and what it sends is caught by hooks. The hooks record into file-wide
 * variables, which SetUp resets before it starts the kit and accepts one stream. A test's request
 * is wrapped in SendRRData, passed in on that stream, and its CIP reply cut out of the last
 * message recorded. This relies on the kit answering within the receive call. A session is
 * registered when the first request needs one.
 */
#include "kit_fixture.h"

#include <cstring>

#include "base/be.h"

namespace eiptest {
namespace {

std::vector<Sent> g_sent;
std::vector<int> g_closed;
std::array<u8, 100> g_produced{};
std::array<u8, 100> g_consumed{};
// 0xEE is none of the states the tests expect, so a value left at it shows that the LED hook was
// not called.
u8 g_ns = 0xEE;
int g_config_calls = 0;

// The size is in 16-bit words: 50 words are the 100 bytes of either array. An unknown instance
// gets size 0 and a null pointer.
u8* asmPtr(u16 instance, u16* size) {
    *size = 50;
    if (instance == 100) return g_produced.data();
    if (instance == 112) return g_consumed.data();
    *size = 0;
    return nullptr;
}

int sendTcp(int socket, const u8* data, u16 len) {
    // The bytes are copied, since the buffer belongs to the caller. Streams are recorded with
    // address and port 0, datagrams with socket -1.
    g_sent.push_back({socket, 0, 0, std::vector<u8>(data, data + len)});
    return 0;
}

int sendTo(u32 address, u16 port, const u8* data, u16 len) {
    g_sent.push_back({-1, address, port, std::vector<u8>(data, data + len)});
    return 0;
}

u16 identityAll(u8* out, u16 room) {
    static const u8 kAll[] = {0xF0, 0xFF, 0x2B, 0, 7, 0, 1, 1, 0, 0, 0x30, 0x40, 0x20, 0x10, 2, 'q', 'm'};
    // All or nothing: if the room is too small nothing is written and 0 is returned.
    if (room < sizeof kAll) return 0;
    std::memcpy(out, kAll, sizeof kAll);
    return sizeof kAll;
}

}  // namespace

Bytes& Bytes::u8_(unsigned v) {
    push_back(static_cast<u8>(v));
    return *this;
}
// u16_ and u32_ write the low byte first, so 0x8001 becomes 01 80. be16 and be32 write the high
// byte first, as the socket address item needs: 2300 becomes 08 FC.
Bytes& Bytes::u16_(unsigned v) { return u8_(v & 0xFF).u8_((v >> 8) & 0xFF); }
Bytes& Bytes::u32_(u32 v) { return u16_(v & 0xFFFF).u16_(v >> 16); }
Bytes& Bytes::be16(unsigned v) { return u8_((v >> 8) & 0xFF).u8_(v & 0xFF); }
Bytes& Bytes::be32(u32 v) { return be16(v >> 16).be16(v & 0xFFFF); }
Bytes& Bytes::raw(const std::vector<u8>& more) {
    // The source must be another object; a vector may not insert a range of its own.
    insert(end(), more.begin(), more.end());
    return *this;
}

Bytes encap(u16 command, u32 session, const std::vector<u8>& body) {
    Bytes b;
    // The header is command 2, length 2, session 4, status 4, context 8 and options 4, 24 bytes in
    // all; the length counts only the body.
    b.u16_(command).u16_(static_cast<unsigned>(body.size())).u32_(session).u32_(0);
    for (int n = 0; n < 8; ++n) b.u8_(0xA0 + n);
    b.u32_(0).raw(body);
    return b;
}

Bytes sendRR(u32 session, const std::vector<u8>& request, const std::vector<u8>& extraItems, u16 extraCount) {
    Bytes body;
    // The count covers the null address item, the data item and the extras. extraCount is not
    // derived from extraItems, so the caller must keep the two in step.
    body.u32_(0).u16_(10).u16_(2 + extraCount).u16_(0).u16_(0).u16_(0xB2).u16_(static_cast<unsigned>(request.size()));
    body.raw(request).raw(extraItems);
    return encap(0x6F, session, body);
}

std::vector<u8> standardPath() { return {0x20, 0x04, 0x24, 0x80, 0x2C, 0x70, 0x2C, 0x64}; }

Bytes forwardOpen(u16 o2tSize, u16 t2oSize, u32 rpiUs, const std::vector<u8>& path, u16 serial) {
    Bytes b;
    b.u8_(0x54).u8_(2).u8_(0x20).u8_(0x06).u8_(0x24).u8_(0x01);
    // The O->T id is left 0 for the target to choose. Serial, vendor and originator serial
    // together identify the connection, so forwardClose has to repeat the same three.
    b.u8_(0x0A).u8_(0x0E).u32_(0).u32_(0xABCD0001).u16_(serial).u16_(0x00FE).u32_(0x11223344);
    b.u8_(1).u8_(0).u8_(0).u8_(0);  // time-out multiplier x8
    // The size shares a 16-bit word with the connection type bits: 106 gives 0x406A. Both
    // directions ask for the same interval, in microseconds.
    b.u32_(rpiUs).u16_(0x4000 | o2tSize).u32_(rpiUs).u16_(0x4000 | t2oSize);
    b.u8_(0x01).u8_(static_cast<unsigned>(path.size() / 2)).raw(path);
    return b;
}

Bytes forwardClose(u16 serial) {
    Bytes b;
    b.u8_(0x4E).u8_(2).u8_(0x20).u8_(0x06).u8_(0x24).u8_(0x01);
    b.u8_(0x0A).u8_(0x0E).u16_(serial).u16_(0x00FE).u32_(0x11223344);
    const std::vector<u8> path = standardPath();
    b.u8_(static_cast<unsigned>(path.size() / 2)).u8_(0).raw(path);
    return b;
}

std::vector<u8> cipReply(const std::vector<u8>& reply) {
    // header 24, interface 4, time-out 2, count 2, null item 4, data item type 2 + length 2
    if (reply.size() < 40) return {};
    const u16 len = load_le<u16>(reply.data() + 38);
    // An error reply that is only a header, or an item cut short, yields an empty vector, which
    // the tests read as status 0xFF.
    if (reply.size() < 40u + len) return {};
    return std::vector<u8>(reply.begin() + 40, reply.begin() + 40 + len);
}

void KitTest::SetUp() {
    g_sent.clear();
    g_closed.clear();
    g_produced.fill(0);
    g_consumed.fill(0);
    g_ns = 0xEE;
    g_config_calls = 0;
    EipsUserHooks h;
    h.get_asm_ptr = asmPtr;
    // Accepts a configuration without data, or data for instance 128; other data are refused with
    // 1 and 0x0129, as for instance 5.
    h.cfg_asm_process = [](u16 instance, const u8*, u16 size, u8* general, u16* extended) {
        ++g_config_calls;
        if (size == 0 || instance == 128) return 0;
        *general = 1;
        *extended = 0x0129;
        return 1;
    };
    h.is_vendor_class = [](u16 cls) { return cls == 0xA2; };
    h.proc_vend_spec_object = [](const EipsCipRequest& req, EipsCipReply& reply) {
        if (req.path_bytes < 6) return -1;
        reply.data[0] = req.service;
        reply.data_len = 1;
        return 0;
    };
    h.identity_all = identityAll;
    h.send_tcp = sendTcp;
    h.send_udp = sendTo;
    h.send_io = sendTo;
    // The kit is told of the close as a real socket layer would do it. TearDown reports it again,
    // so a second close of the same socket must be harmless.
    h.tcp_close = [](int socket) {
        g_closed.push_back(socket);
        eips_rtasys_onTCPClose(socket);
    };
    h.peer_address = [](int) { return kPeer; };
    h.ns_led = [](u8 state) { g_ns = state; };
    EipsKitConfig config;
    config.io_port = 2222;
    // The kit has to be initialised before the outputs of 112 are declared valid and the stream is
    // accepted.
    eips_rtasys_init(h, config);
    eips_iomsg_outputs_valid(112);
    eips_rtasys_onTCPAccept(kSocket);
}

void KitTest::TearDown() { eips_rtasys_onTCPClose(kSocket); }

std::vector<u8> KitTest::exchange(const std::vector<u8>& message) {
    const std::size_t before = g_sent.size();
    eips_rtasys_onTCPData(kSocket, message.data(), message.size());
    // Only the last message sent is returned; a test expecting several reads sent() instead. Empty
    // means no answer.
    return g_sent.size() > before ? g_sent.back().bytes : std::vector<u8>{};
}

u32 KitTest::registerSession() {
    const std::vector<u8> reply = exchange(encap(0x65, 0, Bytes().u16_(1).u16_(0)));
    return reply.size() >= 8 ? load_le<u32>(reply.data() + 4) : 0;
}

std::vector<u8> KitTest::request(const std::vector<u8>& cip, const std::vector<u8>& extraItems, u16 extraCount) {
    // The handle is kept because a second registration on the same stream is refused; 0 means not
    // yet registered.
    if (session_ == 0) session_ = registerSession();
    return cipReply(exchange(sendRR(session_, cip, extraItems, extraCount)));
}

std::vector<Sent>& KitTest::sent() { return g_sent; }
std::vector<int>& KitTest::closed() { return g_closed; }
std::array<u8, 100>& KitTest::produced() { return g_produced; }
std::array<u8, 100>& KitTest::consumed() { return g_consumed; }
u8 KitTest::nsLed() { return g_ns; }
int KitTest::configCalls() { return g_config_calls; }

}  // namespace eiptest
