// A directory server's reply that claims a length far past any the login needs is refused as it
// arrives, before the library takes that much memory for it. This program runs with allocations
// above 256 MiB ending it (its sanitizer options), so a client that took the claim would not pass.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "login/ldap_client.h"

namespace {

// A loopback server that answers one connection with the bytes, then reads until the client closes.
class AnsweringServer {
public:
    explicit AnsweringServer(std::string bytes) : bytes_(std::move(bytes)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 1);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnsweringServer() {
        thread_.join();
        close(fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        const int c = accept(fd_, nullptr, nullptr);
        send(c, bytes_.data(), bytes_.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        char buffer[512];
        while (recv(c, buffer, sizeof buffer, 0) > 0) {
        }
        close(c);
    }
    std::string bytes_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(DirectoryReplyBound, AReplyClaimingTwoGigabytesIsRefusedBeforeItIsTaken) {
    // A message sequence whose four length bytes claim 2 GiB, then the start of a bind response.
    AnsweringServer server(std::string("\x30\x84\x7f\xff\xff\xff\x02\x01\x01\x61\x07\x0a\x01\x00", 14));
    directory::Options options;
    options.timeout_seconds = 5;
    directory::BindFailure why = directory::BindFailure::None;
    EXPECT_EQ(directory::ldapBind(server.address(), "user@test", "secret", 0, options, &why), nullptr);
    EXPECT_EQ(why, directory::BindFailure::NoAnswer);
}

}  // namespace
