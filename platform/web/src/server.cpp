// The kit's sockets: listeners, connections with their TLS sessions (memory BIOs, so every byte
// goes through send/recv here and no write raises SIGPIPE), reading whole requests, writing
// replies, and every deadline on the kernel clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <vector>

#include "kernel/kernel.h"
#include "kit_state.h"
#include "net/socket_wait.h"
#include "web/request_head.h"

struct WebConnection {
    enum class State { Handshake, Reading, Running, Writing, Lingering, Closed };
    int fd = -1;
    SSL* ssl = nullptr;  // with its two memory BIOs
    BIO* rbio = nullptr;
    BIO* wbio = nullptr;
    State state = State::Reading;
    u32 acceptedTick = 0;
    bool spoke = false;  // has sent a byte
    std::string in;
    std::string out;  // bytes for the socket
    std::unique_ptr<websRec> wp;
    bool closeAfterWrite = false;
    u32 deadline = 0;
    std::string peer;
    std::string local;
    int localPort = 0;
    short revents = 0;
};

namespace web {
namespace {

constexpr int kMaxConnections = 64;
constexpr int kHeadSeconds = 10;
constexpr int kStalledWriteSeconds = 30;
constexpr int kLingerSeconds = 2;
// While the table is full, a connection keeps its slot this long after it was accepted: silent, the
// time a client needs to send its first bytes (a TLS hello, a request head); talking, the time to
// finish a request head.
constexpr int kFirstBytesMs = 250;
constexpr int kTalkingMs = 1000;

struct Listener {
    int fd = -1;
    bool tls = false;
    short revents = 0;
};

struct Server {
    bool open = false;
    Listener plain;
    Listener secure;
    SSL_CTX* context = nullptr;
    std::list<std::unique_ptr<WebConnection>> connections;
    // The size of connections after the server task's last pass, for other tasks to read.
    std::atomic<int> held{0};
    std::unique_ptr<net::SocketWait> wait;
};

// Never destroyed: the connections still open when the process ends go with it, as its sockets do,
// instead of being dropped by an exit-time destructor that knows nothing of their TLS state.
Server& server() {
    static Server& s = *new Server;
    return s;
}

u32 ticksFromNow(int seconds) { return tickGet() + static_cast<u32>(seconds * sysClkRateGet()); }
u32 ticksOf(int ms) { return static_cast<u32>((static_cast<i64>(ms) * sysClkRateGet() + 999) / 1000); }
bool reached(u32 now, u32 tick) { return static_cast<i32>(now - tick) >= 0; }

void closeConnection(WebConnection& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);  // frees both BIOs
    c.ssl = nullptr;
    c.rbio = c.wbio = nullptr;  // a later drain finds nothing to move
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.state = WebConnection::State::Closed;
}

// Closes after a reply: the sending side first, then what the client still sends (the rest of a
// refused body) is read and dropped until it closes or the time is up. A close with unread input
// would send a reset, which can destroy the reply before the client has read it.
void linger(WebConnection& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    c.ssl = nullptr;
    c.rbio = c.wbio = nullptr;
    if (::shutdown(c.fd, SHUT_WR) != 0) {
        closeConnection(c);
        return;
    }
    c.in.clear();
    c.state = WebConnection::State::Lingering;
    c.deadline = ticksFromNow(kLingerSeconds);
}

void discardInput(WebConnection& c) {
    char buffer[16384];
    while (true) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        closeConnection(c);
        return;
    }
}

int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string addressText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

void newRequest(WebConnection& c) {
    c.wp = std::make_unique<websRec>();
    c.wp->conn = &c;
    c.wp->ipaddr = c.peer;
    c.wp->localAddr = c.local;
    c.wp->localPort = c.localPort;
    if (c.ssl != nullptr) c.wp->flags |= WEBS_SECURE;
    c.state = WebConnection::State::Reading;
    c.deadline = ticksFromNow(kHeadSeconds);
}

// Moves what TLS produced into the socket's queue.
void drainTls(WebConnection& c) {
    if (c.wbio == nullptr) return;
    char buffer[16384];
    int n = 0;
    while ((n = BIO_read(c.wbio, buffer, sizeof buffer)) > 0) c.out.append(buffer, static_cast<std::size_t>(n));
}

void queueOutput(WebConnection& c, const std::string& bytes) {
    if (c.ssl == nullptr) {
        c.out += bytes;
        return;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = SSL_write(c.ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) {
            closeConnection(c);
            return;
        }
        sent += static_cast<std::size_t>(n);
        drainTls(c);
    }
    drainTls(c);
}

void startWriting(WebConnection& c) {
    webs_t wp = c.wp.get();
    if ((wp->flags & WEBS_KEEP_ALIVE) == 0) c.closeAfterWrite = true;
    queueOutput(c, wp->reply);
    if (c.state == WebConnection::State::Closed) return;
    c.state = WebConnection::State::Writing;
    c.deadline = ticksFromNow(kStalledWriteSeconds);
}

void reply(WebConnection& c, int code) {
    websError(c.wp.get(), code, websErrorMsg(code));  // finishes the request: Writing
}

// Parses and runs whatever whole request the input holds.
void runRequests(WebConnection& c) {
    while (c.state == WebConnection::State::Reading) {
        webs_t wp = c.wp.get();
        std::size_t headLength = 0;
        const Head head = findHead(c.in, &headLength);
        if (head == Head::Incomplete) return;
        if (head == Head::TooLarge) return reply(c, 400);
        if (wp->method.empty()) {
            if (!parseRequestHead(std::string_view(c.in).substr(0, headLength), *wp)) return reply(c, 400);
            if (headFramingAmbiguous(wp->headers)) return reply(c, 400);
            if (settings().headerParser != nullptr) settings().headerParser(wp);
            if (headHasTransferEncoding(wp->headers)) return reply(c, 501);
            if (wp->clen < 0) return reply(c, 400);
            if (wp->clen > kBodyLimit) return reply(c, 413);
        }
        if (c.in.size() < headLength + static_cast<std::size_t>(wp->clen)) return;
        wp->body = c.in.substr(headLength, static_cast<std::size_t>(wp->clen));
        c.in.erase(0, headLength + static_cast<std::size_t>(wp->clen));
        c.state = WebConnection::State::Running;
        websUrlHandlerRequest(wp);
    }
}

void readFrom(WebConnection& c) {
    if (c.state == WebConnection::State::Lingering) return discardInput(c);
    char buffer[16384];
    while (c.state != WebConnection::State::Closed) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closeConnection(c);
            return;
        }
        if (n < 0) break;
        c.spoke = true;
        if (c.ssl == nullptr) {
            c.in.append(buffer, static_cast<std::size_t>(n));
        } else {
            BIO_write(c.rbio, buffer, static_cast<int>(n));
        }
        // A client that keeps sending while its request is not taken is not read further.
        if (c.in.size() > kHeadLimit + static_cast<std::size_t>(kBodyLimit)) break;
    }
    if (c.ssl != nullptr && c.state != WebConnection::State::Closed) {
        if (c.state == WebConnection::State::Handshake) {
            const int r = SSL_accept(c.ssl);
            drainTls(c);
            if (r == 1) {
                newRequest(c);
            } else if (SSL_get_error(c.ssl, r) != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                // The alert (if any) goes out before the close.
                c.closeAfterWrite = true;
                c.state = WebConnection::State::Writing;
                c.deadline = ticksFromNow(kHeadSeconds);
                if (c.out.empty()) closeConnection(c);
                return;
            }
        }
        int n = 0;
        while (c.state != WebConnection::State::Handshake && (n = SSL_read(c.ssl, buffer, sizeof buffer)) > 0) {
            c.in.append(buffer, static_cast<std::size_t>(n));
        }
        if (n <= 0 && c.state != WebConnection::State::Handshake) {
            const int error = SSL_get_error(c.ssl, n);
            if (error != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                if (c.in.empty() || c.state != WebConnection::State::Reading) closeConnection(c);
            }
        }
        drainTls(c);
    }
    if (c.state == WebConnection::State::Reading) runRequests(c);
}

void writeTo(WebConnection& c) {
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            closeConnection(c);
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
        c.deadline = ticksFromNow(kStalledWriteSeconds);
    }
    if (c.state != WebConnection::State::Writing) return;
    if (c.closeAfterWrite) {
        linger(c);
        return;
    }
    newRequest(c);
    runRequests(c);
}

// Whether the client has sent anything, read or still waiting in the socket.
bool spoke(WebConnection& c) {
    char first = 0;
    if (!c.spoke && ::recv(c.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0) c.spoke = true;
    return c.spoke;
}

// Which connection gives up its slot to a new one while the table is full. Each is given the time a
// client needs to send its first bytes (silent) or to finish its request head (talking); past it,
// the oldest silent one goes first, then the oldest half request or answered connection still
// draining (closed early, its unread input would reset the reply). Only when all are within their
// time does the newest give way, silent before talking: those that came first keep the time they
// were given. A flood of idle or slow connections so churns among itself, and a client that has
// just connected or is talking (a TLS handshake in flight, a head arriving) keeps its slot.
WebConnection* victim(u32 now) {
    // The list is in acceptance order: the first of a kind is its oldest, the last its newest.
    WebConnection* overdue = nullptr;
    WebConnection* starting = nullptr;
    WebConnection* talking = nullptr;
    for (auto& c : server().connections) {
        if (c->state == WebConnection::State::Lingering) {
            if (overdue == nullptr) overdue = c.get();
            continue;
        }
        if (c->state != WebConnection::State::Handshake && c->state != WebConnection::State::Reading) continue;
        const bool silent = !spoke(*c);
        const bool young = !reached(now, c->acceptedTick + ticksOf(silent ? kFirstBytesMs : kTalkingMs));
        if (!young && silent) return c.get();
        if (!young) {
            if (overdue == nullptr) overdue = c.get();
        } else {
            (silent ? starting : talking) = c.get();
        }
    }
    if (overdue != nullptr) return overdue;
    return starting != nullptr ? starting : talking;
}

// Drops the closed connections; whether the table is still full.
bool full() {
    Server& s = server();
    s.connections.remove_if([](const auto& c) { return c->state == WebConnection::State::Closed; });
    return static_cast<int>(s.connections.size()) >= kMaxConnections;
}

void acceptFrom(Listener& l) {
    Server& s = server();
    while (true) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (full()) {
            WebConnection* old = victim(tickGet());
            if (old == nullptr) {
                ::close(fd);
                continue;
            }
            closeConnection(*old);
        }
        auto c = std::make_unique<WebConnection>();
        c->fd = fd;
        c->acceptedTick = tickGet();
        c->peer = addressText(peer);
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
            c->local = addressText(local);
            c->localPort = ntohs(local.sin_port);
        }
        if (l.tls) {
            c->ssl = SSL_new(s.context);
            c->rbio = BIO_new(BIO_s_mem());
            c->wbio = BIO_new(BIO_s_mem());
            if (c->ssl == nullptr || c->rbio == nullptr || c->wbio == nullptr) {
                if (c->ssl == nullptr) {
                    BIO_free(c->rbio);
                    BIO_free(c->wbio);
                } else {
                    SSL_set_bio(c->ssl, c->rbio, c->wbio);
                }
                closeConnection(*c);
                continue;
            }
            SSL_set_bio(c->ssl, c->rbio, c->wbio);
            SSL_set_accept_state(c->ssl);
            c->state = WebConnection::State::Handshake;
            c->deadline = ticksFromNow(kHeadSeconds);
        } else {
            newRequest(*c);
        }
        s.connections.push_back(std::move(c));
    }
}

void closeListener(Listener& l) {
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
}

}  // namespace

void requestFinished(webs_t wp) {
    WebConnection* c = wp->conn;
    if (c == nullptr || wp->requeued) return;
    if (wp->held) {
        c->state = WebConnection::State::Running;
        return;  // the hold's end starts the write
    }
    startWriting(*c);
}

}  // namespace web

using web::server;

int socketOpen() {
    web::Server& s = server();
    if (!s.wait) s.wait = std::make_unique<net::SocketWait>();
    s.open = true;
    return 0;
}

int websOpenServer(int port, int /*retries*/) {
    socketOpen();
    web::Server& s = server();
    web::closeListener(s.plain);
    s.plain.fd = web::listenOn(port);
    return s.plain.fd >= 0 ? 0 : -1;
}

int websSSLListen(int port, SSL_CTX* context) {
    socketOpen();
    web::Server& s = server();
    if (context == nullptr) return -1;
    const int fd = web::listenOn(port);
    if (fd < 0) return -1;
    websSSLClose();
    SSL_CTX_up_ref(context);
    s.context = context;
    s.secure.fd = fd;
    s.secure.tls = true;
    return 0;
}

void websSSLClose() {
    web::Server& s = server();
    for (auto& c : s.connections) {
        if (c->ssl != nullptr) web::closeConnection(*c);
    }
    web::closeListener(s.secure);
    if (s.context != nullptr) SSL_CTX_free(s.context);
    s.context = nullptr;
}

SSL_CTX* websSSLContext() { return server().context; }

void websCloseServer() {
    web::Server& s = server();
    websSSLClose();
    for (auto& c : s.connections) web::closeConnection(*c);
    s.connections.clear();
    s.held.store(0);
    web::closeListener(s.plain);
    web::settings().handlers.clear();
    web::settings().published.clear();
}

void socketClose() {
    websCloseServer();
    server().open = false;
    server().wait.reset();  // its timer belongs to the kernel clock of this run
}

bool socketReady() {
    for (const auto& c : server().connections) {
        if (!c->out.empty() && c->state == WebConnection::State::Writing) return true;
    }
    return false;
}

int socketSelect(int timeoutTicks) {
    web::Server& s = server();
    if (!s.wait) socketOpen();
    std::vector<pollfd> fds;
    if (s.plain.fd >= 0) fds.push_back({s.plain.fd, POLLIN, 0});
    if (s.secure.fd >= 0) fds.push_back({s.secure.fd, POLLIN, 0});
    const u32 now = tickGet();
    int wait = timeoutTicks;
    for (const auto& c : s.connections) {
        if (c->state == WebConnection::State::Closed) continue;
        short events = 0;
        if (c->state == WebConnection::State::Handshake || c->state == WebConnection::State::Reading ||
            c->state == WebConnection::State::Lingering)
            events |= POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
        const bool running = c->state == WebConnection::State::Running;
        const u32 due = running ? c->wp->resumeTick : c->deadline;
        const int left = web::reached(now, due) ? 0 : static_cast<int>(due - now);
        if (wait == WAIT_FOREVER || left < wait) wait = left;
    }
    const net::SocketReady r = s.wait->waitAny(fds.data(), fds.size(), wait == 0 ? NO_WAIT : wait);
    std::size_t i = 0;
    int ready = 0;
    auto take = [&](short& revents) {
        revents = r == net::SocketReady::Ready ? fds[i].revents : 0;
        if (revents != 0) ++ready;
        ++i;
    };
    if (s.plain.fd >= 0) take(s.plain.revents);
    if (s.secure.fd >= 0) take(s.secure.revents);
    for (auto& c : s.connections) {
        if (c->state != WebConnection::State::Closed) take(c->revents);
    }
    return ready;
}

void socketProcess() {
    web::Server& s = server();
    if (s.plain.revents != 0) web::acceptFrom(s.plain);
    if (s.secure.revents != 0) web::acceptFrom(s.secure);
    s.plain.revents = s.secure.revents = 0;
    const u32 now = tickGet();
    // Connections accepted just now are at the end and have no events yet.
    for (auto& cp : s.connections) {
        WebConnection& c = *cp;
        const short revents = c.revents;
        c.revents = 0;
        if (c.state == WebConnection::State::Closed) continue;
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) web::readFrom(c);
        if (c.state != WebConnection::State::Closed && (revents & POLLOUT) != 0) web::writeTo(c);
        if (c.state == WebConnection::State::Closed) continue;
        if (c.state == WebConnection::State::Running) {
            webs_t wp = c.wp.get();
            if (!web::reached(now, wp->resumeTick)) continue;
            if (wp->requeued) {
                wp->reply.clear();
                wp->done = false;
                wp->flags &= ~WEBS_HEADER_DONE;
                websUrlHandlerRequest(wp);
            } else if (wp->held) {
                wp->held = false;
                web::startWriting(c);
            }
        } else if (web::reached(now, c.deadline)) {
            web::closeConnection(c);
        }
        if (c.state == WebConnection::State::Writing && !c.out.empty()) web::writeTo(c);
    }
    s.connections.remove_if([](const auto& c) { return c->state == WebConnection::State::Closed; });
    s.held.store(static_cast<int>(s.connections.size()));
}

void socketWake() {
    web::Server& s = server();
    if (s.wait) s.wait->wake();
}

int socketConnectionCount() { return server().held.load(); }

int websListenPort(bool secure) {
    const int fd = secure ? server().secure.fd : server().plain.fd;
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}
