/*
 * Sends and receives whole link-layer frames of one ether type on a named host interface. open()
 * must succeed before frames can pass; receive() then blocks in the caller's SocketWait, while
 * send() tries once.
 */
#include "net/packet_socket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

PacketSocket::~PacketSocket() { close(); }

// May be called repeatedly, and the object can be opened again afterwards.
void PacketSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// An open socket is kept as it is, whatever interface is named. fd_ is set only after the bind
// succeeded, so a failure leaves the object closed and its reason in *why.
bool PacketSocket::open(const std::string& interface, std::uint16_t etherType, std::string* why) {
    if (fd_ >= 0) return true;
    const unsigned index = interface.empty() ? 0 : if_nametoindex(interface.c_str());
    if (index == 0) {
        *why = interface.empty() ? "no host interface is named" : "no host interface " + interface;
        return false;
    }
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(etherType));
    if (fd < 0) {
        *why = "no packet socket on " + interface + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(etherType);
    address.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *why = "no packet socket on " + interface + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

// Returns only with a frame from outside; the host's own outgoing ones are skipped. A frame longer
// than capacity is cut.
std::size_t PacketSocket::receive(SocketWait& wait, std::uint8_t* buffer, std::size_t capacity) {
    for (;;) {
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            wait.wait(fd_, POLLIN, WAIT_FOREVER) == SocketReady::Ready
                ? ::recvfrom(fd_, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength)
                : -1;
        if (n > 0 && from.sll_pkttype != PACKET_OUTGOING) return static_cast<std::size_t>(n);
        // A failed or woken wait pauses one tick, so that a lasting error does not keep the task
        // spinning.
        if (n <= 0) taskDelay(1);
    }
}

bool PacketSocket::send(const std::uint8_t* frame, std::size_t length) {
    return fd_ >= 0 && ::send(fd_, frame, length, 0) == static_cast<ssize_t>(length);
}

}  // namespace net
