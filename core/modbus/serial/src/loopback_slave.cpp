/*
 * Carries Modbus/TCP requests to the instrument's own server over one non-blocking socket, one
 * transaction at a time. The descriptor is held in an atomic, -1 when closed, so that another task
 * can interrupt the task that is using it. Failures in connecting, sending or reading end in
 * close(), and the caller then has to open the link again before the next transaction.
 */
#include "mbserial/loopback_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "access/own_bridges.h"
#include "base/be.h"
#include "net/destination.h"
#include "slave/request.h"

TcpLoopbackSlave::TcpLoopbackSlave(std::function<u16()> port, int readTimeoutTicks)
    : port_(std::move(port)), readTimeoutTicks_(readTimeoutTicks) {}

TcpLoopbackSlave::~TcpLoopbackSlave() { close(); }

bool TcpLoopbackSlave::open() {
    close();
    // Asked at each open, so a changed port is picked up; a missing function counts as port 0.
    const u16 port = port_ ? port_() : 0;
    if (port == 0) return false;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    // The slave knows the bridge for the instrument's own by its socket, registered before it connects.
    own_bridges::add(s);
    const int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stored before connecting, so that wake() can reach a connect still under way.
    socket_.store(s);
    if (net::connectTo(s, a) == 0) return true;
    // A failed connect makes the socket writable too, so only SO_ERROR tells success from failure.
    int error = 0;
    socklen_t size = sizeof error;
    // A loopback connect is mostly complete on return: only a slow one takes the timed wait.
    if (errno == EINPROGRESS &&
        (wait_.wait(s, POLLOUT, NO_WAIT) == net::SocketReady::Ready ||
         wait_.wait(s, POLLOUT, readTimeoutTicks_) == net::SocketReady::Ready) &&
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
        return true;
    close();
    return false;
}

void TcpLoopbackSlave::close() {
    // The exchange hands the descriptor to one caller only, so a repeated close does nothing.
    const int s = socket_.exchange(-1);
    if (s < 0) return;
    // Unregistered while the number is still ours; once closed, the system may give it to another
    // socket.
    own_bridges::remove(s);
    ::close(s);
}

bool TcpLoopbackSlave::connected() {
    const int s = socket_.load();
    if (s < 0) return false;
    u8 peek = 0;
    // Peeking consumes nothing. Only "would block" means a quiet, open link; 0 is the server's
    // close.
    const ssize_t got = ::recv(s, &peek, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close();  // closed by the server, failed, or holding bytes nobody asked for
    return false;
}

void TcpLoopbackSlave::wake() {
    const int s = socket_.load();
    // Shut down but not closed: the transaction under way sees its send or read fail and closes
    // the socket itself.
    if (s >= 0) ::shutdown(s, SHUT_RDWR);
    wait_.wake();
}

bool TcpLoopbackSlave::sendAll(const u8* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t put = ::send(socket_.load(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            bytes += put;
            length -= static_cast<std::size_t>(put);
        } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The timeout covers each wait, not the whole transfer, so progress starts it afresh.
            if (wait_.wait(socket_.load(), POLLOUT, readTimeoutTicks_) != net::SocketReady::Ready) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool TcpLoopbackSlave::readExactly(u8* into, std::size_t length) {
    while (length > 0) {
        // A result of 0 means the server closed in mid-reply, and fails the read.
        const ssize_t got = ::recv(socket_.load(), into, length, MSG_DONTWAIT);
        if (got > 0) {
            into += got;
            length -= static_cast<std::size_t>(got);
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (wait_.wait(socket_.load(), POLLIN, readTimeoutTicks_) != net::SocketReady::Ready) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::size_t TcpLoopbackSlave::transact(const u8* request, std::size_t length, u8* reply) {
    if (socket_.load() < 0 || !sendAll(request, length) || !readExactly(reply, MB_HEADER)) {
        close();
        return 0;
    }
    // The reply's own length keeps the stream aligned on reply boundaries.
    const u16 rest = load_be<u16>(reply + 4);
    // Checked before reading on, so the reply cannot overrun its buffer. With a length field of 5,
    // five more bytes are read and MB_HEADER + 5 is returned. After a bad length the link is
    // closed, as the next reply's start is unknown.
    if (rest < MB_LENGTH_MIN || MB_HEADER + rest > MB_REPLY_ROOM || !readExactly(reply + MB_HEADER, rest)) {
        close();
        return 0;
    }
    return MB_HEADER + rest;
}
