/*
 * Accepts Modbus/TCP connections on a loopback port and answers request frames according to
 * settings a test can change while it runs. One thread accepts connections and starts another for
 * each, which cuts the byte stream into frames, records them and replies. The request list is
 * shared with the test under a mutex, while the settings and the stop flag are atomics. A frame is
 * recorded before its reply is sent, so a client that has its answer will find its request in the
 * list.
 */
#include "fake_slave.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace webtest {

namespace {

unsigned address(const std::string& rq) {
    // Bytes 8 to 11, after the function code, high byte first: F1 03 00 13 gives 0xF1030013. The
    // cast keeps bytes from 0x80 up from being sign-extended. The caller checks that 12 bytes are
    // there.
    unsigned a = 0;
    for (std::size_t i = 8; i < 12; ++i) a = a << 8 | static_cast<unsigned char>(rq[i]);
    return a;
}

}  // namespace

FakeSlave::FakeSlave() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which getsockname then reports.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listen_, nullptr, nullptr);
            if (fd >= 0) clients_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

FakeSlave::~FakeSlave() {
    stop_.store(true);
    // The accepting thread is joined first because it appends to clients_, which must not grow
    // while it is walked.
    thread_.join();
    for (auto& t : clients_) t.join();
    ::close(listen_);
}

std::vector<std::string> FakeSlave::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool FakeSlave::awaitRequest(const std::function<bool(const std::string&)>& wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Frames already received count too. The predicate runs with the mutex held, so it must not
    // call requests().
    return received_.wait_for(lock, std::chrono::seconds(10), [&] {
        for (const std::string& rq : requests_) {
            if (wanted(rq)) return true;
        }
        return false;
    });
}

void FakeSlave::serve(int fd) {
    std::string in;
    while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.append(buffer, static_cast<std::size_t>(n));
        while (in.size() >= 6) {
            // The length field counts the bytes after the first six: 00 06 means a frame of 12. An
            // incomplete frame waits for the next recv.
            const std::size_t length = 6 + (static_cast<unsigned char>(in[4]) << 8 | static_cast<unsigned char>(in[5]));
            if (in.size() < length) break;
            const std::string rq = in.substr(0, length);
            in.erase(0, length);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(rq);
            }
            received_.notify_all();
            std::string reply = rq.substr(0, 8);
            const bool answered = answerOnly.load() == 0 || (rq.size() >= 12 && address(rq) == answerOnly.load());
            if (rq[7] == 104) {
                const int v = status.load();
                reply += std::string{2, static_cast<char>(v >> 8), static_cast<char>(v)};
            } else if (writeAnswer.load() > 0 && answered) {
                reply[7] = static_cast<char>(rq[7] | 0x80);
                reply += static_cast<char>(writeAnswer.load());
            } else {
                reply += rq.substr(8, 6);
            }
            reply[4] = static_cast<char>((reply.size() - 6) >> 8);
            reply[5] = static_cast<char>(reply.size() - 6);
            // Cut after the length was filled in, so the header promises bytes that never follow.
            if (writeAnswer.load() < 0 && rq[7] == 107) reply.resize(6);
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    ::close(fd);
}

}  // namespace webtest
