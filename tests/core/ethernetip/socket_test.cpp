// The socket layer on loopback: eight encapsulation streams, a ninth turned away until one of them
// has been idle for 10 s (elapsed system time, advanced by the test), and the multicast rule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "eip_fixture.h"
#include "kernel/clock.h"
#include "systime/system_ticks.h"
#include "testsupport/kernel_task.h"
#include "testsupport/loopback_listener.h"

namespace eipcore {
namespace {

int connectTo(u16 port) {
    const int s = testsupport::connectToLoopback(port);
    EXPECT_GE(s, 0);
    return s;
}

u16 listenerPort() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(eips_usersock_getSockStatus(0), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A NOP keeps a stream active without an answer.
void nop(int s) {
    const u8 message[24] = {};
    ASSERT_EQ(send(s, message, sizeof message, 0), 24);
}

// True when the instrument closed the stream (end of stream after nothing else).
bool closedByPeer(int s) {
    u8 b;
    return recv(s, &b, 1, MSG_DONTWAIT) == 0;
}

TEST_F(EipTest, ANinthStreamIsTurnedAwayUntilOneIsIdleForTenSeconds) {
    const u16 port = listenerPort();
    ASSERT_NE(port, 0);
    std::vector<int> clients;
    for (int n = 0; n < 8; ++n) {
        clients.push_back(connectTo(port));
        eips_usersock_process();
    }
    EXPECT_EQ(cur_tcp_sockets, 7) << "counted before the round's accept";
    eips_usersock_process();
    EXPECT_EQ(cur_tcp_sockets, 8);
    for (int e = EIPS_FIRST_TCP_ENTRY; e < EIPS_USED_ENTRIES; ++e) EXPECT_GE(eips_usersock_getSockStatus(e), 0);

    const int ninth = connectTo(port);
    eips_usersock_process();
    EXPECT_TRUE(closedByPeer(ninth)) << "every stream is busy";
    close(ninth);

    maintain_system_ticks(40);
    for (std::size_t n = 1; n < clients.size(); ++n) nop(clients[n]);
    eips_usersock_process();
    maintain_system_ticks(40);  // the first stream has now been idle for 80 ticks
    EXPECT_EQ(eips_usersock_getSockStatus(EIPS_FIRST_TCP_ENTRY), -1) << "idle entries count as closed";
    const int tenth = connectTo(port);
    eips_usersock_process();
    EXPECT_TRUE(closedByPeer(clients[0]));
    EXPECT_FALSE(closedByPeer(tenth));
    for (std::size_t n = 1; n < clients.size(); ++n) EXPECT_FALSE(closedByPeer(clients[n])) << n;
    EXPECT_EQ(max_tcp_sockets, 8);
    for (int s : clients) close(s);
    close(tenth);
}

TEST_F(EipTest, AnOriginatorConnectionThatIsNotAnsweredFailsAfterTwoSeconds) {
    // A listener whose queue is full leaves further connection requests unanswered.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int n = 0; n < 3; ++n) {
        const int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    EthernetIPConfig config = ethernetip_config();
    config.encap_port = ntohs(a.sin_port);
    ethernetip_set_config(config);

    std::atomic<bool> done{false};
    int result = 0;
    u32 start = 0;
    ASSERT_NE(testsupport::spawnTask([&] {
                  start = tickGet();
                  result = eips_usersock_connect(0x7F000001);
                  done = true;
              }),
              ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2u * sysClkRateGet() - 1));
    EXPECT_FALSE(done) << "still waiting just before 2 s";
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    // The wait ends on the test's clock; the task then finishes outside the lockstep.
    while (!done) std::this_thread::yield();
    EXPECT_EQ(tickGet() - start, 2u * sysClkRateGet());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(eips_usersys_get_ioLed(), 42);
    EXPECT_EQ(leds(), std::vector<std::string>{"led 5 2"});
    for (int e = EIPS_FIRST_TCP_ENTRY; e < EIPS_USED_ENTRIES; ++e) EXPECT_EQ(eips_usersock_getSockStatus(e), -1);
    EXPECT_EQ(eips_usersock_connect(0), -1) << "no address";
    for (int f : fillers) close(f);
    close(listener);
}

TEST_F(EipTest, OnlyMulticastGroupsAreJoined) {
    const int io = eips_usersock_openUDPIOSocket();
    ASSERT_GE(io, 0);
    EXPECT_EQ(eips_usersock_joinMulitcast(io, 0xC0A80101), -1);
    EXPECT_EQ(eips_usersock_joinMulitcast(io, 0xF0000001), -1);
    EXPECT_EQ(eips_usersock_joinMulitcast(-1, 0xEF010203), -1);
    EXPECT_EQ(eips_usersock_getOurIPAddr(), 0x7F000001u);
}

}  // namespace
}  // namespace eipcore
