// Bytes from the network to the EtherNet/IP kit: an encapsulation stream (with a registered
// session, so SendRRData reaches the Message Router and the Connection Manager), a datagram on the
// encapsulation port, an I/O datagram, and replies on an originated stream (a session registered,
// a Forward_Open and a tag read in flight) with the I/O datagrams of the connection they open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/be.h"
#include "eip/eips_kit.h"

namespace {

u8 g_produced[100];
u8 g_consumed[100];
u32 g_session = 0;
constexpr int kOriginated = 5;

EipsUserHooks hooks() {
    EipsUserHooks h;
    h.get_asm_ptr = [](u16 instance, u16* size) -> u8* {
        *size = 50;
        if (instance == 100) return g_produced;
        if (instance == 112) return g_consumed;
        *size = 0;
        return nullptr;
    };
    h.send_tcp = [](int, const u8* data, u16 len) {
        // The reply to RegisterSession carries the handle the next messages must name.
        if (len >= 8 && load_le<u16>(data) == 0x65) g_session = load_le<u32>(data + 4);
        return 0;
    };
    h.send_udp = [](u32, u16, const u8*, u16) { return 0; };
    h.send_io = [](u32, u16, const u8*, u16) { return 0; };
    h.tcp_close = [](int socket) { eips_rtasys_onTCPClose(socket); };
    h.peer_address = [](int) { return u32{0x7F000001}; };
    h.connect = [](u32) { return kOriginated; };
    return h;
}

// The originator with its requests in flight; the fuzzer's replies carry the session it was given.
void originate(std::vector<u8>& bytes) {
    const u16 handle = eipc_client_connectToServer(0x7F000002);
    const u8 reg[28] = {0x65, 0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    eips_rtasys_onTCPData(kOriginated, reg, sizeof reg);
    EipcIoParams io;
    io.produced = g_produced;
    io.produced_size = sizeof g_produced;
    io.consumed = g_consumed;
    io.consumed_size = sizeof g_consumed;
    io.rpi_us = 125000;
    eipc_client_openIOConnection(handle, io);
    const EipcTag tag{"Tag", 3, 0xC3, g_produced};
    eipc_tagclient_sendTagRead(handle, &tag, 1, 0);
    if (bytes.size() >= 8) store_le<u32>(bytes.data() + 4, 1);
    eips_rtasys_onTCPData(kOriginated, bytes.data(), bytes.size());
    eips_rtasys_onIOData(0x7F000002, 2222, bytes.data(), bytes.size());
    eips_rtasys_process(125);
    eipc_client_disconnect(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    eips_rtasys_init(hooks(), EipsKitConfig{});
    eips_iomsg_outputs_valid(112);
    const u8 kind = data[0] % 4;
    std::vector<u8> bytes(data + 1, data + size);
    if (kind == 0) {
        eips_rtasys_onTCPAccept(3);
        const u8 reg[28] = {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        eips_rtasys_onTCPData(3, reg, sizeof reg);
        if (bytes.size() >= 8) store_le<u32>(bytes.data() + 4, g_session);
        eips_rtasys_onTCPData(3, bytes.data(), bytes.size());
        eips_rtasys_process(125);
        eips_rtasys_onTCPClose(3);
    } else if (kind == 1) {
        eips_rtasys_onUDPData(0x7F000001, 1234, bytes.data(), bytes.size());
    } else if (kind == 2) {
        eips_rtasys_onIOData(0x7F000001, 2222, bytes.data(), bytes.size());
    } else {
        originate(bytes);
    }
    return 0;
}
