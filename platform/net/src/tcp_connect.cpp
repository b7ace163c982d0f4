/*
 * Turns a numeric IPv4 text into a socket address and opens TCP connections under a time limit.
 * The connect starts on a non-blocking socket, so the waiting is done by waitForSocket against the
 * caller's tick limit. A socket that fails to connect is closed here; a connected one passes to
 * the caller, still non-blocking.
 */
#include "tcp_connect.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "net/destination.h"
#include "net/socket_wait.h"

namespace net {

bool parseHostPort(const char* host, int defaultPort, sockaddr_in* out) {
    if (host == nullptr) return false;
    std::string text(host);
    int port = defaultPort;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
        if (end == text.c_str() + colon + 1 || *end != '\0' || p < 1 || p > 65535) return false;
        port = static_cast<int>(p);
        text.resize(colon);
    }
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<u_short>(port));
    return inet_pton(AF_INET, text.c_str(), &out->sin_addr) == 1;
}

int tcpConnect(const sockaddr_in& to, int timeoutTicks, int* error) {
    int failure = 0;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        failure = errno;
    } else if (connectTo(s, to) == 0) {
        return s;
    } else {
        failure = errno;
        if (failure == EINPROGRESS) {
            failure = ETIMEDOUT;
            if (waitForSocket(s, POLLOUT, timeoutTicks) == SocketReady::Ready) {
                // Readiness only says the connect has ended; SO_ERROR tells how, replacing the
                // ETIMEDOUT set before the wait.
                socklen_t len = sizeof failure;
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, &failure, &len) != 0) failure = errno;
                if (failure == 0) return s;
            }
        }
        close(s);
    }
    if (error != nullptr) *error = failure;
    return -1;
}

}  // namespace net
