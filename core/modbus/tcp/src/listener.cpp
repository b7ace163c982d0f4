/*
 * Opens the server socket and feeds accepted connections to the connection manager, all in one
 * task. runTask retries openSocket with growing pauses, then waits for connections, tunes each and
 * passes it to the manager, or to the held newcomers when the manager has no room. requestStop
 * ends the wait from another task; the socket is closed only by the destructor.
 */
#include "mbtcp/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kBacklog = 11;
constexpr int kBufferBytes = 1024;
constexpr int kKeepIdle = 10;
constexpr int kKeepInterval = 5;
constexpr int kKeepCount = 4;
constexpr int kRetryFirstTicks = 8;
constexpr int kRetryMaxTicks = 480;

void set_int(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

// An idle peer is probed after 10 s and then every 5 s; four unanswered probes end the connection,
// so a vanished one is noticed after about 10 + 4 * 5 = 30 s.
void tune(int s) {
    set_int(s, SOL_SOCKET, SO_SNDBUF, kBufferBytes);
    set_int(s, SOL_SOCKET, SO_RCVBUF, kBufferBytes);
    set_int(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(s, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int(s, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdle);
    set_int(s, IPPROTO_TCP, TCP_KEEPINTVL, kKeepInterval);
    set_int(s, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
}

}  // namespace

MB_Listener::MB_Listener(MB_ConnectionManager* manager, const MbListenConfig& config)
    : manager_(manager), config_(config) {}

MB_Listener::~MB_Listener() {
    const int s = socket_.exchange(-1);
    if (s >= 0) close(s);
}

// The flag is set before the wake: a task woken first could see no stop and return to an unbounded
// wait.
void MB_Listener::requestStop() {
    stop();
    wait_.wake();
}

bool MB_Listener::openSocket() {
    // Not blocking: a peer that gave up between the wait and the accept must not hold the task.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    set_int(s, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(config_.port);
    a.sin_addr.s_addr = htonl(config_.address);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, kBacklog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // Said once: the retries that follow would only repeat it.
        const int reason = errno;
        if (!failureShown_) {
            const std::string setting =
                config_.portSetting != nullptr ? std::string(" (") + config_.portSetting + ")" : "";
            std::printf("Modbus/TCP cannot listen on port %u%s: %s\n", static_cast<unsigned>(config_.port),
                        setting.c_str(), std::strerror(reason));
            failureShown_ = true;
        }
        close(s);
        return false;
    }
    socket_.store(s);
    // getsockname has replaced the address with the bound one, so a configured port of 0 yields
    // the port the kernel chose.
    bound_.store(ntohs(a.sin_port));
    std::printf("Modbus/TCP listening on port %u\n", static_cast<unsigned>(bound_.load()));
    return true;
}

void MB_Listener::runTask() {
    TaskEndSignal::Guard guard(ended_);
    // A port still held by a previous instance frees up in time: retry, pausing longer each time.
    for (int pause = kRetryFirstTicks; wait_.ready() && !stopRequested() && !openSocket();
         pause = std::min(pause * 2, kRetryMaxTicks)) {
        // Pauses run 8, 16, 32, 64, 128, 256, then 480 ticks, where 512 is capped.
        taskDelay(pause);
    }
    while (!stopRequested()) {
        // Newcomers held for their first request are looked at once a tick.
        const bool holding = newcomers_.any();
        const bool ready = wait_.readable(socket_.load(), holding ? 1 : WAIT_FOREVER);
        // Comes before the check of ready, so that a time-out also gets the newcomers looked at.
        if (holding) newcomers_.decide();
        if (!ready) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int c = accept4(socket_.load(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (c < 0) {
            // Other errors, such as running out of descriptors, can leave the connection queued
            // and the socket ready; the pause keeps the loop from spinning.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && !stopRequested()) taskDelay(2);
            continue;
        }
        tune(c);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const u16 port = ntohs(peer.sin_port);
        // The answer may be outdated once the manager's lock is released, so makeNewConnection
        // chooses again and closes the socket if no slot is left.
        if (manager_->hasRoomFor(text, port)) {
            manager_->makeNewConnection(c, text, port);
        } else {
            newcomers_.hold(c, text, port);
        }
    }
}
