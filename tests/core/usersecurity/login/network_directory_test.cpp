// Directory logins configured through the network block: "AD Server", "AD Security" and "DNS Enable"
// written through the parameter database reach the next login on a running instrument.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "login/check_login.h"
#include "model/cisp.h"
#include "model/data_types.h"
#include "network/network.h"
#include "network/network_directory.h"
#include "param/write.h"
#include "security_fixture.h"
#include "slapd_fixture.h"
#include "testsupport/param_hooks.h"

namespace {

constexpr CISP kDnsEnable = make_cisp(network_CLASS_ID, 0, 1, 3);
constexpr CISP kAdServer = make_cisp(network_CLASS_ID, 0, 1, 10);
constexpr CISP kAdSecurity = make_cisp(network_CLASS_ID, 0, 1, 11);
constexpr u16 kAlice = 5;

// What a Modbus master's text write does: one character per write, then the terminator.
u32 writeText(CISP cisp, const std::string& text) {
    for (std::size_t k = 0; k <= text.size(); ++k) {
        const u16 c = k < text.size() ? static_cast<u8>(text[k]) : 0;
        const u32 status = pa_write_unicode_char(c, PT_STRING, cisp, WS_COMMS, static_cast<u8>(k), CONN_INTERNAL);
        if (status != WRITE_OK) return status;
    }
    return WRITE_OK;
}

u32 writeNumber(CISP cisp, i32 value) { return pa_write_long(value, PT_I32, cisp, WS_COMMS, 0, CONN_INTERNAL); }

class NetworkDirectory : public SecurityTest {
protected:
    static inline const slapdtest::Server* server = nullptr;
    static inline std::string ca_file;
    static inline int plain_binds = 0;

    static void SetUpTestSuite() { server = &slapdtest::start(1.7e9); }

    void SetUp() override {
        SecurityTest::SetUp();
        if (!server->skip_reason.empty()) GTEST_SKIP() << server->skip_reason;
        ASSERT_TRUE(server->error.empty()) << server->error;
        std::memset(reinterpret_cast<u8*>(netGetNonVolConfigData()), 0, sizeof(network_nv_t));
        testsupport::set_instrument_mode([](void*) { return u8{2}; });  // a master writes settings in configuration
        ca_file = server->ca_file;
        plain_binds = 0;
        environment_.plain_directory_bind = [](void*, u16) { ++plain_binds; };
        // As start-up hands it in: the trust stays with the instrument, the rest is the block's.
        environment_.directory_settings = [](void*) {
            DirectorySettings base;
            base.ca_file = ca_file;
            base.timeout_seconds = 1;
            return directory_settings_from_network(base);
        };
        UserSecurityTable& t = security_table();
        t.user_count = 6;
        std::strcpy(t.users[kAlice].name, "cn=alice");
        std::strcpy(t.users[kAlice].domain, "corp,dc=test");
        t.users[kAlice].permissions[ENUM_AccountDisabled] = 0;
    }
    void TearDown() override {
        testsupport::set_instrument_mode(nullptr);
        SecurityTest::TearDown();
    }
    std::string loopback(int port) const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(NetworkDirectory, SettingsWrittenThroughTheDatabaseApplyToTheNextLogin) {
    // Nothing configured yet: the directory user is refused without a server to ask.
    EXPECT_EQ(checkLogin(kAlice, "alice-pw", 0), LOGIN_FAILED);

    ASSERT_EQ(writeText(kAdServer, loopback(server->ldaps_port)), WRITE_OK);
    ASSERT_EQ(writeNumber(kAdSecurity, 1), WRITE_OK);
    EXPECT_EQ(checkLogin(kAlice, "alice-pw", 0), LOGIN_OK);
    EXPECT_EQ(checkLogin(kAlice, "wrong", 0), LOGIN_FAILED);

    // StartTLS on the plain port.
    ASSERT_EQ(writeText(kAdServer, loopback(server->ldap_port)), WRITE_OK);
    ASSERT_EQ(writeNumber(kAdSecurity, 2), WRITE_OK);
    EXPECT_EQ(checkLogin(kAlice, "alice-pw", 0), LOGIN_OK);
    EXPECT_EQ(plain_binds, 0);

    // ldaps against the plain port: no TLS handshake, no login.
    ASSERT_EQ(writeNumber(kAdSecurity, 1), WRITE_OK);
    EXPECT_EQ(checkLogin(kAlice, "alice-pw", 0), LOGIN_FAILED);

    // "None" binds in clear only because the setting asks for it, and each such bind is reported.
    ASSERT_EQ(writeNumber(kAdSecurity, 0), WRITE_OK);
    EXPECT_EQ(checkLogin(kAlice, "alice-pw", 0), LOGIN_OK);
    EXPECT_EQ(plain_binds, 1);
}

TEST_F(NetworkDirectory, HostNamesAreLookedUpWhenDnsIsEnabled) {
    ASSERT_EQ(writeText(kAdServer, "localhost:" + std::to_string(server->ldaps_port)), WRITE_OK);
    ASSERT_EQ(writeNumber(kAdSecurity, 1), WRITE_OK);
    ASSERT_EQ(writeNumber(kDnsEnable, 1), WRITE_OK);
    const DirectorySettings seen = directory_settings_from_network({});
    EXPECT_TRUE(seen.dns_enable);
    EXPECT_EQ(seen.server, "localhost:" + std::to_string(server->ldaps_port));
    EXPECT_EQ(checkLogin(kAlice, "alice-pw", 0), LOGIN_OK);
}

TEST(NetworkDirectorySettings, TheBlocksRecordWithTheInstrumentsTrust) {
    network_nv_t* nv = netGetNonVolConfigData();
    std::memset(reinterpret_cast<u8*>(nv), 0, sizeof(network_nv_t));
    DirectorySettings base;
    base.server = "stale";
    base.ca_file = "/ca.pem";
    base.timeout_seconds = 3;
    const char16be host[] = {'d', 'c', '1', '.', 'c', 'o', 'r', 'p', 0};
    std::memcpy(nv->ad_server, host, sizeof host);
    nv->ad_security = 2;
    nv->dns_enable = 1;
    DirectorySettings s = directory_settings_from_network(base);
    EXPECT_EQ(s.server, "dc1.corp");
    EXPECT_EQ(s.security, 2);
    EXPECT_TRUE(s.dns_enable);
    EXPECT_EQ(s.ca_file, "/ca.pem");
    EXPECT_EQ(s.timeout_seconds, 3);
    // A character beyond 8 bits names no host: no server at all rather than a different one.
    nv->ad_server[2] = char16be(0x0131);
    EXPECT_EQ(directory_settings_from_network(base).server, "");
    std::memset(reinterpret_cast<u8*>(nv), 0, sizeof(network_nv_t));
    s = directory_settings_from_network(base);
    EXPECT_EQ(s.server, "");
    EXPECT_EQ(s.security, 0);
    EXPECT_FALSE(s.dns_enable);
}

}  // namespace
