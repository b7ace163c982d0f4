/*
 * Runs the kit's socket loop in a kernel task and drives it from the test thread through a
 * loopback client. Time is manual: the client's ticking waits advance the clock one tick per idle
 * poll, while the standing ones spend only real time. The loop must end before the sockets and the
 * clock it uses are shut down.
 */
#include "web_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kernel/clock.h"
#include "testsupport/kernel_task.h"
#include "testsupport/loopback_listener.h"
#include "web/webs.h"

namespace webtest {

Loop::Loop() {
    task_ = testsupport::spawnTask(
        [this] {
            while (!stop_.load()) {
                socketSelect(30);
                socketProcess();
            }
        },
        "tWebLoop");
}

Loop::~Loop() {
    stop_.store(true);
    // The task uses this object, so the destructor may not return before it is gone. Waking the
    // select and moving the clock release it from a wait on either.
    while (!taskIsGone(task_)) {
        socketWake();
        kernel::clockAdvanceSysTicks(1);
    }
}

int connectLoopback(int port) {
    const int fd = testsupport::connectToLoopback(static_cast<std::uint16_t>(port));
    const timeval bound{10, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
}

bool serverHolds(int count) {
    for (int i = 0; i < 1000; ++i) {
        if (socketConnectionCount() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void ServerTest::SetUp() { kernel::clockStart(kernel::ClockMode::Manual); }

void ServerTest::TearDown() {
    // Order matters: the loop task must be gone before its sockets close, and ending it still
    // advances the clock, which therefore stops last.
    loop_.reset();
    socketClose();
    kernel::clockShutdown();
}

Client::Client(int port) : fd_(connectLoopback(port)) {}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::string Client::read(const std::string& until, int ticks) { return readFor(until, ticks, true); }

// Each idle poll lasts 2 ms, so 10000 ms become 5000 steps.
std::string Client::readStanding(const std::string& until, int ms) { return readFor(until, ms / 2, false); }

std::string Client::readFor(const std::string& until, int steps, bool advanceClock) {
    // Only idle polls count as steps; arriving data costs none. The text is looked for before
    // polling, so bytes already pending can satisfy the call at once.
    for (int t = 0; t < steps;) {
        if (!until.empty() && pending_.find(until) != std::string::npos) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 2) <= 0) {
            if (advanceClock) kernel::clockAdvanceSysTicks(1);
            ++t;
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::string out;
    // Hands over everything received, including bytes after the awaited text, and leaves pending_
    // empty for the next read.
    out.swap(pending_);
    return out;
}

bool Client::closedWithin(int ticks) { return closedFor(ticks, true); }

bool Client::closedStanding(int ms) { return closedFor(ms / 2, false); }

bool Client::closedFor(int steps, bool advanceClock) {
    for (int t = 0; t < steps; ++t) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 2) > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            // A reset counts as closed just like an orderly end; EAGAIN only means nothing was
            // there to read. Bytes received here are dropped, so a later read will not return
            // them.
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            continue;
        }
        if (advanceClock) kernel::clockAdvanceSysTicks(1);
    }
    return false;
}

}  // namespace webtest
