// The DHCP client's callbacks on the network block's records: what each reply type and each option
// writes (uncommitted), what a repeated ACK or an option in Fixed mode leaves alone, short options,
// and the client's restart after giving up, carried out once the callback has returned.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/clock.h"
#include "net/ipdhcpc.h"
#include "net/ipnet.h"
#include "network_fixture.h"

namespace network_test {
namespace {

using Bytes = std::vector<u8>;

// inet_addr returns the address in network byte order, so copying its bytes puts the first number
// in yiaddr[0]. The other fields stay zero, so a test that needs a mask or router sets them
// itself.
Ipdhcpc_handle handleFor(const char* address) {
    Ipdhcpc_handle h{};
    h.ifindex = 1;
    const in_addr_t a = inet_addr(address);
    std::memcpy(h.yiaddr, &a, 4);
    return h;
}

// The callbacks as the client task calls them; a client that a test starts runs on the manual
// clock without a host interface.
class DhcpCallbacks : public NetworkTest {
protected:
    void SetUp() override {
        // The clock is started before the fixture and shut down after it, so everything the
        // fixture runs has a manual clock under it.
        kernel::clockStart(kernel::ClockMode::Manual);
        NetworkTest::SetUp();
        net::dhcpSetHostInterface("");
        coldStart();
        cycle();
        // One cycle has applied the fixed address, and DHCP mode is then set without another
        // cycle. The callbacks thus meet a record in DHCP mode, while no client has been started
        // by the block.
        nv()->ip_type = 1;
        commits().clear();
        calls().clear();
    }
    void TearDown() override {
        NetworkTest::TearDown();
        kernel::clockShutdown();
    }
    i32 reply(const char* address, int type) {
        Ipdhcpc_handle h = handleFor(address);
        return ipdhcpc_reply_callback(&h, type);
    }
    // Takes its own copy because the callback wants a writable pointer. The bytes are the option's
    // code, its length and then its data; the callback must return 1 for every option, even one it
    // does not recognise.
    void option(Bytes o) {
        Ipdhcpc_handle h = handleFor("0.0.0.0");
        EXPECT_EQ(ipdhcpc_option_callback(&h, o.data()), 1);
    }
    std::vector<std::size_t> committedOffsets() const {
        std::vector<std::size_t> offsets;
        for (const Commit& c : commits()) offsets.push_back(c.nv_offset);
        return offsets;
    }
};

TEST_F(DhcpCallbacks, AnAckOfANewAddressWritesItUncommittedAndTellsDnsSdAndProfinetOnce) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(reply("10.20.30.40", IPDHCPC_REPLY_ACK), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ipdhcpc_reply_callback :: received ACK on interface '1' with yiaddr '10.20.30.40'\n");
    EXPECT_EQ(narrow(nv()->ip_address), "10.20.30.40");
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].source, 4);
    EXPECT_EQ(u32{ram()->applied[0]}, network_dotted_to_word("10.20.30.40"));
    EXPECT_EQ(alarm6(), 0);
    EXPECT_EQ(g_DHCPRunning, 1);
    // The integer given to bonjour is the address in network byte order, exactly as inet_addr
    // returns it.
    EXPECT_EQ(calls(), (std::vector<std::string>{"bonjour " + std::to_string(inet_addr("10.20.30.40")), "profinet"}));

    // The same address again: running, nothing written, nobody told.
    commits().clear();
    calls().clear();
    // The flag is cleared by hand so that the repeated ACK has to set it again; left at 1, the
    // last check would prove nothing.
    g_DHCPRunning = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(reply("10.20.30.40", IPDHCPC_REPLY_ACK), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(commits().empty());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(g_DHCPRunning, 1);
}

TEST_F(DhcpCallbacks, ExpiryAndGivingUpShowZeroAndRaiseTheAlarmOnTheNextCycle) {
    for (int type : {IPDHCPC_REPLY_LEASE_EXPIRED, IPDHCPC_REPLY_GAVE_UP}) {
        testing::internal::CaptureStdout();
        // Each round begins with an ACK, so there is an address to lose and an alarm that is off.
        // In the second round the first one has already put the address back to zero, so the ACK
        // counts as new.
        reply("10.20.30.40", IPDHCPC_REPLY_ACK);
        cycle();
        EXPECT_EQ(alarm6(), 0);
        EXPECT_EQ(reply("10.20.30.40", type), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(type == IPDHCPC_REPLY_LEASE_EXPIRED
                               ? "ipdhcpc_reply_callback :: Lease expired on interface '1'\n"
                               : "ipdhcpc_reply_callback :: Restarting DHCP client after 4 retries\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(narrow(nv()->ip_address), "0.0.0.0");
        EXPECT_EQ(commits().back().source, 4);
        EXPECT_EQ(g_DHCPRunning, 0);
        // The failure time is set straight to its 15 s limit, so the alarm comes on the very next
        // cycle and not after another 15 s of waiting.
        EXPECT_EQ(g_time_till_dhcp_failure, 15.0f);
        cycle();
        EXPECT_EQ(alarm6(), 1) << type;
    }
}

TEST_F(DhcpCallbacks, OfferNakAndLeaseInstallation) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(reply("10.1.1.9", IPDHCPC_REPLY_OFFER), 0);
    EXPECT_EQ(reply("10.1.1.9", IPDHCPC_REPLY_NAK), 0);
    Ipdhcpc_handle h = handleFor("10.1.1.9");
    // Mask and router hold the first number in the high byte, unlike the bytes of yiaddr:
    // 0x0A010101 is 10.1.1.1.
    h.mask = 0xFFFF0000u;
    h.router = 0x0A010101u;
    EXPECT_EQ(ipdhcpc_reply_callback(&h, IPDHCPC_REPLY_IFLEASE), 0);
    h.ifindex = 9;
    // Interface 9 does not exist, so the installation fails and its -1 is passed on. The checks
    // below show that the stack still has the lease from interface 1.
    EXPECT_EQ(ipdhcpc_reply_callback(&h, IPDHCPC_REPLY_IFLEASE), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ipdhcpc_reply_callback :: received OFFER on interface '1'\n"
              "ipdhcpc_reply_callback :: received NAK on interface '1'\n"
              "ipdhcpc_reply_callback :: ipdhcpc_iflease() failed on interface '9', err = -1\n");
    std::uint32_t address = 0, mask = 0;
    ASSERT_EQ(ipnet_if_ipv4("motetsec0", &address, &mask), 0);
    EXPECT_EQ(address, 0x0A010109u);
    EXPECT_EQ(mask, 0xFFFF0000u);
    EXPECT_EQ(ipnet_default_gateway(), 0x0A010101u);
    // Installing a lease configures the stack alone; the record's texts are written by the ACK and
    // the options.
    EXPECT_TRUE(commits().empty());
}

TEST_F(DhcpCallbacks, OptionsFillTheRecordsFirstEntryOnlyAndShortOnesWriteNothing) {
    const std::string longName(200, 'n');
    // The length byte says 200, but the record keeps 100 characters of the host name, as checked
    // below.
    Bytes hostName{12, 200};
    hostName.insert(hostName.end(), longName.begin(), longName.end());
    struct Case {
        Bytes option;
        const char* printed;
    };
    // Where an option lists two addresses, only the first is kept. Times are big-endian: 0x0E10 is
    // 3600, 0x0708 is 1800 and 0x0C4E is 3150. The domain name has a length of 9 but ends at its
    // zero byte, which leaves "plant".
    const Case cases[] = {
        {{1, 4, 255, 255, 252, 0}, "DHCP : subnet mask 255.255.252.0\n"},
        {{3, 8, 10, 0, 0, 1, 10, 0, 0, 2}, "DHCP : default gateway (router) 10.0.0.1\n"},
        {{6, 8, 10, 0, 0, 53, 10, 0, 0, 54}, "DHCP : DNS 10.0.0.53\n"},
        {{42, 8, 10, 0, 0, 123, 10, 0, 0, 124}, "DHCP : NTP server 10.0.0.123\n"},
        {hostName, nullptr},
        {{15, 9, 'p', 'l', 'a', 'n', 't', 0, 'x', 'y', 'z'}, "DHCP : domain name plant\n"},
        {{28, 4, 10, 0, 3, 255}, "DHCP : broadcast address 10.0.3.255\n"},
        {{51, 4, 0, 0, 0x0E, 0x10}, "DHCP : lease time 3600\n"},
        {{53, 1, 5}, "DHCP : message type, not used\n"},
        {{54, 4, 10, 0, 0, 1}, "DHCP : server identifier 10.0.0.1\n"},
        {{58, 4, 0, 0, 0x07, 0x08}, "DHCP : Renewal(T1) Time Value: 1800\n"},
        {{59, 4, 0, 0, 0x0C, 0x4E}, "DHCP : Rebinding(T2) Time Value: 3150\n"},
        {{99, 2, 1, 2}, "DHCP : unrecognised option code 99, len 2\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        option(c.option);
        const std::string out = testing::internal::GetCapturedStdout();
        // The host name row has no expected text, so its output is captured but not compared.
        if (c.printed != nullptr) EXPECT_EQ(out, c.printed);
    }
    // All 13 options count, including the message type and the unrecognised code 99, which write
    // no value.
    EXPECT_EQ(u32{ram()->dhcp_option_count}, 13u);
    EXPECT_EQ(ram()->dhcp_options_seen, 1);
    EXPECT_EQ(narrow(nv()->subnet_mask), "255.255.252.0");
    EXPECT_EQ(u32{ram()->applied[1]}, network_dotted_to_word("255.255.252.0"));
    EXPECT_EQ(narrow(nv()->gateway), "10.0.0.1");
    EXPECT_EQ(u32{ram()->applied[2]}, network_dotted_to_word("10.0.0.1"));
    EXPECT_EQ(narrow(nv()->dns_server), "10.0.0.53");
    EXPECT_EQ(narrow(nv()->sntp_server), "10.0.0.123");
    EXPECT_EQ(narrow(ram()->dhcp_host_name), std::string(100, 'n'));
    EXPECT_EQ(narrow(ram()->dhcp_domain), "plant");
    EXPECT_EQ(narrow(ram()->dhcp_broadcast), "10.0.3.255");
    EXPECT_EQ(narrow(ram()->dhcp_server_id), "10.0.0.1");
    EXPECT_EQ(u32{ram()->dhcp_lease}, 3600u);
    EXPECT_EQ(u32{ram()->dhcp_t1}, 1800u);
    EXPECT_EQ(u32{ram()->dhcp_t2}, 3150u);
    for (const Commit& c : commits()) EXPECT_EQ(c.source, 4) << c.nv_offset;

    // Shorter than their value: unrecognised, nothing written.
    commits().clear();
    // Each vector holds just the bytes its length announces, so a callback that read a full
    // four-byte value would run past the end of the data. The length has to be checked before
    // anything is read.
    const Bytes shortOptions[] = {{1, 2, 255, 255}, {3, 3, 10, 0, 0}, {6, 0},     {42, 1, 9}, {51, 2, 0, 1},
                                  {54, 3, 1, 2, 3}, {58, 0},          {59, 1, 1}, {28, 0}};
    for (const Bytes& o : shortOptions) {
        testing::internal::CaptureStdout();
        option(o);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "DHCP : unrecognised option code " + std::to_string(o[0]) + ", len " + std::to_string(o[1]) + "\n");
    }
    EXPECT_TRUE(commits().empty());
    EXPECT_EQ(narrow(nv()->subnet_mask), "255.255.252.0");
    EXPECT_EQ(u32{ram()->dhcp_lease}, 3600u);
}

TEST_F(DhcpCallbacks, InFixedModeOptionsOnlyCount) {
    nv()->ip_type = 0;
    option({1, 4, 255, 0, 0, 0});
    option({3, 4, 10, 9, 9, 9});
    // The counter rises in Fixed mode too, but the seen flag stays 0 and the mask keeps its
    // default, so a late option cannot overwrite a fixed setting.
    EXPECT_EQ(u32{ram()->dhcp_option_count}, 2u);
    EXPECT_EQ(ram()->dhcp_options_seen, 0);
    EXPECT_TRUE(commits().empty());
    EXPECT_EQ(narrow(nv()->subnet_mask), "255.255.255.0");
}

// The real client without a host interface: nothing is sent, so discovering runs through its
// retries and gives up; the callback's stop and start then restart it.
TEST_F(DhcpCallbacks, GivingUpRestartsTheClientAfterTheCallbackReturned) {
    testing::internal::CaptureStdout();
    // SetUp left DHCP mode set without a cycle. One cycle in Fixed mode and one after the change
    // let the block see the switch and start the client itself.
    nv()->ip_type = 0;
    cycle();
    nv()->ip_type = 1;
    cycle();
    EXPECT_EQ(g_DHCPStarted, 1);
    EXPECT_EQ(nv()->ip_type, 1);
    const std::size_t mark = ipnet::history().size();
    // 4 + 8 + 16 + 32 + 64 s of unanswered DISCOVERs.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(123 * 60));
    EXPECT_TRUE(stackSince(mark).empty());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(2 * 60));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Restarting DHCP client after 4 retries"), std::string::npos) << out;
    const std::vector<std::string> seen = stackSince(mark);
    // Stops the test before the indexed reads below if fewer than three commands were recorded.
    ASSERT_GE(seen.size(), 3u);
    // The order matters: the old client is taken off the interface and the interface goes down
    // before DHCP is brought up again.
    EXPECT_EQ(seen[0], "ifconfig motetsec0 inet -dhcp");
    EXPECT_EQ(seen[1], "ifconfig motetsec0 down");
    EXPECT_EQ(seen[2], "ifconfig motetsec0 inet dhcp up");
    EXPECT_EQ(g_DHCPStarted, 1);
    EXPECT_EQ(nv()->ip_type, 1);
    EXPECT_EQ(narrow(nv()->ip_address), "0.0.0.0");

    // The restarted client gives up again a full round later: it really started over.
    testing::internal::CaptureStdout();
    // The restart came at about 124 s and the clock stands at 125 s, so the next round ends near
    // 248 s. At 247 s there is no message yet, and at 250 s there must be one.
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(122 * 60));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Restarting"), std::string::npos);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(3 * 60));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Restarting"), std::string::npos);
}

}  // namespace
}  // namespace network_test
