/*
 * Builds and opens the raw IPv4 and UDP headers around DHCP messages, for a link where no socket
 * does it. wrapUdp makes a client-to-server packet, and unwrapUdp checks a received one and
 * returns a pointer into the caller's buffer, so the payload lives no longer than that packet.
 */
#include "net/dhcp_link.h"

#include <algorithm>

#include "base/be.h"
#include "net/dhcp_protocol.h"

namespace net::dhcp {
namespace {

constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kUdp = 17;

std::uint16_t headerChecksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += load_be<std::uint16_t>(p + i);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    // The complement of the folded sum; the checksum field itself has to be zero while it is
    // summed.
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::vector<std::uint8_t> wrapUdp(std::uint32_t source, std::uint32_t destination,
                                  const std::vector<std::uint8_t>& payload) {
    const std::size_t udpLength = kUdpHeader + payload.size();
    std::vector<std::uint8_t> p(kIpHeader + udpLength, 0);
    // Version 4 and a length of 5 words, 5 * 4 = 20 bytes, which is kIpHeader without options.
    p[0] = 0x45;
    store_be<std::uint16_t>(p.data() + 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = kUdp;
    store_be<std::uint32_t>(p.data() + 12, source);
    store_be<std::uint32_t>(p.data() + 16, destination);
    // Comes after the other IP fields, as it covers them all.
    store_be<std::uint16_t>(p.data() + 10, headerChecksum(p.data(), kIpHeader));
    std::uint8_t* udp = p.data() + kIpHeader;
    store_be<std::uint16_t>(udp, kClientPort);
    store_be<std::uint16_t>(udp + 2, kServerPort);
    store_be<std::uint16_t>(udp + 4, static_cast<std::uint16_t>(udpLength));
    // A UDP checksum of 0 means none, which IPv4 allows.
    std::copy(payload.begin(), payload.end(), udp + kUdpHeader);
    return p;
}

const std::uint8_t* unwrapUdp(const std::uint8_t* packet, std::size_t length, std::size_t* payloadLength) {
    if (packet == nullptr || length < kIpHeader || (packet[0] >> 4) != 4) return nullptr;
    // The low half counts 32-bit words, so 5 gives 20 bytes and 15 gives 60; UDP starts after any
    // options.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    const std::size_t total = load_be<std::uint16_t>(packet + 2);
    // total may be less than length, because short frames arrive padded. These bounds also make
    // the UDP header reads below stay inside the packet.
    if (header < kIpHeader || total < header + kUdpHeader || total > length || packet[9] != kUdp) return nullptr;
    // The mask takes the more-fragments bit and the offset but leaves out the don't-fragment bit.
    if ((load_be<std::uint16_t>(packet + 6) & 0x3FFF) != 0) return nullptr;  // fragments are not ours
    const std::uint8_t* udp = packet + header;
    const std::size_t udpLength = load_be<std::uint16_t>(udp + 4);
    if (load_be<std::uint16_t>(udp + 2) != kClientPort || udpLength < kUdpHeader || header + udpLength > total) {
        return nullptr;
    }
    *payloadLength = udpLength - kUdpHeader;
    return udp + kUdpHeader;
}

}  // namespace net::dhcp
