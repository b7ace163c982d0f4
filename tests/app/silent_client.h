#pragma once
// A loopback connection that sends nothing, as a client holding a server's slot would.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace apptest {

class SilentClient {
public:
    explicit SilentClient(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SilentClient() { close(fd_); }
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;
    bool connected() const { return connected_; }
    // Whether the server has closed the connection, waiting up to seconds for it.
    bool closedWithin(int seconds) {
        timeval tv{seconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        return recv(fd_, &byte, 1, 0) == 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

}  // namespace apptest
