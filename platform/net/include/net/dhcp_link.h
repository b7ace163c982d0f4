#pragma once
// IPv4 and UDP around the DHCP client's payloads: what the packet socket on the host interface
// carries, since a client without an address cannot use the host's own UDP sockets.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace net::dhcp {

// An IPv4 packet (no options, TTL 64, checksummed) holding one UDP datagram from the client port
// to the server port. Addresses first octet most significant.
std::vector<std::uint8_t> wrapUdp(std::uint32_t source, std::uint32_t destination,
                                  const std::vector<std::uint8_t>& payload);

// The UDP payload of an IPv4 packet addressed to the client port: nullptr for anything else (not
// IPv4 UDP, a fragment, lengths that leave the packet). The payload stays inside packet.
const std::uint8_t* unwrapUdp(const std::uint8_t* packet, std::size_t length, std::size_t* payloadLength);

}  // namespace net::dhcp
