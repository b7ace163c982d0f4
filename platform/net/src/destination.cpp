/*
 * Decides which IPv4 destinations may be contacted and puts that check in front of connect and
 * sendto. Loopback and the network given to setHostNetwork pass; a refusal sets errno to
 * ENETUNREACH and is logged once for an address, up to a limit. Multicast and broadcast datagrams
 * are judged by the local address of the sending socket, since their own address names no network.
 */
#include "net/destination.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace net {
namespace {

// Address in the high half, mask in the low: one load gives a consistent pair.
std::atomic<std::uint64_t> g_hostNetwork{0};

constexpr std::uint32_t kLoopbackNet = 0x7F000000;
constexpr std::uint32_t kLoopbackMask = 0xFF000000;
constexpr std::uint32_t kMulticastNet = 0xE0000000;
constexpr std::uint32_t kMulticastMask = 0xF0000000;
constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;
// Addresses already logged; the log stops growing here, the refusals go on.
constexpr std::size_t kLoggedMax = 64;

bool reachable(std::uint32_t a) {
    if ((a & kLoopbackMask) == kLoopbackNet) return true;
    // Relaxed order is enough, because no other data is published together with this word.
    const std::uint64_t net = g_hostNetwork.load(std::memory_order_relaxed);
    const auto address = static_cast<std::uint32_t>(net >> 32);
    const auto mask = static_cast<std::uint32_t>(net);
    // A zero mask would match every address, so it stands for no network set, and then only
    // loopback passes.
    return mask != 0 && (a & mask) == (address & mask);
}

// Only the all-ones broadcast counts here; the broadcast address of a single subnet is judged by
// reachable() like a host.
bool groupDestination(std::uint32_t a) { return (a & kMulticastMask) == kMulticastNet || a == kLimitedBroadcast; }

// A group datagram leaves by the interface of the address the socket is bound to.
bool boundReachable(int socket) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
        return false;
    const std::uint32_t a = ntohl(local.sin_addr.s_addr);
    // A socket not bound to a particular address reports 0 and is refused, as its interface cannot
    // be told.
    return a != 0 && reachable(a);
}

void refuse(const sockaddr_in& to) {
    static std::mutex lock;
    static std::set<std::uint32_t> logged;
    const std::uint32_t a = ntohl(to.sin_addr.s_addr);
    bool first = false;
    {
        const std::lock_guard<std::mutex> hold(lock);
        // The size is tested first, so a full set takes no more entries and new addresses stay
        // unlogged.
        first = logged.size() < kLoggedMax && logged.insert(a).second;
    }
    if (first) {
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
        std::printf("network: %s is neither loopback nor on the host interface's network, not contacted\n", text);
    }
    // Set last, since the output above may change errno.
    errno = ENETUNREACH;
}

}  // namespace

void setHostNetwork(std::uint32_t address, std::uint32_t mask) {
    // Both values are in host byte order, to match the ntohl results they are compared with.
    g_hostNetwork.store(static_cast<std::uint64_t>(address) << 32 | mask, std::memory_order_relaxed);
}

bool destinationAllowed(const sockaddr_in& to) {
    const std::uint32_t a = ntohl(to.sin_addr.s_addr);
    // Group addresses are refused here, so connectTo never takes one; sendTo has its own path for
    // them.
    return to.sin_family == AF_INET && !groupDestination(a) && reachable(a);
}

bool admitDestination(const sockaddr_in& to) {
    if (destinationAllowed(to)) return true;
    refuse(to);
    return false;
}

bool admitPeer(const sockaddr* to) {
    if (to != nullptr && to->sa_family == AF_INET) return admitDestination(*reinterpret_cast<const sockaddr_in*>(to));
    if (to != nullptr && to->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            // The last four bytes of a mapped address are the IPv4 address in network order, as
            // sin_addr wants it, so nothing is swapped.
            std::memcpy(&v4.sin_addr, a.s6_addr + 12, sizeof v4.sin_addr);
            return admitDestination(v4);
        }
    }
    static std::atomic<bool> logged{false};
    // exchange returns the old value, so just the first such peer in the process is printed.
    if (!logged.exchange(true)) std::printf("network: a peer that is not IPv4 nor IPv6 loopback, not contacted\n");
    errno = ENETUNREACH;
    return false;
}

int connectTo(int socket, const sockaddr_in& to) {
    if (!admitDestination(to)) return -1;
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

ssize_t sendTo(int socket, const void* data, std::size_t length, int flags, const sockaddr_in& to) {
    const bool group = to.sin_family == AF_INET && groupDestination(ntohl(to.sin_addr.s_addr));
    if (group ? !boundReachable(socket) : !destinationAllowed(to)) {
        refuse(to);
        return -1;
    }
    return ::sendto(socket, data, length, flags, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace net
