// The UDP exchange. The task waits for the reply in the socket through the one socket wait, so its
// time-out runs on the kernel's clock.
#include "sntp/sntp_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include "kernel/clock.h"
#include "net/destination.h"
#include "net/socket_wait.h"
#include "sntp/sntp_packet.h"

namespace {

std::atomic<u16> g_port{kSntpDefaultPort};

// A dotted address, else the first IPv4 address of the host name; 0 when neither.
in_addr_t resolve(const char* server) {
    in_addr address{};
    if (inet_pton(AF_INET, server, &address) == 1) return address.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    {
        kernel::BlockingRegion lookup;
        if (getaddrinfo(server, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
    }
    const in_addr_t result = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return result;
}

// The socket and the time-out of one exchange, released on every path.
class Exchange {
public:
    Exchange() : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Exchange() {
        if (socket_ >= 0) close(socket_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    bool ready() const { return socket_ >= 0; }
    int socket() const { return socket_; }
    void arm(int ticks) {
        armed_at_ = tickGet();
        ticks_ = ticks;
    }

    // Waits for a datagram; false when the time-out came first.
    bool wait_readable() {
        const std::uint32_t passed = tickGet() - armed_at_;  // wraps with the tick count
        if (passed > static_cast<std::uint32_t>(ticks_)) return false;
        const int left = ticks_ - static_cast<int>(passed);
        return net::waitForSocket(socket_, POLLIN, left == 0 ? NO_WAIT : left) == net::SocketReady::Ready;
    }

private:
    int socket_;
    std::uint32_t armed_at_ = 0;
    int ticks_ = 0;
};

u64 fresh_stamp() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator() | 1u;  // never 0, which a reply could echo by accident
}

}  // namespace

void sntp_client_set_port(u16 port) { g_port.store(port); }
u16 sntp_client_port() { return g_port.load(); }

STATUS sntpcTimeGet(const char* server, int timeout_ticks, SntpTime* result) {
    if (server == nullptr || result == nullptr || timeout_ticks < 0) return ERROR;
    const in_addr_t address = resolve(server);
    if (address == 0) return ERROR;

    Exchange exchange;
    if (!exchange.ready()) return ERROR;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(g_port.load());
    peer.sin_addr.s_addr = address;
    if (net::connectTo(exchange.socket(), peer) != 0) return ERROR;

    const u64 stamp = fresh_stamp();
    const SntpPacket request = sntp_make_request(stamp);
    exchange.arm(timeout_ticks);
    if (send(exchange.socket(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return ERROR;

    u8 reply[128];
    while (exchange.wait_readable()) {
        const ssize_t n = recv(exchange.socket(), reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNREFUSED) return ERROR;  // nothing listens there
        // Anything else that is not the answer to this request is dropped and the wait goes on.
        if (n > 0 && sntp_parse_reply(reply, static_cast<std::size_t>(n), stamp, result)) return OK;
    }
    return ERROR;
}
