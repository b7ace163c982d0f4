#include "access/own_bridges.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

// The socket's own address now: a registered socket that was closed without being forgotten, or
// whose number now names another socket, no longer has the address it connected from.
bool boundTo(int socket, std::uint16_t port) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    return getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET &&
           local.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(local.sin_port) == port;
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
    for (const int s : sockets) {
        if (s >= 0 && boundTo(s, peerPort)) return true;
    }
    return false;
}

}  // namespace own_bridges
