// The gate in front of every connect and send: which destinations pass, with and without the host
// interface's network, and that a refused one never reaches the socket layer (a call on no socket
// at all fails with the gate's ENETUNREACH, not the socket layer's EBADF).
#include "net/destination.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

sockaddr_in address(const char* dotted, int port = 9) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a.sin_addr), 1) << dotted;
    return a;
}

class DestinationTest : public ::testing::Test {
public:
    void TearDown() override { net::setHostNetwork(0, 0); }
};

TEST_F(DestinationTest, LoopbackAlwaysTheHostNetworkOnlyOnceNamed) {
    constexpr std::uint32_t kHost = 0xC0A80714;  // 192.168.7.20
    constexpr std::uint32_t kMask = 0xFFFFFF00;
    struct Case {
        const char* to;
        bool withoutNetwork;
        bool withNetwork;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},         {"127.254.1.9", true, true},  {"10.0.0.5", false, false},
        {"192.168.1.10", false, false},    {"192.168.7.1", false, true}, {"192.168.7.255", false, true},
        {"192.168.8.1", false, false},     {"128.0.0.1", false, false},  {"0.0.0.0", false, false},
        {"224.0.0.251", false, false},  // group destinations are judged by the socket's address
        {"255.255.255.255", false, false},
    };
    for (const bool named : {false, true}) {
        net::setHostNetwork(named ? kHost : 0, named ? kMask : 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.to) + (named ? " with the host network" : " loopback only"));
            const bool allowed = named ? c.withNetwork : c.withoutNetwork;
            EXPECT_EQ(net::destinationAllowed(address(c.to)), allowed);
            // On no socket: the gate's error when refused, else the socket layer's own.
            errno = 0;
            EXPECT_EQ(net::connectTo(-1, address(c.to)), -1);
            const int connectError = errno;
            if (std::string(c.to) == "224.0.0.251" || std::string(c.to) == "255.255.255.255") {
                EXPECT_EQ(connectError, ENETUNREACH);
                continue;
            }
            EXPECT_EQ(connectError, allowed ? EBADF : ENETUNREACH);
            errno = 0;
            EXPECT_EQ(net::sendTo(-1, "x", 1, 0, address(c.to)), -1);
            EXPECT_EQ(errno, allowed ? EBADF : ENETUNREACH);
        }
    }
}

TEST_F(DestinationTest, AnotherFamilyIsRefused) {
    sockaddr_in a = address("127.0.0.1");
    a.sin_family = AF_UNSPEC;
    EXPECT_FALSE(net::destinationAllowed(a));
}

TEST_F(DestinationTest, GroupDatagramsLeaveOnlyFromAReachableAddress) {
    struct Case {
        const char* bound;  // nullptr: not bound
        bool allowed;
    };
    const Case cases[] = {{"127.0.0.1", true}, {nullptr, false}, {"0.0.0.0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound != nullptr ? c.bound : "unbound");
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        if (c.bound != nullptr) {
            const sockaddr_in local = address(c.bound, 0);
            ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        }
        if (!c.allowed) {
            errno = 0;
            EXPECT_EQ(net::sendTo(s, "x", 1, 0, address("224.0.0.251", 5353)), -1);
            EXPECT_EQ(errno, ENETUNREACH);
        } else {
            // Allowed: handed to the socket layer (whether the host routes it is its own business).
            errno = 0;
            const ssize_t n = net::sendTo(s, "x", 1, 0, address("224.0.0.251", 5353));
            EXPECT_TRUE(n == 1 || errno != ENETUNREACH) << errno;
        }
        close(s);
    }
}

}  // namespace
