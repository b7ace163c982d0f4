// Broadcast-storm protection: trip thresholds, exit periods, duplicates, frame parsing, hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "board/ethernet_rx.h"
#include "board/storm.h"
#include "hw/sim_board.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "net/packet_socket.h"
#include "testsupport/net_namespace.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

void stormResetForTest();

namespace {

using Frame = std::vector<std::uint8_t>;

// Ethernet II + IPv4 (ihl words) + 8 bytes of transport header.
Frame frame(bool broadcast, std::uint8_t protocol, std::uint8_t ihlWords = 5, std::uint16_t id = 1,
            std::uint16_t ipSum = 0x1111, std::uint16_t udpSum = 0x2222, std::uint8_t sourceLast = 7) {
    Frame f(14 + ihlWords * 4 + 8, 0);
    for (int i = 0; i < 6; ++i) f[i] = broadcast ? 0xFF : static_cast<std::uint8_t>(0x02 + i);
    f[12] = 0x08;
    f[14] = static_cast<std::uint8_t>(0x40 | ihlWords);
    f[18] = static_cast<std::uint8_t>(id >> 8);
    f[19] = static_cast<std::uint8_t>(id);
    f[23] = protocol;
    f[24] = static_cast<std::uint8_t>(ipSum >> 8);
    f[25] = static_cast<std::uint8_t>(ipSum);
    f[26] = 192;
    f[27] = 168;
    f[28] = 1;
    f[29] = sourceLast;
    const std::size_t udp = 14 + ihlWords * 4;
    f[udp + 6] = static_cast<std::uint8_t>(udpSum >> 8);
    f[udp + 7] = static_cast<std::uint8_t>(udpSum);
    return f;
}

const Frame kUdpUnicast = frame(false, 17);
const Frame kTcpUnicast = frame(false, 6);

class StormFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        filter.configure(75, 10, 10, 600);
        filter.enable();
    }
    board::StormFilter::Verdict send(const Frame& f) { return filter.onFrame(f.data(), f.size()); }
    board::StormFilter filter;
};

TEST_F(StormFilterTest, ManyFramesInOneSlotTripAfterASleep) {
    for (int i = 1; i < 300; ++i) ASSERT_FALSE(send(kUdpUnicast).consume) << i;
    const auto v = send(kUdpUnicast);
    EXPECT_TRUE(v.consume);
    EXPECT_TRUE(v.entered);
    EXPECT_EQ(v.sleepTicks, 2);
    EXPECT_TRUE(filter.active());
    EXPECT_EQ(filter.entries(), 1u);
    // While active every frame is dropped, TCP included, with a sleep each.
    const auto t = send(kTcpUnicast);
    EXPECT_TRUE(t.consume);
    EXPECT_EQ(t.sleepTicks, 2);
}

TEST_F(StormFilterTest, AnEvenRateTripsOnTheNineSlotSumWithoutSleeping) {
    int sent = 0;
    for (int slot = 0; slot < 20 && !filter.active(); ++slot) {
        for (int i = 0; i < 67 && !filter.active(); ++i) {
            const auto v = send(frame(true, 6));  // broadcast counts even when it is TCP
            ++sent;
            if (v.entered) {
                EXPECT_EQ(v.sleepTicks, 0);
            }
        }
        filter.windowTick();
    }
    EXPECT_TRUE(filter.active());
    EXPECT_EQ(sent, 600);
}

TEST_F(StormFilterTest, TcpUnicastNeverCounts) {
    for (int slot = 0; slot < 200; ++slot) {
        for (int i = 0; i < 1000; ++i) ASSERT_FALSE(send(kTcpUnicast).consume);
        filter.windowTick();
    }
    EXPECT_FALSE(filter.active());
}

TEST_F(StormFilterTest, ProtectionEndsOnlyAfterTenQuietPeriods) {
    for (int i = 0; i < 300; ++i) send(kUdpUnicast);
    ASSERT_TRUE(filter.active());
    for (int period = 0; period < 40; ++period) {
        for (int i = 0; i < 80; ++i) send(kUdpUnicast);
        ASSERT_FALSE(filter.exitTick()) << period;
    }
    int expiries = 0;
    bool ended = false;
    while (!ended && expiries < 40) {
        for (int i = 0; i < 74; ++i) send(kUdpUnicast);
        ended = filter.exitTick();
        ++expiries;
    }
    EXPECT_EQ(expiries, 11);
    EXPECT_FALSE(filter.active());
}

TEST_F(StormFilterTest, RepeatedUdpBroadcastsAreDroppedAsDuplicates) {
    const Frame a = frame(true, 17, 5, 10, 0x1234, 0x5678);
    const Frame b = frame(true, 17, 5, 11, 0x1235, 0x5678);
    EXPECT_FALSE(send(a).consume);
    EXPECT_TRUE(send(a).consume);
    EXPECT_EQ(filter.duplicates(), 1u);
    EXPECT_FALSE(send(b).consume);
    EXPECT_FALSE(send(a).consume);
    // Another source, or anything else in between, lets the same datagram pass again.
    EXPECT_FALSE(send(frame(true, 17, 5, 10, 0x1234, 0x5678, 9)).consume);
    EXPECT_FALSE(send(a).consume);
    EXPECT_FALSE(send(kTcpUnicast).consume);
    EXPECT_FALSE(send(a).consume);
    // An options-carrying header puts the UDP checksum further on.
    const Frame c = frame(true, 17, 6, 20, 0x1, 0xAAAA);
    EXPECT_FALSE(send(c).consume);
    EXPECT_TRUE(send(c).consume);
    EXPECT_EQ(filter.duplicates(), 2u);
}

TEST_F(StormFilterTest, ShortAndMalformedFramesAreJudgedSafely) {
    Frame f = frame(true, 17);
    for (std::size_t n = 0; n < f.size(); ++n) send(Frame(f.begin(), f.begin() + static_cast<long>(n)));
    Frame badIhl = frame(true, 17);
    badIhl[14] = 0x4F;  // 60-byte header in a 42-byte frame
    EXPECT_FALSE(send(badIhl).consume);
    EXPECT_FALSE(send(badIhl).consume);  // not taken for a UDP datagram, so no duplicate
    EXPECT_EQ(filter.duplicates(), 0u);
    EXPECT_FALSE(filter.onFrame(nullptr, 0).consume);
    // A VLAN-tagged TCP frame is TCP.
    Frame tagged = kTcpUnicast;
    tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x00, 0x05});
    board::StormFilter fresh;
    fresh.configure(75, 10, 10, 2);  // trips on the first counted frame
    fresh.enable();
    EXPECT_FALSE(fresh.onFrame(tagged.data(), tagged.size()).consume);
    EXPECT_FALSE(fresh.active());
}

TEST_F(StormFilterTest, ParametersAndGettersFitSixteenBits) {
    filter.setParams(1000);
    for (int i = 1; i < 500; ++i) ASSERT_FALSE(send(kUdpUnicast).consume);
    EXPECT_TRUE(send(kUdpUnicast).entered);
    board::StormFilter other;
    other.configure(0x12345, 10, 10, 600);
    other.setParams(0);
    EXPECT_EQ(other.conD(), 600u);
    other.setParams(0x40000001u);  // 4 x ConD would overflow 32 bits
    EXPECT_EQ(other.conD(), 0xFFFFu);
    other.enable();
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(other.onFrame(kUdpUnicast.data(), kUdpUnicast.size()).consume);
}

TEST(StormProtection, HooksAreToldOnEntryAndAtTheEleventhQuietExpiry) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    stormResetForTest();
    EXPECT_EQ(sysQuillmereEtherRateLimitProtectionInit("eth0", 0, 75, 10, 10, 600), -1);
    ASSERT_EQ(sysQuillmereEtherRateLimitProtectionInit("motetsec", 0, 0x10075, 10, 10, 600), 0);
    EXPECT_EQ(sysQuillmereEtherRateProtGetConA(), 0x0075);
    EXPECT_EQ(sysQuillmereEtherRateProtGetConD(), 600);
    static std::vector<int> calls;
    calls.clear();
    sysQuillmereEtherRateProtHookAdd(0, [](int active) { calls.push_back(active); });
    sysQuillmereEtherRateProtHookAdd(1, [](int active) { calls.push_back(10 + active); });
    sysQuillmereEtherRateProtHookAdd(7, [](int) { calls.push_back(99); });
    std::uint64_t slept = 0;
    ASSERT_TRUE(board.runInTask([&] {
        for (int i = 0; i < 300; ++i) sysQuillmereEtherRateFilter(kUdpUnicast.data(), kUdpUnicast.size());
        const unsigned long before = tickGet();
        sysQuillmereEtherRateFilter(kTcpUnicast.data(), kTcpUnicast.size());
        slept = tickGet() - before;
    }));
    EXPECT_EQ(calls, (std::vector<int>{11, 1}));
    EXPECT_EQ(sysQuillmereIsRateProtActive(), 1);
    EXPECT_EQ(sysQuillmereEtherRateProtGetCount(), 1);
    EXPECT_EQ(slept, 2u);
    EXPECT_NE(board.console().find("goIntoRateProtection\r\n"), std::string::npos);
    kernel::clockAdvanceSysTicks(10 * 400 + 5);
    EXPECT_EQ(sysQuillmereIsRateProtActive(), 1);
    kernel::clockAdvanceSysTicks(400);
    EXPECT_EQ(sysQuillmereIsRateProtActive(), 0);
    EXPECT_EQ(calls, (std::vector<int>{11, 1, 10, 0}));
    EXPECT_EQ(sysQuillmereEtherRateProtIsUDPbroadcastStorm(), 0);
    stormResetForTest();
}

// Frames arriving at the board's Ethernet port reach the filter through the controller's receive
// interrupt and the network receive task: TCP unicast traffic passes, a flood of broadcasts trips
// protection, and a ring the task cannot empty in time loses the excess.
TEST(StormProtection, AFloodAtThePortTripsProtectionThroughTheReceivePath) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    stormResetForTest();
    ASSERT_EQ(sysQuillmereEtherRateLimitProtectionInit("motetsec", 0, 75, 10, 10, 600), 0);
    ASSERT_EQ(sysQuillmereEthernetRxInit(), 0);
    auto deliver = [](const Frame& f, int count) {
        int accepted = 0;
        for (int i = 0; i < count; ++i) accepted += hw::ethernetDeliver(f.data(), f.size()) ? 1 : 0;
        return accepted;
    };
    for (int batch = 0; batch < 4; ++batch) {
        ASSERT_EQ(deliver(kTcpUnicast, 200), 200);
        ASSERT_TRUE(kernel::clockSettle());
    }
    EXPECT_EQ(sysQuillmereIsRateProtActive(), 0);

    const Frame broadcast = frame(true, 17);
    ASSERT_EQ(deliver(broadcast, 150), 150);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(sysQuillmereIsRateProtActive(), 0);
    ASSERT_EQ(deliver(broadcast, 150), 150);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_EQ(sysQuillmereIsRateProtActive(), 1);
    EXPECT_EQ(sysQuillmereEtherRateProtGetCount(), 1);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2));  // the receive task sleeps before it reports
    EXPECT_NE(board.console().find("goIntoRateProtection\r\n"), std::string::npos);
    EXPECT_EQ(hw::ethernetOverruns(), 0u);

    // While protection holds the task sleeps 2 ticks a frame: the ring fills and drops the rest.
    EXPECT_EQ(deliver(broadcast, 300), 256);
    EXPECT_EQ(hw::ethernetOverruns(), 44u);
    stormResetForTest();
}

// The port wired to a host interface (loopback, in a namespace of the test's own). Nothing takes
// frames from the ring: the wire fills it, loses one frame and then waits a tick before it reads
// the next, so that a flood the receive path cannot keep up with costs a frame a tick.
int wireWaitsATickWhileTheRingIsFull() {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.path());
    net::PacketSocket sender;
    std::string why;
    if (!board.ok() || !sender.open("lo", 0x0800, &why) || !hw::ethernetWireAttach("lo", &why)) {
        return testsupport::kNoNamespace;
    }
    // The wire reads on the host's time, not the manual clock's: frames go out a few at a time, so
    // that the wire's socket buffer never overflows, until the ring is full and one is lost.
    const Frame broadcast = frame(true, 17);
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) sender.send(broadcast.data(), broadcast.size());
    };
    for (int sent = 0; hw::ethernetOverruns() == 0 && sent < 20000; sent += 4) {
        send(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto overrunsReach = [](std::uint64_t n) {
        for (int waited = 0; hw::ethernetOverruns() < n && waited < 30000; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return kernel::clockSettle() && hw::ethernetOverruns() == n;
    };
    send(4);  // they wait for the wire's next tick
    if (!overrunsReach(1)) return 3;
    if (!kernel::clockAdvanceSysTicks(1) || !overrunsReach(2)) return 4;
    return 0;
}

TEST(StormProtection, TheWireWaitsATickWhileTheRingIsFull) {
    const int code = testsupport::inFreshNetworkNamespace(wireWaitsATickWhileTheRingIsFull);
    if (code == testsupport::kNoNamespace) GTEST_SKIP() << "no user and network namespace, or no packet socket, here";
    EXPECT_EQ(code, 0);
}

}  // namespace
