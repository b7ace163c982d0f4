// A directory server's replies to the login's LDAP client: a server on loopback answers the
// client's connection with the bytes and closes its side behind them; the client binds and, bound,
// reads the password's expiry through its four searches. Every exchange must end, never crash, and
// an expiry stays within its bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "login/ldap_client.h"

namespace {

// A loopback listener for the run; its port.
int listener(u16* port) {
    static int fd = -1;
    static u16 bound = 0;
    if (fd < 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the client's reports
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        bound = ntohs(a.sin_port);
    }
    *port = bound;
    return fd;
}

// Answers one connection with the bytes, then reads what the client sends until it closes.
void serve(int listening, const std::uint8_t* data, std::size_t size) {
    pollfd p{listening, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    const int c = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const timeval bound{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(c, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    char buffer[4096];
    while (::recv(c, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(c);
}

}  // namespace

// OpenLDAP 2.5 drops a search request it has sent when the reply to it cannot be decoded: the
// request is never freed, not even by the unbind (a client of the library alone, given the same
// bytes, leaks it as well). That one leak is the library's; every other is reported. The library
// has no frame pointers: only the slow unwinder sees the library's call in a leak's stack.
extern "C" const char* __lsan_default_suppressions() { return "leak:ldap_send_server_request\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    u16 port = 0;
    const int listening = listener(&port);
    std::thread server(serve, listening, data, size);
    directory::Options options;
    options.timeout_seconds = 5;
    directory::BindFailure why = directory::BindFailure::None;
    ldap* handle = directory::ldapBind("127.0.0.1:" + std::to_string(port), "user@test", "secret", 0, options, &why);
    if ((handle == nullptr) == (why == directory::BindFailure::None)) std::abort();
    if (handle != nullptr) {
        const i16 hours = directory::ldapCheckPasswordExpiry(handle, "user", 1.7e9);
        if (hours < -23976 || hours > 23976) std::abort();
        directory::unbind(handle);
    }
    server.join();
    return 0;
}
