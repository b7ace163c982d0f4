#pragma once
// A packet socket on one host interface: the raw Ethernet frames of one EtherType (or every frame)
// that arrive there, and frames sent out of it whole. Opening one needs CAP_NET_RAW (root, or a
// network namespace of one's own).
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/socket_wait.h"

namespace net {

// The EtherType that stands for every frame, whatever its type.
inline constexpr std::uint16_t kEveryEtherType = 0x0003;

class PacketSocket {
public:
    PacketSocket() = default;
    ~PacketSocket();
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;

    // Binds to interface for frames of etherType; false with the reason (no such interface, no
    // right to open packet sockets...) when it cannot.
    bool open(const std::string& interface, std::uint16_t etherType, std::string* why);
    bool isOpen() const { return fd_ >= 0; }
    void close();
    // Waits for the next frame that arrived on the interface (the host's own frames going out of it
    // are not received) and copies it into buffer, cut to capacity: its length, never 0. A failed
    // wait or receive pauses a tick and waits again, so a delete of the task ends it there.
    std::size_t receive(SocketWait& wait, std::uint8_t* buffer, std::size_t capacity);
    // Sends one whole frame, its Ethernet header included.
    bool send(const std::uint8_t* frame, std::size_t length);

private:
    int fd_ = -1;
};

}  // namespace net
