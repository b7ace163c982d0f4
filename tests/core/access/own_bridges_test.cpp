// The instrument's own bridges to its Modbus slave are known by their sockets: a connection from
// 127.0.0.1 is a bridge's only while a registered socket holds that address and port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// A full table registers no more: the socket left out is treated as anybody's, and a place freed is
// taken again.
TEST_F(OwnBridges, AFullTableRegistersNoMore) {
    std::vector<int> sockets;
    for (std::size_t i = 0; i < own_bridges::kMostBridges; ++i) {
        sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_TRUE(own_bridges::add(sockets.back())) << i;
    }
    const int late = connectClient(false);
    EXPECT_FALSE(own_bridges::add(late));
    EXPECT_FALSE(own_bridges::holds("127.0.0.1", localPort(late)));
    own_bridges::remove(sockets.back());
    EXPECT_TRUE(own_bridges::add(late));
    EXPECT_TRUE(own_bridges::holds("127.0.0.1", localPort(late)));
    own_bridges::remove(late);
    ::close(late);
    for (const int s : sockets) {
        own_bridges::remove(s);
        ::close(s);
    }
}

// Only a registered socket's own loopback address and port count: a socket bound to another
// loopback address, or a socket of another family whose address bytes read alike, is no bridge's
// connection from 127.0.0.1.
TEST_F(OwnBridges, OnlyTheSocketsOwnAddressOn127001Counts) {
    const int elsewhere = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in two = loopback(0);
    two.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(::bind(elsewhere, reinterpret_cast<sockaddr*>(&two), sizeof two), 0);
    ASSERT_TRUE(own_bridges::add(elsewhere));
    EXPECT_FALSE(own_bridges::holds("127.0.0.1", localPort(elsewhere)));

    // An abstract local socket whose name's bytes sit where an IPv4 socket keeps port 7 and 127.0.0.1.
    const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const char bytes[] = {0, 7, 127, 0, 0, 1};
    std::memcpy(name.sun_path, bytes, sizeof bytes);
    ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&name), offsetof(sockaddr_un, sun_path) + sizeof bytes), 0);
    ASSERT_TRUE(own_bridges::add(local));
    EXPECT_FALSE(own_bridges::holds("127.0.0.1", 7));

    for (const int s : {elsewhere, local}) {
        own_bridges::remove(s);
        ::close(s);
    }
}

// A bridge's connection reset by its peer: the kernel frees the socket's port at once although the
// socket still reports it. The socket is forgotten at the next check, so a program that binds the
// freed port and connects from it is no bridge; a socket registered and not yet connected stays.
TEST_F(OwnBridges, AResetBridgeSocketIsForgottenBeforeItsPortCanBeTaken) {
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(own_bridges::add(waiting));
    const int bridge = connectClient(true);
    const std::uint16_t port = localPort(bridge);
    const int accepted = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(accepted);
    pollfd p{bridge, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(localPort(bridge), port) << "the reset socket still reports its port";

    const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = loopback(port);
    ASSERT_EQ(::bind(stranger, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << "the port is free";
    const sockaddr_in to = loopback(port_);
    ASSERT_EQ(::connect(stranger, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_FALSE(own_bridges::holds("127.0.0.1", port));

    // Forgotten, not merely passed over: the table has its place back.
    std::vector<int> sockets;
    for (std::size_t i = 1; i < own_bridges::kMostBridges; ++i) {
        sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_TRUE(own_bridges::add(sockets.back())) << i;
    }
    for (const int s : sockets) {
        own_bridges::remove(s);
        ::close(s);
    }
    const sockaddr_in listening = loopback(port_);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&listening), sizeof listening), 0);
    EXPECT_TRUE(own_bridges::holds("127.0.0.1", localPort(waiting))) << "registered before it connected";
    for (const int s : {waiting, bridge, stranger}) {
        own_bridges::remove(s);
        ::close(s);
    }
}

}  // namespace
