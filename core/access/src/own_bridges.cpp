#include "access/own_bridges.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "kernel/spin_lock.h"

namespace own_bridges {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::array<int, kMostBridges> g_sockets = [] {
    std::array<int, kMostBridges> a{};
    a.fill(-1);
    return a;
}();
kernel::SpinLock g_lock;

// The socket's own loopback port now, 0 when it has none (not connected yet, or not an IPv4
// socket): a registered socket that was closed without being forgotten, or whose number now names
// another socket, no longer has the address it connected from.
std::uint16_t loopbackPort(int socket) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
        local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
        return 0;
    return ntohs(local.sin_port);
}

// The kernel frees a connection's port the moment its socket is closed for TCP (a reset by the
// peer, a failure), while the socket itself still reports the port it had: such a socket holds
// nothing any more. True for a TCP socket in that state.
bool ended(int socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Forgets the socket if it still is the one that ended: its number may have been closed and given
// to a new bridge's socket meanwhile.
void forgetIfEnded(int socket) {
    kernel::SpinGuard held(g_lock);
    for (int& s : g_sockets) {
        if (s == socket && loopbackPort(s) != 0 && ended(s)) s = -1;
    }
}

}  // namespace

bool add(int socket) {
    kernel::SpinGuard held(g_lock);
    for (int& s : g_sockets) {
        if (s < 0) {
            s = socket;
            return true;
        }
    }
    return false;
}

void remove(int socket) {
    kernel::SpinGuard held(g_lock);
    for (int& s : g_sockets) {
        if (s == socket) s = -1;
    }
}

bool holds(const char* peer, std::uint16_t peerPort) {
    if (peer == nullptr || std::strcmp(peer, kLoopback) != 0) return false;
    std::array<int, kMostBridges> sockets{};
    {
        kernel::SpinGuard held(g_lock);
        sockets = g_sockets;
    }
    bool found = false;
    for (const int s : sockets) {
        if (s < 0) continue;
        const std::uint16_t port = loopbackPort(s);
        // Registered before it connects, a socket has no port yet: it stays. One that has had a
        // port and ended is forgotten, so its port, free for anybody, never passes for a bridge's.
        if (port != 0 && ended(s)) {
            forgetIfEnded(s);
        } else if (port != 0 && port == peerPort) {
            found = true;
        }
    }
    return found;
}

}  // namespace own_bridges
