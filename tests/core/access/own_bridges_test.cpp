// The instrument's own bridges to its Modbus slave are known by their sockets: a connection from
// 127.0.0.1 is a bridge's only while a registered socket holds that address and port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "access/own_bridges.h"

namespace {

// A listener on 127.0.0.1 standing for the slave, and clients connecting to it.
class OwnBridges : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t size = sizeof a;
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener_, 8), 0);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size), 0);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override { ::close(listener_); }

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // A client socket, registered as a bridge's before it connects when bridge is set.
    int connectClient(bool bridge) const {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bridge) EXPECT_TRUE(own_bridges::add(s));
        const sockaddr_in a = loopback(port_);
        EXPECT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        return s;
    }
    static std::uint16_t localPort(int s) {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.sin_port);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(OwnBridges, AConnectionIsABridgesOnlyWhileItsRegisteredSocketHoldsItsPort) {
    const int bridge = connectClient(true);
    const int stranger = connectClient(false);
    const std::uint16_t bridgePort = localPort(bridge);
    EXPECT_TRUE(own_bridges::holds("127.0.0.1", bridgePort));
    EXPECT_FALSE(own_bridges::holds("127.0.0.1", localPort(stranger)));
    // The port alone is not enough: the address must be the bridge's too.
    EXPECT_FALSE(own_bridges::holds("127.0.0.2", bridgePort));
    EXPECT_FALSE(own_bridges::holds(nullptr, bridgePort));
    own_bridges::remove(bridge);
    EXPECT_FALSE(own_bridges::holds("127.0.0.1", bridgePort));

    // A socket closed without being forgotten leaves nothing a later socket could pass for.
    const int closed = connectClient(true);
    const std::uint16_t closedPort = localPort(closed);
    ::close(closed);
    EXPECT_FALSE(own_bridges::holds("127.0.0.1", closedPort));
    own_bridges::remove(closed);
    ::close(bridge);
    ::close(stranger);
}

}  // namespace
