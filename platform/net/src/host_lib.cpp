/*
 * Keeps a locked table of host names and their IPv4 addresses, and offers a connect with a time
 * limit. Addresses stay in network byte order from hostAdd to hostGetByName. The connect goes
 * through net::connectTo, so its destination check applies here too.
 */
#include "net/host_lib.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "kernel/kernel.h"
#include "net/destination.h"
#include "net/socket_wait.h"

namespace {

constexpr long kDefaultConnectSeconds = 75;

std::mutex g_lock;
std::map<std::string, in_addr_t>& table() {
    static std::map<std::string, in_addr_t> hosts{{"localhost", htonl(INADDR_LOOPBACK)}};
    return hosts;
}

// Ticks of a time-out, rounded up so that a short one still waits.
int timeout_ticks(const timeval* timeout) {
    const long rate = sysClkRateGet();
    if (timeout == nullptr) return static_cast<int>(kDefaultConnectSeconds * rate);
    const long long us = static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
    if (us <= 0) return NO_WAIT;
    // At 60 ticks a second, 1000 microseconds give (60000 + 999999) / 1000000 = 1 tick, where
    // plain division would give 0.
    return static_cast<int>((us * rate + 999999) / 1000000);
}

}  // namespace

int hostAdd(const char* name, const char* address) {
    in_addr parsed{};
    if (name == nullptr || *name == '\0' || address == nullptr || inet_pton(AF_INET, address, &parsed) != 1) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    // Adding a known name replaces its address.
    table()[name] = parsed.s_addr;
    return 0;
}

int hostDelete(const char* name) {
    if (name == nullptr) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    return table().erase(name) == 1 ? 0 : -1;
}

int hostGetByName(const char* name) {
    if (name == nullptr) return ERROR;
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = table().find(name);
    return it == table().end() ? ERROR : static_cast<int>(it->second);
}

int connectWithTimeout(int socket, const sockaddr* address, socklen_t length, const timeval* timeout) {
    // The family and length are checked before the cast below reads a sockaddr_in.
    if (address == nullptr || address->sa_family != AF_INET || length < sizeof(sockaddr_in)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int flags = fcntl(socket, F_GETFL);
    // In non-blocking mode connect returns at once with EINPROGRESS, and the wait can then be
    // limited.
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int failure = 0;
    if (net::connectTo(socket, *reinterpret_cast<const sockaddr_in*>(address)) != 0) {
        failure = errno;
        if (failure == EINPROGRESS) {
            // Stands as the result unless the socket becomes ready in time.
            failure = ETIMEDOUT;
            if (net::waitForSocket(socket, POLLOUT, timeout_ticks(timeout)) == net::SocketReady::Ready) {
                socklen_t len = sizeof failure;
                // Ready means finished, not connected; SO_ERROR holds the outcome and is 0 on
                // success.
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &len) != 0) failure = errno;
            }
        }
    }
    // The caller's mode is put back on success and failure alike, and before errno is set, since
    // fcntl may change it.
    fcntl(socket, F_SETFL, flags);
    if (failure == 0) return 0;
    errno = failure;
    return -1;
}

namespace net {

void resetHostTable() {
    std::lock_guard<std::mutex> guard(g_lock);
    table() = {{"localhost", htonl(INADDR_LOOPBACK)}};
}

}  // namespace net
