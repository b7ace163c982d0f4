// The network block: its stored layout and defaults, the fixed-address and DHCP paths of its
// execute, DNS, the rules, and what the rest of the system reads from it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ostream>

#include "access/connection.h"
#include "access/security_services.h"
#include "net/ipnet.h"
#include "network_fixture.h"
#include "param/passwords.h"
#include "param/value.h"
#include "slave/net_settings.h"

namespace network_test {
namespace {

// Searching backwards from position 0 can match only at the start, so this counts entries that
// begin with the prefix. A short prefix also counts longer commands: "ifconfig motetsec0 inet"
// includes the "inet add" and "inet dhcp" forms.
std::size_t count(const std::vector<std::string>& v, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(v.begin(), v.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

// Reads by raw offset and not by member, so a field that moves inside network_nv_t fails the
// layout test even when code using its name still compiles.
u8 byteAt(const network_nv_t* nv, std::size_t offset) { return reinterpret_cast<const u8*>(nv)[offset]; }
// The terminating zero is part of the returned vector, so its data() can be handed straight to
// netValidIPAddress.
std::vector<char16be> wide(const char* text) {
    std::vector<char16be> out;
    for (; *text != '\0'; ++text) out.push_back(static_cast<u8>(*text));
    out.push_back(0);
    return out;
}
std::string textAt(const network_nv_t* nv, std::size_t offset) {
    return narrow(reinterpret_cast<const char16be*>(reinterpret_cast<const u8*>(nv) + offset));
}

TEST_F(NetworkTest, ColdStartWritesTheDefaultsAtTheirStoredOffsetsAndLeavesPeriod) {
    // Byte 564 gets a value before the cold start because the test must show that it survives; the
    // byte table below expects the same 5 there.
    reinterpret_cast<u8*>(nv())[564] = 5;
    network_cold_start(0, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0);
    struct TextCase {
        std::size_t offset;
        const char* text;
    } const texts[] = {{0, "192.168.111.222"}, {36, "255.255.255.0"},   {72, "0.0.0.0"},     {110, "0.0.0.0"},
                       {148, "0.0.0.0"},       {350, "0.0.0.0"},        {566, "/archive"},   {768, "192.168.111.1"},
                       {970, "anonymous"},     {1230, "192.168.111.2"}, {1432, "anonymous"}, {1692, "/history"},
                       {1894, "history"},      {2154, "192.168.111.1"}};
    for (const TextCase& t : texts) EXPECT_EQ(textAt(nv(), t.offset), t.text) << t.offset;
    struct ByteCase {
        std::size_t offset;
        u8 value;
    } const bytes[] = {{108, 0}, {146, 0},  {552, 1},  {553, 0},  {554, 1},  {555, 0},  {556, 0},
                       {557, 1}, {558, 1},  {559, 1},  {560, 1},  {561, 1},  {562, 0},  {563, 0},
                       {564, 5}, {2190, 1}, {2192, 0}, {2193, 0}, {2194, 0}, {2195, 1}, {2196, 1}};
    for (const ByteCase& b : bytes) EXPECT_EQ(byteAt(nv(), b.offset), b.value) << b.offset;
    // Every stored password is a scrambled empty text: salt only, no built-in password.
    for (std::size_t offset : {1052u, 1514u, 1976u}) EXPECT_EQ(textAt(nv(), offset).size(), 8u) << offset;
    // A default is written with source 0, the source the Fixed mode tests also look for; values
    // that come from DHCP carry source 4.
    for (const Commit& c : commits()) EXPECT_EQ(c.source, 0) << c.nv_offset;
    EXPECT_EQ(narrow(ram()->mac), "00:00:00:00:00:00");
}

TEST_F(NetworkTest, FirstCycleAppliesTheStoredFixedAddressWithoutARouteForGatewayZero) {
    coldStart();
    cycle();
    // The whole list is compared, so an extra command, a missing one or another order fails. No
    // "routec add default" appears because the default gateway is 0.0.0.0.
    EXPECT_EQ(stackSince(0), (std::vector<std::string>{
                                 "ipAttach motetsec0",
                                 "sysvar iptcp.AllowTinyWindow=1",
                                 "ifconfig motetsec0 inet 192.168.111.222",
                                 "ifconfig motetsec0 inet add 192.168.111.222 netmask 255.255.255.0 up",
                                 "sysvar ipdnsc.primaryns=0.0.0.0",
                                 "dns flush",
                             }));
    std::uint32_t address = 0, mask = 0;
    ASSERT_EQ(ipnet_if_ipv4("motetsec0", &address, &mask), 0);
    EXPECT_EQ(address, 0xC0A86FDEu);
    EXPECT_EQ(mask, 0xFFFFFF00u);
    EXPECT_EQ(ipnet_default_gateway(), 0u);
    u32 words[3];
    netGetEIPNetworkInfo(words);
    EXPECT_EQ(words[0], 0xDE6FA8C0u);
    EXPECT_EQ(words[1], 0x00FFFFFFu);
    EXPECT_EQ(words[2], 0u);
    EXPECT_EQ(narrow(ram()->mac), "02:1A:2B:3C:4D:EF");
    // The text is 01 followed by the MAC digits without colons. The comparison is case-sensitive,
    // so the lower-case d is part of what is expected.
    EXPECT_EQ(narrow(ram()->client_id), "01021A2B3C4dEF");
    EXPECT_EQ(narrow(ram()->local_host), "bootHost");
    EXPECT_EQ(narrow(ram()->dhcp_server_id), "motetsec0");
    EXPECT_EQ(alarm6(), 0);
    EXPECT_EQ(count(calls(), "profinet"), 1u);
    char text[16];
    EXPECT_EQ(netIfAddrGet("motetsec0", text), 0);
    EXPECT_STREQ(text, "192.168.111.222");
    // An interface name that is not known gives 255, where a found one gives 0.
    EXPECT_EQ(netIfAddrGet("eth9", text), 255);
}

TEST_F(NetworkTest, AnInvalidFixedAddressIsNotAppliedAndTheLastOneComesBackCommitted) {
    coldStart();
    cycle();
    // The history keeps growing over the test, so its size is noted here and stackSince(mark)
    // returns just the commands that came later.
    const std::size_t mark = ipnet::history().size();
    setText(nv()->ip_address, "256.1.1.1");
    cycle();
    EXPECT_EQ(narrow(nv()->ip_address), "192.168.111.222");
    EXPECT_TRUE(stackSince(mark).empty());
    // Exactly one commit is allowed: the restored text at offset 0. The refused text must not show
    // up as a commit of its own.
    ASSERT_EQ(commits().size(), 1u);
    EXPECT_EQ(commits()[0].nv_offset, 0u);
    EXPECT_EQ(commits()[0].text, "192.168.111.222");
    EXPECT_EQ(commits()[0].source, 0);
}

TEST_F(NetworkTest, EachChangedFieldAppliesTheWholeConfigurationAndAGatewayAddsTheRoute) {
    coldStart();
    cycle();
    const std::size_t mark = ipnet::history().size();
    setText(nv()->subnet_mask, "255.255.0.0");
    setText(nv()->gateway, "192.168.1.1");
    cycle();
    const std::vector<std::string> seen = stackSince(mark);
    // Two fields changed, so the configuration is applied twice in one cycle. Both texts were in
    // place before the cycle, so both passes carry the new mask and the new gateway.
    EXPECT_EQ(count(seen, "ifconfig motetsec0 inet add 192.168.111.222 netmask 255.255.0.0 up"), 2u);
    EXPECT_EQ(count(seen, "routec add default 192.168.1.1"), 2u);
    EXPECT_EQ(ipnet_default_gateway(), 0xC0A80101u);
    cycle();
    EXPECT_EQ(stackSince(mark).size(), seen.size());  // nothing changed: nothing applied
}

// Address, mask and gateway written in one burst, from an interface on 192.168.111.222/24 with a
// default route: what the stack holds after the next cycle. An invalid text never reaches it and
// comes back as the last applied one; gateway 0.0.0.0 removes the route at once.
struct WriteCase {
    const char *ip, *mask, *gateway;                  // written (nullptr: left as it is)
    const char *shown_ip, *shown_mask, *shown_gw;     // the fields after the cycle
    std::uint32_t address, netmask, default_gateway;  // the stack
};

// Prints the written texts when a parameterised case fails. A null pointer must not be streamed as
// a C string, so a field that is left alone prints as "-".
std::ostream& operator<<(std::ostream& out, const WriteCase& c) {
    return out << (c.ip != nullptr ? c.ip : "-") << " / " << (c.mask != nullptr ? c.mask : "-") << " / "
               << (c.gateway != nullptr ? c.gateway : "-");
}

class NetworkWrites : public NetworkTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(NetworkWrites, TheStackHoldsOnlyValidSettings) {
    const WriteCase& c = GetParam();
    coldStart();
    setText(nv()->gateway, "192.168.111.1");
    cycle(2);
    ASSERT_EQ(ipnet_default_gateway(), 0xC0A86F01u);
    const std::size_t mark = ipnet::history().size();
    // All the writes happen before the one cycle, so the block sees them as a single burst and has
    // to judge each text separately: a bad mask must not hold back a good address.
    if (c.ip != nullptr) setText(nv()->ip_address, c.ip);
    if (c.mask != nullptr) setText(nv()->subnet_mask, c.mask);
    if (c.gateway != nullptr) setText(nv()->gateway, c.gateway);
    cycle();
    EXPECT_EQ(narrow(nv()->ip_address), c.shown_ip);
    EXPECT_EQ(narrow(nv()->subnet_mask), c.shown_mask);
    EXPECT_EQ(narrow(nv()->gateway), c.shown_gw);
    std::uint32_t address = 0, mask = 0;
    ASSERT_EQ(ipnet_if_ipv4("motetsec0", &address, &mask), 0);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(mask, c.netmask);
    EXPECT_EQ(ipnet_default_gateway(), c.default_gateway);
    // The applied words follow the stack, and no command carried a refused text.
    u32 words[3];
    netGetEIPNetworkInfo(words);
    // The three words come in the order address, mask, gateway. They are compared with the texts
    // the fields show after the cycle, so a refused text that left its mark in the words would
    // fail even if the stack were right.
    EXPECT_EQ(words[0], network_dotted_to_word(c.shown_ip));
    EXPECT_EQ(words[1], network_dotted_to_word(c.shown_mask));
    EXPECT_EQ(words[2], network_dotted_to_word(c.shown_gw));
    for (const std::string& command : stackSince(mark)) {
        for (const char* text : {c.ip, c.mask, c.gateway}) {
            // Only refused texts are searched for, since accepted ones belong in the commands. The
            // search finds substrings, so a new case must not pair a refused text with an accepted
            // one that contains it, such as 1.2.3 with 1.2.3.4.
            if (text != nullptr && netValidIPAddress(wide(text).data()) == 0)
                EXPECT_EQ(command.find(text), std::string::npos) << command;
        }
    }
    // One more cycle without a write shows that the route stays as it is and that restoring a
    // refused text is not itself taken for a new change.
    cycle();
    EXPECT_EQ(ipnet_default_gateway(), c.default_gateway);
}

INSTANTIATE_TEST_SUITE_P(
    AddressMaskGateway, NetworkWrites,
    ::testing::Values(WriteCase{"10.1.1.5", "255.255.0.0", "10.1.1.1", "10.1.1.5", "255.255.0.0", "10.1.1.1",
                                0x0A010105u, 0xFFFF0000u, 0x0A010101u},
                      WriteCase{"10.1.1.5", "255.255.255.256", nullptr, "10.1.1.5", "255.255.255.0", "192.168.111.1",
                                0x0A010105u, 0xFFFFFF00u, 0xC0A86F01u},
                      WriteCase{"10.1.1.5", "1..2.3", "0.0.0.0", "10.1.1.5", "255.255.255.0", "0.0.0.0", 0x0A010105u,
                                0xFFFFFF00u, 0u},
                      WriteCase{nullptr, "garbage", nullptr, "192.168.111.222", "255.255.255.0", "192.168.111.1",
                                0xC0A86FDEu, 0xFFFFFF00u, 0xC0A86F01u},
                      WriteCase{"256.1.1.1", "255.255.0.0", nullptr, "192.168.111.222", "255.255.0.0", "192.168.111.1",
                                0xC0A86FDEu, 0xFFFF0000u, 0xC0A86F01u},
                      WriteCase{nullptr, nullptr, "0.0.0.0", "192.168.111.222", "255.255.255.0", "0.0.0.0", 0xC0A86FDEu,
                                0xFFFFFF00u, 0u},
                      WriteCase{nullptr, nullptr, "1.2.3", "192.168.111.222", "255.255.255.0", "192.168.111.1",
                                0xC0A86FDEu, 0xFFFFFF00u, 0xC0A86F01u},
                      WriteCase{"10.1.1.5", "255.255.255.0.0", "10.1.1.300", "10.1.1.5", "255.255.255.0",
                                "192.168.111.1", 0x0A010105u, 0xFFFFFF00u, 0xC0A86F01u}));

TEST_F(NetworkTest, AnAddressOfZeroRunsNoCommandButStillReportsTheChange) {
    coldStart();
    // The zero address is written before the first cycle, so no earlier address has been applied
    // and the count over the full history can be zero.
    setText(nv()->ip_address, "0.0.0.0");
    cycle();
    EXPECT_EQ(count(stackSince(0), "ifconfig motetsec0 inet"), 0u);
    u32 words[3];
    netGetEIPNetworkInfo(words);
    EXPECT_EQ(words[0], 0u);
    // The change is still announced, once to each listener, and the address passed on is 0.
    EXPECT_EQ(count(calls(), "bonjour 0"), 1u);
    EXPECT_EQ(count(calls(), "profinet"), 1u);
}

TEST_F(NetworkTest, DnsFollowsEnableAndAnUnusableServerIsReported) {
    coldStart();
    cycle();
    std::size_t mark = ipnet::history().size();
    setText(nv()->dns_server, "10.1.2.3");
    nv()->dns_enable = 1;
    testing::internal::CaptureStdout();
    cycle();
    // The output is compared in full, so the change must be reported once and without a complaint
    // about the address.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Network : DNS Change Detected\n");
    EXPECT_EQ(ipcom_sysvar_get("ipdnsc.primaryns"), "10.1.2.3");
    EXPECT_EQ(count(stackSince(mark), "dns flush"), 1u);

    setText(nv()->dns_server, "dns.example");
    testing::internal::CaptureStdout();
    cycle();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Network : DNS Change Detected\nNetwork : invalid DNS address supplied\n");
    EXPECT_EQ(ipcom_sysvar_get("ipdnsc.primaryns"), "10.1.2.3");

    nv()->dns_enable = 0;
    // The mark moves forward so that the flush from enabling DNS is not counted again; disabling
    // must cause one of its own and set the server to 0.0.0.0.
    mark = ipnet::history().size();
    testing::internal::CaptureStdout();
    cycle();
    // The captured text is dropped here; the read is needed to end the capture.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ipcom_sysvar_get("ipdnsc.primaryns"), "0.0.0.0");
    EXPECT_EQ(count(stackSince(mark), "dns flush"), 1u);
}

TEST_F(NetworkTest, DhcpWithoutAServerShowsZeroUncommittedRaisesTheAlarmAndFixedRestoresTheDefaults) {
    coldStart();
    setText(nv()->ip_address, "10.9.8.7");
    cycle();
    nv()->ip_type = 1;
    cycle();
    EXPECT_EQ(narrow(nv()->ip_address), "0.0.0.0");
    // The search takes the first record for offset 0, so the zero written on entering DHCP mode
    // must be the first recorded write of the address. Its source 4 marks it as a value that is
    // shown but not stored.
    const auto address0 =
        std::find_if(commits().begin(), commits().end(), [](const Commit& c) { return c.nv_offset == 0; });
    ASSERT_NE(address0, commits().end());
    EXPECT_EQ(address0->text, "0.0.0.0");
    EXPECT_EQ(address0->source, 4);
    EXPECT_EQ(count(ipnet::history(), "ifconfig motetsec0 inet dhcp up"), 1u);

    // 15 s of engine time at 125 ms per cycle: the second cycle above was the first in DHCP mode.
    cycle(118);
    EXPECT_NE(alarm6(), 1);
    cycle();
    EXPECT_EQ(alarm6(), 1);

    // Earlier records are dropped so that the list below holds just what the return to Fixed mode
    // writes.
    commits().clear();
    nv()->ip_type = 0;
    cycle();
    EXPECT_EQ(alarm6(), 0);
    EXPECT_EQ(narrow(nv()->ip_address), "192.168.111.222");
    EXPECT_EQ(narrow(nv()->subnet_mask), "255.255.255.0");
    EXPECT_EQ(narrow(nv()->gateway), "0.0.0.0");
    std::vector<std::pair<std::size_t, std::string>> committed;
    for (const Commit& c : commits()) {
        // Writes with another source are left out, so the comparison covers the stored settings
        // alone: address, mask and gateway, once each and in that order.
        if (c.source == 0) committed.emplace_back(c.nv_offset, c.text);
    }
    EXPECT_EQ(committed, (std::vector<std::pair<std::size_t, std::string>>{
                             {0, "192.168.111.222"}, {36, "255.255.255.0"}, {72, "0.0.0.0"}}));
    std::uint32_t address = 0;
    ipnet_if_ipv4("motetsec0", &address, nullptr);
    EXPECT_EQ(address, 0xC0A86FDEu);
}

TEST_F(NetworkTest, ALeaseThenFixedKeepsAndCommitsTheLeasedSettings) {
    coldStart();
    cycle();
    nv()->ip_type = 1;
    cycle();
    // The DHCP client's start and its ACK, as its callbacks leave them.
    g_DHCPStarted = 1;
    setText(nv()->ip_address, "172.16.5.9");
    setText(nv()->subnet_mask, "255.255.0.0");
    setText(nv()->gateway, "172.16.0.1");
    g_DHCPRunning = 1;
    // 200 cycles of 125 ms are 25 s, well past the 15 s limit, so the alarm stays off because of
    // the running flag and not for lack of time.
    cycle(200);
    EXPECT_NE(alarm6(), 1);

    commits().clear();
    nv()->ip_type = 0;
    cycle(2);
    // Leaving DHCP mode must release the interface from DHCP once, even though two cycles run.
    EXPECT_EQ(count(ipnet::history(), "ifconfig motetsec0 inet -dhcp"), 1u);
    std::vector<std::pair<std::size_t, std::string>> committed;
    for (const Commit& c : commits()) {
        if (c.source == 0) committed.emplace_back(c.nv_offset, c.text);
    }
    EXPECT_EQ(committed, (std::vector<std::pair<std::size_t, std::string>>{
                             {0, "172.16.5.9"}, {36, "255.255.0.0"}, {72, "172.16.0.1"}}));
    EXPECT_EQ(g_DHCPRunning, 0);
    EXPECT_EQ(ipnet_default_gateway(), 0xAC100001u);
    EXPECT_EQ(alarm6(), 0);
}

TEST_F(NetworkTest, TheModbusSlaveReadsTheBlocksSettings) {
    coldStart();
    EXPECT_EQ(netGetUnitIDEnable(), UNIT_ID_STRICT);
    EXPECT_EQ(netGetUnitID(), 1);
    EXPECT_STREQ(netGetPreferedMasterIP(), "192.168.111.1");
    EXPECT_EQ(network_get_modbus_time_format(), 1);
    // No cycle runs between these writes and the reads below, so the getters must follow the
    // stored record directly and not a copy refreshed by the block's execute.
    nv()->unit_address = 17;
    nv()->unit_id_enable = UNIT_ID_INSTRUMENT;
    nv()->time_format = 3;
    setText(nv()->pref_master_ip, "10.0.0.5");
    EXPECT_EQ(netGetUnitID(), 17);
    EXPECT_EQ(netGetUnitIDEnable(), UNIT_ID_INSTRUMENT);
    EXPECT_EQ(network_get_modbus_time_format(), 3);
    EXPECT_STREQ(netGetPreferedMasterIP(), "10.0.0.5");
}

TEST_F(NetworkTest, SlaveDiagnosticsShowInTheRecordAndTheSerialFlagIsTakenOnce) {
    coldStart();
    net_set_slave_peer(5, "127.0.0.9");
    net_set_slave_response_time(8, 42);
    cycle();
    // Peer texts lie one after another with 18 characters each, so the entry for slave 5 begins at
    // character 90.
    EXPECT_EQ(narrow(ram()->slave_peer + 5 * 18), "127.0.0.9");
    EXPECT_EQ(static_cast<i32>(ram()->slave_response[8]), 42);
    EXPECT_EQ(network_get_serial_modbus_enabled(), 1);
    // The flag was taken in the first cycle, so changing the setting while running has no effect
    // on it; the getter must still return 1.
    nv()->serial_mode = 0;
    cycle();
    EXPECT_EQ(network_get_serial_modbus_enabled(), 1);
    // These values were set through the slave's own functions and not in the fixture's records, so
    // they are put back to zero before another test can see them.
    net_set_slave_peer(5, "0.0.0.0");
    net_set_slave_response_time(8, 0);
}

TEST_F(NetworkTest, OnlyTheHistoryAccountTextsAreSecurityParameters) {
    const u8* base = reinterpret_cast<const u8*>(nv());
    struct Case {
        std::size_t offset;
        bool security;
    } const cases[] = {{1893, false}, {1894, true}, {1974, true},  {1975, false},
                       {1976, true},  {2152, true}, {2153, false}, {1052, false}};
    for (const Case& c : cases) EXPECT_EQ(network_security_parameter(base + c.offset), c.security) << c.offset;
}

TEST_F(NetworkTest, ArchivePasswordsHaveClearCopiesThatTheParameterReadNeverShows) {
    coldStart();
    EXPECT_EQ(get_RAM_password_address(network_param::S2_Primary_Password), ram()->primary_password_clear);
    EXPECT_EQ(get_RAM_password_address(network_param::S2_Sec_Password), ram()->sec_password_clear);
    // The clear copies are filled from the stored passwords, so the cold start has to come first;
    // it stores scrambled empty texts, and the clear copy is therefore empty.
    initialise_RAM_passwords();
    EXPECT_EQ(narrow(ram()->primary_password_clear), "");
}

// Rules with a connection that is writing: the own rule first, then the user's permission.
u8 g_askedPermission = 0;
// The permission hook captures nothing, so the permission it was asked for and the answer it gives
// travel through these two globals.
bool g_grant = true;

class NetworkRules : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // The table must be open before a slot can be occupied, and the slot occupied before a
        // user is attached to it.
        connectionTableOpen();
        ASSERT_TRUE(connectionSlotOccupy(kSlot));
        connectionSetUser(kSlot, 0, 3);
        connectionSetUserLoggedIn(kSlot, 0);
        // The table is static because its address is handed over and used by rule() long after
        // SetUp has returned.
        static constexpr UserTableHooks kTable{.has_permission = [](void*, u16, u8 permission) {
            g_askedPermission = permission;
            return g_grant;
        }};
        security_ports::set_user_table(&kTable);
    }
    // Undoes SetUp in reverse: the hooks go first, then the slot, then the table, and the base
    // fixture last.
    void TearDown() override {
        security_ports::set_user_table(nullptr);
        connectionSlotRelease(kSlot);
        connectionTableClose();
        NetworkTest::TearDown();
    }
    u8 rule(u16 number, bool writing) {
        // The writing state belongs to the connection, so it is set on every call and a value left
        // from the previous call cannot decide the result.
        connectionSetWriting(kSlot, writing);
        return network_AvailAlt(number, reinterpret_cast<u8*>(ram()), reinterpret_cast<u8*>(nv()), 0, kSlot);
    }
    static constexpr u8 kSlot = 7;
};

TEST_F(NetworkRules, ClassRulesThenThePermissionOfTheWritingUser) {
    struct Case {
        u16 rule;
        u8 ip_type, dns_enable, file_format, sntp_enable;
        u8 available;
        // A zero here means that the hook must not be asked at all, as in the rows whose own rule
        // already refuses. Rules 6, 7 and 10 ask for permission 7, the other available rows for 8.
        u8 permission;  // asked of a writing connection when available
    } const cases[] = {
        {0, 0, 0, 0, 0, 1, 8},  {0, 1, 0, 0, 0, 0, 0},  {1, 0, 1, 0, 0, 1, 8},  {1, 0, 0, 0, 0, 0, 0},
        {5, 0, 0, 1, 0, 1, 8},  {5, 0, 0, 0, 0, 0, 0},  {11, 0, 0, 0, 0, 1, 8}, {11, 0, 0, 2, 0, 0, 0},
        {13, 0, 0, 0, 1, 1, 8}, {13, 0, 0, 0, 0, 0, 0}, {2, 1, 0, 0, 0, 1, 8},  {12, 0, 0, 0, 0, 1, 8},
        {6, 0, 0, 0, 0, 1, 7},  {7, 0, 0, 0, 0, 1, 7},  {10, 0, 0, 0, 0, 1, 7}, {3, 0, 0, 0, 0, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        nv()->ip_type = c.ip_type;
        nv()->dns_enable = c.dns_enable;
        nv()->file_format = c.file_format;
        nv()->sntp_enable = c.sntp_enable;
        g_grant = true;
        // Reset for each row, because a number left from the row before would hide a rule that
        // asked nothing.
        g_askedPermission = 0;
        EXPECT_EQ(rule(c.rule, false), c.available);
        // A connection that is not writing gets its answer from the rule alone; the user's
        // permission is not consulted.
        EXPECT_EQ(g_askedPermission, 0);
        EXPECT_EQ(rule(c.rule, true), c.available);
        EXPECT_EQ(g_askedPermission, c.permission);
        g_grant = false;
        // With the permission denied, a writing connection gets 0 in every row, whatever the rule
        // itself says.
        EXPECT_EQ(rule(c.rule, true), 0);
    }
}

}  // namespace
}  // namespace network_test
