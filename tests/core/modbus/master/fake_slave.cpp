/*
 * Runs a small TCP server on one host thread that plays a Modbus slave, together with helpers that
 * build replies and wait for conditions. The thread cuts the incoming bytes into frames by the
 * length in their header, records each frame, hands it to the current responder and sends back
 * what that returns. Recorded frames and responder are shared with the test thread under lock_,
 * while answering_ is held across the making and sending of an answer. The waiting helpers poll in
 * real time and settle the manual clock as they go.
 */
#include "fake_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "kernel/clock.h"

namespace mctest {

// Keeps the request's first eight bytes, so the transaction id and unit match, then replaces
// length and function. The length counts unit, function and body: five body bytes give 7. One
// length byte is used, so a body may have at most 253 bytes.
Frame answer(const Frame& request, u8 function, const Frame& body) {
    Frame f(request.begin(), request.begin() + 8);
    f[4] = 0;
    f[5] = static_cast<u8>(body.size() + 2);
    f[7] = function;
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

Frame registers(const Frame& request, const std::vector<u16>& values) {
    // Functions other than 3 and 4 echo the four bytes after the function code and ignore values;
    // the request must then have at least 12 bytes.
    if (request[7] != 3 && request[7] != 4)
        return answer(request, request[7], Frame(request.begin() + 8, request.begin() + 12));
    Frame body{static_cast<u8>(2 * values.size())};
    for (u16 v : values) {
        body.push_back(static_cast<u8>(v >> 8));
        body.push_back(static_cast<u8>(v));
    }
    return answer(request, request[7], body);
}

Frame exception(const Frame& request, u8 code) { return answer(request, request[7] | 0x80, {code}); }

FakeSlave::FakeSlave(const char* address) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    // The port was left 0, so the system picks a free one, and getsockname() below reads back
    // which.
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

FakeSlave::~FakeSlave() {
    stop_.store(true);
    // The thread notices the flag within one 10 ms poll. It must be gone before the socket it
    // polls is closed.
    thread_.join();
    close(listen_);
}

void FakeSlave::respond(Responder r) {
    // Taken in the same order as in serve(), answering_ before lock_, so the two cannot deadlock.
    // A responder must not call respond() itself, as its thread already holds answering_.
    std::lock_guard<std::mutex> answering(answering_);
    std::lock_guard<std::mutex> hold(lock_);
    responder_ = std::move(r);
}

Frame FakeSlave::request(std::size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    return i < seen_.size() ? seen_[i] : Frame{};
}

void FakeSlave::serve() {
    std::vector<Frame> partial;
    while (!stop_.load()) {
        // Slot 0 is the listener and slot i belongs to clients_[i - 1] and partial[i - 1]; the
        // three must stay in step during a pass.
        std::vector<pollfd> fds{{listen_, POLLIN, 0}};
        for (int c : clients_) fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 10) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t size = sizeof peer;
            clients_.push_back(accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
            lastPeerPort_.store(ntohs(peer.sin_port));
            partial.emplace_back();
            ++accepted_;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            u8 buf[512];
            const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
            Frame& got = partial[i - 1];
            if (n <= 0) {
                close(fds[i].fd);
                // Marked instead of erased, because erasing here would shift the indexes still to
                // be visited in this pass.
                clients_[i - 1] = -1;
                continue;
            }
            got.insert(got.end(), buf, buf + n);
            // Bytes 4 and 5 count what follows the first six, so a 12-byte request carries 6. One
            // read may bring several frames or part of one; the rest stays in partial.
            while (got.size() >= 6 && got.size() >= 6u + ((got[4] << 8) | got[5])) {
                const std::size_t length = 6u + ((got[4] << 8) | got[5]);
                Frame request(got.begin(), got.begin() + static_cast<long>(length));
                got.erase(got.begin(), got.begin() + static_cast<long>(length));
                Frame reply;
                std::lock_guard<std::mutex> answering(answering_);
                Responder responder;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    seen_.push_back(request);
                    responder = responder_;
                }
                // Counted after recording, so a test that sees n requests can fetch the nth.
                ++count_;
                if (responder) reply = responder(request);
                // MSG_NOSIGNAL keeps a connection closed by the master from ending the test
                // process with SIGPIPE.
                if (!reply.empty()) send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        // Runs backwards so that an erase does not move entries still to be checked.
        for (std::size_t i = clients_.size(); i-- > 0;) {
            if (clients_[i] < 0) {
                clients_.erase(clients_.begin() + static_cast<long>(i));
                partial.erase(partial.begin() + static_cast<long>(i));
            }
        }
    }
    for (int c : clients_) close(c);
}

bool FakeSlave::waitForRequests(std::size_t n) {
    return eventually([&] { return requests() >= n; });
}

bool eventually(const std::function<bool()>& done) {
    // Gives up after 20000 sleeps of a millisecond, at least 20 seconds of real time.
    for (int i = 0; i < 20000; ++i) {
        if (kernel::clockMode() == kernel::ClockMode::Manual) kernel::clockSettle();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

bool taskEnded(OSTask& task) {
    return eventually([&] {
        kernel::clockAdvanceSysTicks(1);
        return task.completed() != 0;
    });
}

}  // namespace mctest
