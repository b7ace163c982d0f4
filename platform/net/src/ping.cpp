/*
 * Tells whether a host answers, within about a second per method. An ICMP echo is tried first;
 * only when no ICMP socket can be had, or ICMP is switched off, does a TCP connect to the given
 * port take its place. Both methods yield an Outcome, which ping() turns into OK or ERROR with the
 * matching errno.
 */
#include "net/ping.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/be.h"
#include "net/destination.h"
#include "net/socket_wait.h"
#include "tcp_connect.h"

namespace {

std::atomic<bool> g_icmpAllowed{true};
std::atomic<std::uint16_t> g_sequence{0};

constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;
constexpr std::size_t kEchoBytes = 16;  // the 8-byte header and 8 bytes of data
constexpr std::size_t kReplyMax = 1500;

// Unavailable means the method itself could not be used, and is the one outcome after which ping()
// moves from ICMP to TCP.
enum class Outcome { Answered, TimedOut, Unavailable, Failed };

// Adds big-endian 16-bit words, an odd last byte counting as the high half, folds the carries back
// and inverts. A request with id 0x1234, sequence 1 and tick 0 sums to 0x0800 + 0x1234 + 0x0001 =
// 0x1A35, which gives 0xE5CA.
std::uint16_t inetChecksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += load_be<std::uint16_t>(p + i);
    if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

struct IcmpSocket {
    int fd = -1;
    bool raw = false;  // a raw socket hands over the IP header and every ICMP message of the host
    ~IcmpSocket() {
        if (fd >= 0) close(fd);
    }
};

// The datagram kind comes first, as it can work without the privilege a raw socket needs; the
// host's settings decide whether it is allowed.
bool openIcmp(IcmpSocket* s) {
    s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (s->fd >= 0) return true;
    s->fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    s->raw = true;
    return s->fd >= 0;
}

// Whether a datagram is the echo reply from `to` with our identifier (raw sockets only; a datagram
// socket's kernel matches that) and sequence.
bool isOurReply(const std::uint8_t* p, std::size_t n, const IcmpSocket& s, const sockaddr_in& from,
                const sockaddr_in& to, std::uint16_t id, std::uint16_t sequence) {
    if (from.sin_addr.s_addr != to.sin_addr.s_addr) return false;
    if (s.raw) {
        if (n < 20) return false;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Options make the
        // header longer, so the ICMP part has no fixed offset.
        const std::size_t header = static_cast<std::size_t>(p[0] & 0x0F) * 4;
        if (header < 20 || n < header) return false;
        p += header;
        n -= header;
    }
    // The identifier is not compared on a datagram socket, where the kernel puts in its own and
    // our id would not match.
    return n >= 8 && p[0] == kEchoReply && (!s.raw || load_be<std::uint16_t>(p + 4) == id) &&
           load_be<std::uint16_t>(p + 6) == sequence;
}

// Sends one request and reads until its reply arrives or the time is up. *error is set only with
// Outcome::Failed.
Outcome icmpEcho(const sockaddr_in& to, int* error) {
    IcmpSocket s;
    if (!openIcmp(&s)) return Outcome::Unavailable;
    const auto id = static_cast<std::uint16_t>(getpid());
    // Each call takes a new number, so a late reply to an earlier ping is not taken for this
    // one's.
    const std::uint16_t sequence = g_sequence.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t request[kEchoBytes] = {kEchoRequest, 0};
    store_be<std::uint16_t>(request + 4, id);
    store_be<std::uint16_t>(request + 6, sequence);
    store_be<std::uint32_t>(request + 8, tickGet());
    // Comes last, because the sum covers all other fields and needs its own field still zero.
    store_be<std::uint16_t>(request + 2, inetChecksum(request, sizeof request));
    if (net::sendTo(s.fd, request, sizeof request, 0, to) != static_cast<ssize_t>(sizeof request)) {
        *error = errno;
        return Outcome::Failed;
    }
    const std::uint32_t start = tickGet();
    // One second in ticks. Each wait gets only the rest of it, so a stream of foreign packets
    // cannot prolong the ping.
    const auto budget = static_cast<std::uint32_t>(sysClkRateGet());
    for (;;) {
        const std::uint32_t spent = tickGet() - start;
        if (spent >= budget) return Outcome::TimedOut;
        const net::SocketReady r = net::waitForSocket(s.fd, POLLIN, static_cast<int>(budget - spent));
        if (r == net::SocketReady::TimedOut) return Outcome::TimedOut;
        if (r != net::SocketReady::Ready) {
            *error = EINTR;
            return Outcome::Failed;
        }
        std::uint8_t reply[kReplyMax];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n;
        // Reads all that is queued before waiting again, since a raw socket also brings other ICMP
        // traffic.
        while ((n = recvfrom(s.fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen)) >= 0) {
            if (isOurReply(reply, static_cast<std::size_t>(n), s, from, to, id, sequence)) return Outcome::Answered;
            fromLen = sizeof from;
        }
        // An empty queue is the normal end of the inner loop; other errors end the ping.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = errno;
            return Outcome::Failed;
        }
    }
}

// Any sign of life counts, so a refused connection is an answer too. A lack of descriptors or
// memory says nothing about the host and becomes Unavailable.
Outcome tcpProbe(const sockaddr_in& to, int* error) {
    const int s = net::tcpConnect(to, sysClkRateGet(), error);
    if (s >= 0) {
        close(s);
        return Outcome::Answered;
    }
    switch (*error) {
        case ECONNREFUSED: return Outcome::Answered;  // the host itself said no: it is there
        case ETIMEDOUT: return Outcome::TimedOut;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return Outcome::Unavailable;
        default: return Outcome::Failed;
    }
}

}  // namespace

// The port must be within 1 to 65535 even when ICMP, which has no ports, ends up doing the work.
STATUS ping(const char* host, int port) {
    sockaddr_in to{};
    if (port < 1 || port > 65535 || !net::parseHostPort(host, port, &to)) {
        errnoSet(EINVAL);
        return ERROR;
    }
    int error = 0;
    Outcome result = Outcome::Unavailable;
    if (g_icmpAllowed.load(std::memory_order_relaxed)) result = icmpEcho(to, &error);
    // An ICMP time-out is final and is not tried again by TCP.
    if (result == Outcome::Unavailable) result = tcpProbe(to, &error);
    switch (result) {
        case Outcome::Answered: return OK;
        case Outcome::TimedOut: errnoSet(S_pingLib_TIMEOUT); break;
        case Outcome::Unavailable: errnoSet(S_pingLib_NOT_INITIALIZED); break;
        case Outcome::Failed: errnoSet(error); break;
    }
    return ERROR;
}

namespace net {

// Applies to later calls of ping(); one already past its check goes on with ICMP.
void pingAllowIcmp(bool allow) { g_icmpAllowed.store(allow, std::memory_order_relaxed); }

}  // namespace net
