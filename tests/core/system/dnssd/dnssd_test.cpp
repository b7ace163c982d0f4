// DNS-SD without a network: the TXT records byte for byte, the command pipe's errors, the platform
// entries' refusals and the wait task BONJ prints. The services on a real link are the end-to-end
// test's (tests/app/dhcp_dnssd.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dnssd/bonjour.h"
#include "dnssd/mdns_platform.h"
#include "ios/ios.h"
#include "ios/pipe_dev.h"
#include "kernel/clock.h"

namespace {

using Bytes = std::vector<u8>;

// Words with two different bytes, such as 0x0C35, make a swapped byte order show up in the
// comparison. The station name stays empty from the value initialisation.
BonjourConfig identity() {
    BonjourConfig c{};
    c.txtVendor = 0x0C35;
    c.txtType = 0x0001;
    c.txtSoftwareVersion = 0x0243;
    c.txtHardwareVersion = 2;
    c.txtModbusAddress = 0x00F7;
    c.txtSerialNumber = 0;
    return c;
}

// The builder writes into out and returns the length used. The buffer must hold the longest record
// built here, 291 bytes for PROFINET with a 240-character station.
Bytes txt(u8 kind, const BonjourConfig& c) {
    u8 out[320];
    return Bytes(out, out + bonjour_build_txt(kind, c, out));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A braced part is a list of byte values: {8} adds the single byte 8, not eight bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(BonjourTxt, EachServiceCarriesTheIdentityAsRawBigEndianWords) {
    // Each string starts with a length byte that counts key, equals sign and value but not itself:
    // "vendor=" is 7 characters plus a 2-byte word, so 9. The five strings take 9 + 10 + 8 + 9 + 9
    // = 45 bytes.
    const Bytes common = concat({{8},
                                 text("txtver="),
                                 {0x01},
                                 {9},
                                 text("vendor="),
                                 {0x0C, 0x35},
                                 {7},
                                 text("type="),
                                 {0x00, 0x01},
                                 {8},
                                 text("swver="),
                                 {0x02, 0x43},
                                 {8},
                                 text("hwver="),
                                 {0x00, 0x02}});
    ASSERT_EQ(common.size(), 45u);
    // Modbus adds 6 bytes for the serial number and 10 for the address, 45 + 16 = 61. The zero
    // serial number is still sent as two bytes.
    const Bytes modbus = concat({common, {5}, text("sn="), {0, 0}, {9}, text("mbaddr="), {0x00, 0xF7}});
    EXPECT_EQ(txt(BONJOUR_MODBUS, identity()), modbus);
    EXPECT_EQ(modbus.size(), 61u);
    EXPECT_EQ(txt(BONJOUR_ETHERNETIP, identity()), common);
    EXPECT_EQ(txt(BONJOUR_HTTP, identity()), common);

    BonjourConfig c = identity();
    // An empty station name still yields the "name=" key, with length 5.
    EXPECT_EQ(txt(BONJOUR_PROFINET, c), concat({common, {5}, text("name=")}));
    const std::string station(240, 's');
    std::snprintf(c.stationName, sizeof c.stationName, "%s", station.c_str());
    const Bytes profinet = txt(BONJOUR_PROFINET, c);
    ASSERT_EQ(profinet.size(), 51u + 240u);
    // The name string begins right after the 45 common bytes. Its length byte is 5 + 240 = 245,
    // and the whole record is 45 + 1 + 245 = 291 bytes.
    EXPECT_EQ(profinet[45], 245);
    EXPECT_EQ(Bytes(profinet.begin() + 46, profinet.begin() + 51), text("name="));
    EXPECT_EQ(profinet.back(), 's');
}

class MdnsPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        ios::iosReset();
        bonjour_reset();
    }
    // The pipe is closed here because a test may leave it open, while the next one may expect
    // commands to fail for want of a pipe.
    void TearDown() override {
        mdns_close_command_pipe();
        bonjour_reset();
        kernel::clockShutdown();
    }
    // Asks the pipe for its message count through a second descriptor, without reading any
    // message. The result stays -1 if the ioctl writes nothing, so a failed query can't pass for
    // an empty pipe.
    static int queued() {
        const int fd = ios::iosOpen(kMdnsPipe, O_RDONLY | O_NONBLOCK);
        int n = -1;
        ios::iosIoctl(fd, ios::FIONMSGS, reinterpret_cast<std::intptr_t>(&n));
        ios::iosClose(fd);
        return n;
    }
};

TEST_F(MdnsPlatform, CommandsNeedThePipeAndEachFitsOneOfItsMessages) {
    EXPECT_EQ(mdns_send_command(MDNS_COMMAND_WAKE), mStatus_NotInitializedErr);
    ASSERT_EQ(mdns_open_command_pipe(), mStatus_NoError);
    EXPECT_NE(mdns_open_command_pipe(), mStatus_NoError) << "one pipe";
    // 32 commands fill the pipe exactly; the count shows one message for each, and the 33rd is
    // refused with an error instead of waiting for room.
    for (int k = 0; k < 32; ++k) ASSERT_EQ(mdns_send_command(MDNS_COMMAND_WAKE), mStatus_NoError) << k;
    EXPECT_EQ(queued(), 32);
    EXPECT_EQ(mdns_send_command(MDNS_COMMAND_WAKE), mStatus_TransportErr) << "a full pipe takes no byte";

    // Running a command directly needs neither the pipe nor an mDNS object for a wake; 0 and 5 are
    // refused as unknown commands.
    EXPECT_EQ(mdns_run_command(nullptr, MDNS_COMMAND_WAKE), mStatus_NoError);
    EXPECT_EQ(mdns_run_command(nullptr, 0), mStatus_UnsupportedErr);
    EXPECT_EQ(mdns_run_command(nullptr, 5), mStatus_UnsupportedErr);
}

TEST_F(MdnsPlatform, AddressChangesDoNothingUntilConfiguredAndRunning) {
    // With the pipe open, a count of 0 means that nothing was sent, not that sending was
    // impossible.
    ASSERT_EQ(mdns_open_command_pipe(), mStatus_NoError);
    Bonjour_reconfigure(inet_addr("10.1.2.3"));
    // The address change is tried both before and after the state is set: the state alone is not
    // enough to queue a command.
    bonjour_set_state(1);
    Bonjour_reconfigure(inet_addr("10.1.2.4"));
    Bonjour_reconfigure_service(BONJOUR_MODBUS, 7, nullptr);
    EXPECT_EQ(queued(), 0) << "no mDNS object: nothing is advertised";
}

TEST_F(MdnsPlatform, SendRefusesIpv6AndAnInterfaceWithoutSocket) {
    MdnsInterface none;
    const u8 message[12] = {};
    // The same socketless interface gives a different error for version 6 than for version 4, so
    // the IP version is what decides here.
    EXPECT_EQ(mDNSPlatformSendUDP(nullptr, message, message + sizeof message, &none, 6, 0, 5353),
              mStatus_UnsupportedErr);
    EXPECT_EQ(mDNSPlatformSendUDP(nullptr, message, message + sizeof message, &none, 4, kMdnsGroup, 5353),
              mStatus_UnknownErr);
    EXPECT_EQ(mDNSPlatformSendUDP(nullptr, message, message + sizeof message, nullptr, 4, kMdnsGroup, 5353),
              mStatus_UnknownErr);
}

// Port 0 asks for any port, and the one chosen comes back through the pointer. Repeating it makes
// a choice outside the range less likely to slip through.
TEST_F(MdnsPlatform, AnyPortAskedIsOneOfTheDynamicRange) {
    for (int k = 0; k < 8; ++k) {
        u16 port = 0;
        const int fd = mDNSPlatformUDPSocket(nullptr, &port);
        if (fd < 0) GTEST_SKIP() << "no multicast membership possible on this host's default interface";
        EXPECT_GE(port, 49152);
        EXPECT_LE(port, 65535);
        mDNSPlatformUDPClose(fd);
    }
}

TEST(MdnsPlatformEntries, SockPtonMemoryAndTimeouts) {
    sockaddr_in a{};
    EXPECT_EQ(mDNSPlatform_sock_pton("10.20.30.40", AF_INET, &a, sizeof a), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(a.sin_addr.s_addr, inet_addr("10.20.30.40"));
    // Only the family differs from the accepted call above, and in the next call only the size: 8
    // bytes are too few for a sockaddr_in.
    EXPECT_EQ(mDNSPlatform_sock_pton("10.20.30.40", AF_INET6, &a, sizeof a), 47);
    EXPECT_EQ(mDNSPlatform_sock_pton("10.20.30.40", AF_INET, &a, 8), 22);

    EXPECT_EQ(mDNSPlatformMemAllocate(0), nullptr);
    mDNSPlatformMemFree(nullptr);
    EXPECT_EQ(mDNSPlatformUTC(), -1);

    struct Case {
        i32 ticks, rate;
        long seconds, micros;
    };
    // Whole seconds are ticks / rate; the microseconds are the remaining ticks plus one, times
    // 1000000 / rate in integer division. At 60 ticks a second, 125 gives 2 s and (5 + 1) * 16666
    // = 99996. At 100, 99 gives 100 * 10000, a full second, which is carried into the seconds.
    // Zero and negative ticks give no wait, without the extra tick.
    const Case cases[] = {
        {0, 60, 0, 0},      {-5, 60, 0, 0},      {1, 60, 0, 33332}, {59, 60, 0, 999960},
        {60, 60, 1, 16666}, {125, 60, 2, 99996}, {99, 100, 1, 0},   {250, 100, 2, 510000},
    };
    for (const Case& c : cases) {
        // No case expects -1, so an output left unwritten fails the comparison.
        long seconds = -1, micros = -1;
        mdns_timeout(c.ticks, c.rate, &seconds, &micros);
        EXPECT_EQ(seconds, c.seconds) << c.ticks << "@" << c.rate;
        EXPECT_EQ(micros, c.micros) << c.ticks << "@" << c.rate;
    }
}

}  // namespace
