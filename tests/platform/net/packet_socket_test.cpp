// A packet socket on the loopback interface of a network namespace of the test's own, where the host
// sees each frame it sends twice: going out and coming back in. Only the frames that came in are
// received, each once and in order; an interface that does not exist is refused by its name.
#include "net/packet_socket.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/clock.h"
#include "testsupport/kernel_task.h"
#include "testsupport/net_namespace.h"

namespace {

constexpr std::uint16_t kTestEtherType = 0x88B5;  // local experimental
constexpr int kFrames = 8;

int receivesWhatComesInOnce() {
    kernel::clockStart(kernel::ClockMode::Manual);
    net::PacketSocket socket, sender;  // a socket never sees its own frames go out
    std::string why;
    if (!socket.open("lo", net::kEveryEtherType, &why) || !sender.open("lo", kTestEtherType, &why)) {
        return testsupport::kNoNamespace;
    }
    for (int k = 0; k < kFrames; ++k) {
        std::uint8_t frame[60] = {};  // to 00:00:00:00:00:00, the loopback interface's own address
        frame[12] = kTestEtherType >> 8;
        frame[13] = kTestEtherType & 0xFF;
        frame[14] = static_cast<std::uint8_t>(k);
        if (!sender.send(frame, sizeof frame)) return 1;
    }
    std::vector<int> received;
    const bool ended = testsupport::runInTask([&] {
        net::SocketWait wait;
        std::uint8_t frame[1518];
        while (received.size() < kFrames) {
            const std::size_t n = socket.receive(wait, frame, sizeof frame);
            if (n > 14 && frame[12] == (kTestEtherType >> 8) && frame[13] == (kTestEtherType & 0xFF)) {
                received.push_back(frame[14]);
            }
        }
    });
    std::vector<int> sent;
    for (int k = 0; k < kFrames; ++k) sent.push_back(k);
    kernel::clockShutdown();
    return ended && received == sent ? 0 : 1;
}

TEST(PacketSocket, ReceivesEachFrameThatCameInOnceAndNoneThatWentOut) {
    const int code = testsupport::inFreshNetworkNamespace(receivesWhatComesInOnce);
    if (code == testsupport::kNoNamespace) GTEST_SKIP() << "no user and network namespace, or no packet socket, here";
    EXPECT_EQ(code, 0);
}

TEST(PacketSocket, AnInterfaceThatDoesNotExistIsRefusedByItsName) {
    net::PacketSocket socket;
    std::string why;
    EXPECT_FALSE(socket.open("qm-absent0", net::kEveryEtherType, &why));
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(why, "no host interface qm-absent0");
}

}  // namespace
