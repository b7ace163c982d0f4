// A frame from the host interface as the DHCP client reads it: IPv4 and UDP around a server's
// reply, then the reply itself, to a client that has just discovered (so a matching offer moves it).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/dhcp_link.h"
#include "net/dhcp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t length = 0;
    if (const std::uint8_t* payload = net::dhcp::unwrapUdp(data, size, &length)) {
        net::dhcp::Reply r;
        (void)net::dhcp::parseReply(payload, length, &r);
    }
    net::dhcp::Reply r;
    (void)net::dhcp::parseReply(data, size, &r);
    net::dhcp::ClientConfig config;
    net::dhcp::Client client(config);
    client.start(0);
    const auto sent = client.takeOutgoing();
    // Half the inputs answer the client's own transaction: their replies get past the match.
    std::uint8_t copy[1500];
    const std::size_t n = size < sizeof copy ? size : sizeof copy;
    std::memcpy(copy, data, n);
    if (n >= 8 && (data[0] & 1) != 0) std::memcpy(copy + 4, sent[0].payload.data() + 4, 4);
    client.receive(copy, n, 1);
    client.receive(copy, n, 2);
    client.advance(5000);
    (void)client.takeEvents();
    return 0;
}
