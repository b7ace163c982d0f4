// The reachability probe against loopback peers of the test's own: what counts as an answer over
// ICMP and over the TCP stand-in, the error numbers of a failure, and that a destination outside the
// reachable networks fails before anything is sent.
#include "net/ping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kernel/clock.h"
#include "net/destination.h"
#include "testsupport/kernel_task.h"

namespace {

class TcpPeer {
public:
    explicit TcpPeer(int backlog) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
        if (backlog >= 0) EXPECT_EQ(listen(fd_, backlog), 0);
    }
    ~TcpPeer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// A port nothing listens on: bound, so nobody else takes it, but not listening.
struct ClosedPort : TcpPeer {
    ClosedPort() : TcpPeer(-1) {}
};

struct Result {
    STATUS status = OK;
    int error = 0;
};

class PingTest : public ::testing::Test {
public:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override {
        net::pingAllowIcmp(true);
        net::setHostNetwork(0, 0);
        kernel::clockShutdown();
    }
    // ping runs in a kernel task, its second of time-out on the manual clock.
    static Result probe(const std::string& host, int port) {
        Result r;
        EXPECT_TRUE(testsupport::runInTask([&] {
            errnoSet(0);
            r.status = ping(host.c_str(), port);
            r.error = errnoGet();
        }));
        return r;
    }
    static bool icmpAvailable() {
        for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
            const int s = socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (s >= 0) {
                close(s);
                return true;
            }
        }
        return false;
    }
};

TEST_F(PingTest, OverTcpAListenerAndARefusalBothAnswer) {
    net::pingAllowIcmp(false);
    TcpPeer listening(4);
    ClosedPort closed;
    for (const int port : {listening.port(), closed.port()}) {
        SCOPED_TRACE(port);
        const Result r = probe("127.0.0.1", port);
        EXPECT_EQ(r.status, OK);
    }
    // The port in the host text is the one probed.
    EXPECT_EQ(probe("127.0.0.1:" + std::to_string(closed.port()), listening.port()).status, OK);
}

TEST_F(PingTest, IcmpEchoOfLoopbackAnswers) {
    if (!icmpAvailable()) GTEST_SKIP() << "neither datagram nor raw ICMP sockets are allowed here";
    ClosedPort closed;  // never asked: an echo needs no service
    EXPECT_EQ(probe("127.0.0.1", closed.port()).status, OK);
    EXPECT_EQ(probe("127.3.2.1", closed.port()).status, OK);
}

TEST_F(PingTest, SilenceForASecondIsATimeOut) {
    net::pingAllowIcmp(false);
    // A listener whose queue is full drops the next connect's SYN: no answer at all.
    TcpPeer full(0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(full.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const Result r = probe("127.0.0.1", full.port());
    close(filler);
    EXPECT_EQ(r.status, ERROR);
    EXPECT_EQ(r.error, S_pingLib_TIMEOUT);
}

TEST_F(PingTest, FailuresAndTheirErrorNumbers) {
    ClosedPort closed;
    struct Case {
        std::string host;
        int port;
        int error;
    };
    const Case cases[] = {
        {"", closed.port(), EINVAL},
        {"archive.example", closed.port(), EINVAL},  // names are not resolved
        {"127.0.0", closed.port(), EINVAL},
        {"127.0.0.1:0", closed.port(), EINVAL},
        {"127.0.0.1:65536", closed.port(), EINVAL},
        {"127.0.0.1", 0, EINVAL},
        {"127.0.0.1", 65536, EINVAL},
        {"10.0.0.1", closed.port(), ENETUNREACH},  // a default private peer: refused, never sent to
        {"192.168.111.222", 502, ENETUNREACH},
    };
    for (const bool icmp : {true, false}) {
        net::pingAllowIcmp(icmp);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.host + " port " + std::to_string(c.port) + (icmp ? " icmp" : " tcp"));
            const Result r = probe(c.host, c.port);
            EXPECT_EQ(r.status, ERROR);
            EXPECT_EQ(r.error, c.error);
        }
    }
    EXPECT_EQ(ping(nullptr, 21), ERROR);
    EXPECT_EQ(errnoGet(), EINVAL);
}

}  // namespace
