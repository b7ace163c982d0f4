// UhhSktServer and UhhStreamConn: the history request protocol over TCP on the loopback address.
// Every socket wait goes through the kernel's socket wait, bounded to a second, so that a task
// being deleted (the instrument stopping) ends even while a client stays connected.
#include "history/uhh_skt_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/be.h"
#include "kernel/delete_safe.h"
#include "net/socket_wait.h"
#include "uhh_socket_inbox.h"

namespace history {
namespace {

constexpr int kBacklog = 10;
constexpr std::size_t kRequestInbox = 4096;    // requests read ahead: a client sends a few together
constexpr std::size_t kOutboxFlush = 0x10000;  // replies held back at most before they are written
constexpr const char* kLoopbackPeer = "127.0.0.1";

std::atomic<u16> g_port{kUhhServerPort};
std::atomic<u16> g_bound{0};

void setInt(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

}  // namespace

void uhhSetServerPort(u16 port) { g_port.store(port); }
u16 uhhServerPort() { return g_port.load(); }
u16 uhhBoundPort() { return g_bound.load(); }

// ---- One connection -----------------------------------------------------------------------------

UhhStreamConn::UhhStreamConn(int inSocket, int outSocket)
    : in_(inSocket),
      out_(outSocket),
      lastReply_(tickGet()),
      request_(UHH_REQ_HEADER),
      response_(UHH_RES_HEADER),
      inbox_(std::make_unique<UhhSocketInbox>(kRequestInbox)),
      wait_(std::make_unique<net::SocketWait>()) {
    failed_ = !wait_->usable();
}

UhhStreamConn::~UhhStreamConn() = default;

void UhhStreamConn::wake() { wait_->wake(); }

// True once the socket is ready; false when woken or the wait cannot be made. A wait that ran out
// makes one kernel call, where a deletion of the task takes effect. A client that has sent no
// whole request for a minute is closed: a silent one does not hold its slot for ever.
bool UhhStreamConn::wait(int socket, short events) {
    const u32 idleBound = static_cast<u32>(kIdleSeconds * sysClkRateGet());
    for (;;) {
        const net::SocketReady r = wait_->wait(socket, events, sysClkRateGet());
        if (r == net::SocketReady::Ready) return true;
        if (r != net::SocketReady::TimedOut || stopRequested()) return false;
        if (events == POLLIN && idleTicks() >= idleBound) {
            std::printf("UHH connection (FD=%d) closed: no request for %d s\n", in_, kIdleSeconds);
            return false;
        }
        taskDelay(0);
    }
}

bool UhhStreamConn::readExact(u8* to, std::size_t n) {
    return inbox_->read(in_, to, n, [this] { return wait(in_, POLLIN); });
}

// The next request is here whole: the reply before it can wait to leave with its own. A malformed
// one ends the connection, so the replies before it leave first.
bool UhhStreamConn::requestWaiting() const {
    const std::size_t ahead = inbox_->aheadCount();
    if (ahead < UHH_REQ_HEADER) return false;
    const u32 length = uhhLoadU24(inbox_->ahead() + UHH_REQ_LENGTH);
    return length <= kUhhMaxRequestPayload && ahead - UHH_REQ_HEADER >= length;
}

// The reply just made joins those held: all leave now, or with the next request's reply when that
// request is here whole.
bool UhhStreamConn::reply(std::size_t n) {
    held_ += n;
    if (requestWaiting() && held_ < kOutboxFlush) return true;
    const bool ok = writeAll(response_.data(), held_);
    held_ = 0;
    // A large reply is not kept for the rest of the conversation.
    if (response_.size() > kOutboxFlush) {
        response_.resize(UHH_RES_HEADER);
        response_.shrink_to_fit();
    }
    return ok;
}

bool UhhStreamConn::writeAll(const u8* from, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t r = send(out_, from + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<std::size_t>(r);
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !wait(out_, POLLOUT)) {
            return false;
        }
    }
    inbox_->sent();  // a client mostly reads this before it asks again
    return true;
}

void UhhStreamConn::runTask() {
    if (!failed_) serve();
    ended_.give();
}

void UhhStreamConn::serve() {
    while (!stopRequested() && readExact(request_.data(), UHH_REQ_HEADER)) {
        store_be<u32>(request_.data() + UHH_REQ_OWNER, static_cast<u32>(in_));
        request_[UHH_REQ_COM] = UHH_COM_SOCKET;
        const u32 length = uhhLoadU24(request_.data() + UHH_REQ_LENGTH);
        if (length > kUhhMaxRequestPayload) break;  // malformed: no command takes that much
        if (request_.size() < UHH_REQ_HEADER + length) request_.resize(UHH_REQ_HEADER + length);
        if (length > 0 && !readExact(request_.data() + UHH_REQ_HEADER, length)) break;
        // The reply is made after those held, where it is sent from.
        if (response_.size() < held_ + UHH_RES_HEADER) response_.resize(held_ + UHH_RES_HEADER);
        uhhMsg(request_.data(), response_.data() + held_, static_cast<u32>(response_.size() - held_));
        if (response_[held_ + UHH_RES_STATUS] == static_cast<u8>(UhhStatus::Larger)) {
            const u32 whole = uhhLoadU24(response_.data() + held_ + UHH_RES_RESULT);
            const u8 command = request_[UHH_REQ_CMD];
            response_.resize(held_ + whole);
            request_[UHH_REQ_CMD] = kUhhRepeat;
            uhhMsg(request_.data(), response_.data() + held_, whole);
            request_[UHH_REQ_CMD] = command;
        }
        if (!reply(UHH_RES_HEADER + uhhLoadU24(response_.data() + held_ + UHH_RES_LENGTH))) break;
        lastReply_.store(tickGet());
    }
    u8 req[UHH_REQ_HEADER] = {};
    u8 res[UHH_RES_HEADER];
    req[UHH_REQ_COM] = UHH_COM_SOCKET;
    store_be<u32>(req + UHH_REQ_OWNER, static_cast<u32>(in_));
    req[UHH_REQ_TARGET] = UHH_TARGET_MANAGER;
    req[UHH_REQ_CMD] = 19;
    store_be<u32>(req + UHH_REQ_PARAM, static_cast<u32>(in_));
    uhhMsg(req, res, sizeof res);
    // The peer sees the end now; the socket is closed when its slot is released.
    shutdown(in_, SHUT_RDWR);
}

// ---- The listening task -------------------------------------------------------------------------

UhhSktServer::UhhSktServer(u8 connPriority, u16 connStack)
    : connPriority_(connPriority), connStack_(connStack), wait_(std::make_unique<net::SocketWait>()) {}

void UhhSktServer::wake() { wait_->wake(); }

UhhSktServer::~UhhSktServer() {
    DeleteSafeSection safe;
    killConnections();
    const int s = listen_.exchange(-1);
    if (s >= 0) {
        close(s);
        g_bound.store(0);
    }
}

void UhhSktServer::runTask() {
    serve();
    ended_.give();
}

void UhhSktServer::serve() {
    const int s = wait_->usable() ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    if (s < 0) return;
    setInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port.load());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::printf("UHH history server cannot bind port %u: %s\n", static_cast<unsigned>(g_port.load()),
                    std::strerror(errno));
        close(s);
        return;
    }
    listen_.store(s);
    g_bound.store(ntohs(a.sin_port));
    if (listen(s, kBacklog) != 0) {
        close(listen_.exchange(-1));
        return;
    }
    std::printf("UHH history server listening on 127.0.0.1 port %u\n", static_cast<unsigned>(g_bound.load()));
    while (!stopRequested()) {
        std::printf("UHH Waiting for next socket connection ...\n");
        int c = -1;
        sockaddr_in peer{};
        while (c < 0 && !stopRequested()) {
            const net::SocketReady r = wait_->wait(s, POLLIN, sysClkRateGet());
            if (r == net::SocketReady::Ready) {
                len = sizeof peer;
                c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            } else {
                taskDelay(0);  // where a deletion of the task takes effect
            }
        }
        if (c < 0) break;
        std::printf("... UHH connected  (FD=%d)\n", c);
        setInt(c, SOL_SOCKET, SO_KEEPALIVE, 1);
        // Replies to requests a client sent together go out at once, not each after an acknowledgement.
        setInt(c, IPPROTO_TCP, TCP_NODELAY, 1);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        newConnection(c, text);
    }
}

void UhhSktServer::newConnection(int socket, const char* peer) {
    int others = 0;
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i].inUse && slots_[i].task->completed() != 0) deactivateConnection(i);
        if (slots_[i].inUse && slots_[i].peer != kLoopbackPeer) ++others;
    }
    const bool loopback = std::strcmp(peer, kLoopbackPeer) == 0;
    const bool allowed = loopback || others < kOtherPeers;
    if (allowed && std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.inUse; })) {
        if (const int i = idlest(); i >= 0) {
            std::printf("UHH connection (FD=%d) idle %u s gives its slot to FD=%d\n", slots_[i].socket,
                        slots_[i].conn->idleTicks() / static_cast<u32>(sysClkRateGet()), socket);
            endConnection(i);
        }
    }
    for (int i = 0; allowed && i < kSlots; ++i) {
        UHH_SKTCONNECTION& slot = slots_[i];
        if (slot.inUse) continue;
        char name[] = "UHH?";
        name[3] = static_cast<char>('0' + i);
        slot.conn = std::make_unique<UhhStreamConn>(socket, socket);
        slot.task = std::make_unique<OSTask>(name, connPriority_, 0, connStack_, slot.conn.get());
        slot.socket = socket;
        slot.peer = peer;
        slot.inUse = true;
        slot.task->start();
        if (slot.task->get_taskid() == ERROR) {
            deactivateConnection(i);
            return;
        }
        return;
    }
    close(socket);
}

void UhhSktServer::deactivateConnection(int i) {
    UHH_SKTCONNECTION& slot = slots_[i];
    slot.task.reset();  // a task still running is deleted; its socket wait ends with it
    slot.conn.reset();
    if (slot.socket >= 0) close(slot.socket);
    slot.socket = -1;
    slot.peer = kLoopbackPeer;
    slot.inUse = false;
}

int UhhSktServer::idlest() const {
    const u32 least = static_cast<u32>(kYieldSeconds * sysClkRateGet());
    int found = -1;
    u32 longest = 0;
    for (int i = 0; i < kSlots; ++i) {
        const UHH_SKTCONNECTION& slot = slots_[i];
        if (!slot.inUse) continue;
        const u32 idle = slot.conn->idleTicks();
        if (idle >= least && (found < 0 || idle > longest)) {
            found = i;
            longest = idle;
        }
    }
    return found;
}

void UhhSktServer::endConnection(int slot) {
    shutdown(slots_[slot].socket, SHUT_RDWR);
    slots_[slot].conn->stop();
    slots_[slot].conn->wake();
    slots_[slot].conn->waitEnded();
    // Its task marks itself finished just after the body ends (running, not waiting): once it has,
    // deleting it waits for nothing, where a delete before would wait on the system clock. Bounded:
    // at a stop the wait above may end without the body having ended.
    for (int i = 0; i < kFinishYields && slots_[slot].task->completed() == 0; ++i) taskDelay(0);
    deactivateConnection(slot);
}

void UhhSktServer::killConnections() {
    for (int i = 0; i < kSlots; ++i) {
        if (slots_[i].inUse) endConnection(i);
    }
}

}  // namespace history
