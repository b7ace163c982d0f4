#pragma once
// The kit with hooks of the test's own: two assemblies, an identity, a vendor class that answers
// with its service, and recorders for everything the kit sends.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "eip/eips_kit.h"

namespace eiptest {

struct Sent {
    int socket;  // -1 for datagrams
    u32 address;
    u16 port;
    std::vector<u8> bytes;
};

// Little-endian message building.
struct Bytes : std::vector<u8> {
    Bytes& u8_(unsigned v);
    Bytes& u16_(unsigned v);
    Bytes& u32_(u32 v);
    Bytes& be16(unsigned v);
    Bytes& be32(u32 v);
    Bytes& raw(const std::vector<u8>& more);
};

// An encapsulation message: header (session, zero status and context) and body.
Bytes encap(u16 command, u32 session, const std::vector<u8>& body);
// SendRRData carrying one unconnected request, with extra CPF items appended.
Bytes sendRR(u32 session, const std::vector<u8>& request, const std::vector<u8>& extraItems = {}, u16 extraCount = 0);
// The CIP request of the standard Forward_Open to 128/112/100 with the given sizes and RPI.
Bytes forwardOpen(u16 o2tSize, u16 t2oSize, u32 rpiUs, const std::vector<u8>& path, u16 serial = 0x1234);
std::vector<u8> standardPath();  // class 4, config 128, points 112 and 100
Bytes forwardClose(u16 serial);

// The unconnected data item of a SendRRData reply: the CIP reply.
std::vector<u8> cipReply(const std::vector<u8>& encapReply);

class KitTest : public ::testing::Test {
protected:
    static constexpr int kSocket = 7;
    static constexpr u32 kPeer = 0x7F000005;

    void SetUp() override;
    void TearDown() override;

    // Runs one message through the stream and answers the reply sent (empty when none).
    std::vector<u8> exchange(const std::vector<u8>& message);
    u32 registerSession();
    // A request through a registered session: the CIP reply.
    std::vector<u8> request(const std::vector<u8>& cip, const std::vector<u8>& extraItems = {}, u16 extraCount = 0);

    u32 session_ = 0;

    static std::vector<Sent>& sent();
    static std::vector<int>& closed();
    static std::array<u8, 100>& produced();
    static std::array<u8, 100>& consumed();
    static u8 nsLed();
    static int configCalls();
};

}  // namespace eiptest
