// Directory logins against a real slapd on loopback: good and wrong passwords, expiry from the
// domain policy, never-expiring accounts, disabled accounts, empty passwords, ldaps, StartTLS,
// plain binds, certificate checks (another host's, expired), StartTLS to a server without TLS, and
// servers that refuse or never answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "login/check_login.h"
#include "login/ldap_client.h"
#include "security_fixture.h"
#include "slapd_fixture.h"
#include "testsupport/kernel_task.h"

namespace {

// A loopback listener that never accepts: connections complete, nothing is ever answered.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd_); }
    int port() const { return port_; }
    // True when someone connected since the last call.
    bool contacted() {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        close(c);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class DirectoryLogin : public SecurityTest {
protected:
    static inline DirectorySettings settings;
    static inline std::vector<u32> alarms;
    static inline std::vector<u16> plain_binds;
    static inline const slapdtest::Server* server = nullptr;

    static void SetUpTestSuite() { server = &slapdtest::start(1.7e9); }

    void SetUp() override {
        SecurityTest::SetUp();
        if (!server->skip_reason.empty()) GTEST_SKIP() << server->skip_reason;
        ASSERT_TRUE(server->error.empty()) << server->error;
        environment_.directory_alarm = [](void*, u32 active) { alarms.push_back(active); };
        environment_.plain_directory_bind = [](void*, u16 user) { plain_binds.push_back(user); };
        alarms.clear();
        plain_binds.clear();
        settings = DirectorySettings{};
        settings.server = "127.0.0.1:" + std::to_string(server->ldaps_port);
        settings.security = 1;
        settings.ca_file = server->ca_file;
        settings.timeout_seconds = 1;
        environment_.directory_settings = [](void*) { return settings; };
        UserSecurityTable& t = security_table();
        t.user_count = 9;
        const char* names[] = {"cn=alice", "cn=bob", "cn=carol", "cn=alice"};
        for (u16 i = 0; i < 4; ++i) {
            UserRecord& r = t.users[5 + i];
            std::strcpy(r.name, names[i]);
            std::strcpy(r.domain, "corp,dc=test");
            r.permissions[ENUM_AccountDisabled] = 0;
        }
        t.users[8].permissions[ENUM_AccountDisabled] = 1;
        t.users[5].expiry_hours = 77;
    }
};

TEST_F(DirectoryLogin, GoodAndWrongPasswordsOverLdaps) {
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_OK);
    EXPECT_EQ(security_table().users[5].expiry_hours, 890 * 24);  // 900-day policy, set 10 days ago
    EXPECT_EQ(checkLogin(5, "wrong", 0), LOGIN_FAILED);
    EXPECT_EQ(security_table().users[5].expiry_hours, 0);
    EXPECT_EQ(checkLogin(5, "ALICE-PW", 0), LOGIN_FAILED);
    // Directory failures are never counted and never lock the account.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(checkLogin(5, "wrong", 0), LOGIN_FAILED);
    EXPECT_EQ(security_table().users[5].failed_logins, 0);
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_OK);
    EXPECT_TRUE(plain_binds.empty());
}

TEST_F(DirectoryLogin, ExpiryFromTheDomainPolicy) {
    EXPECT_EQ(checkLogin(6, "bob-pw", 0), LOGIN_OK);  // the directory answers; the expiry is reported
    EXPECT_EQ(security_table().users[6].expiry_hours, -100 * 24);
    EXPECT_EQ(checkLogin(7, "carol-pw", 0), LOGIN_OK);  // never-expires flag
    EXPECT_EQ(security_table().users[7].expiry_hours, 0);
}

TEST_F(DirectoryLogin, DisabledAccountsAndEmptyPasswordsNeverReachTheServer) {
    SilentServer silent;
    settings.server = "127.0.0.1:" + std::to_string(silent.port());
    settings.security = 0;
    EXPECT_EQ(checkLogin(8, "alice-pw", 0), LOGIN_DISABLED);
    EXPECT_EQ(checkLogin(5, "", 0), LOGIN_FAILED);
    EXPECT_FALSE(silent.contacted());
    EXPECT_EQ(security_table().users[5].expiry_hours, 0);
    // User 3 and FTP logins are local even with a domain.
    std::strcpy(security_table().users[3].domain, "corp,dc=test");
    std::strcpy(security_table().users[3].password, "local");
    security_table().users[3].permissions[ENUM_AccountDisabled] = 0;
    EXPECT_EQ(checkLogin(3, "local", 0), LOGIN_OK);
    std::strcpy(security_table().users[5].remote_password, "ftp");
    EXPECT_EQ(checkLogin(5, "ftp", 1), LOGIN_OK);
    EXPECT_FALSE(silent.contacted());
}

TEST_F(DirectoryLogin, StartTlsPlainBindsAndCertificateChecks) {
    settings.server = "127.0.0.1:" + std::to_string(server->ldap_port);
    settings.security = 2;
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_OK);
    settings.security = 0;  // asked for by the setting: works, and is reported
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_OK);
    EXPECT_EQ(plain_binds, std::vector<u16>{5});
    // A server certificate that the trusted CA did not sign is refused, on both TLS paths.
    settings.ca_file = server->other_ca_file;
    settings.security = 2;
    alarms.clear();
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);
    EXPECT_EQ(alarms, std::vector<u32>{1});
    settings.server = "127.0.0.1:" + std::to_string(server->ldaps_port);
    settings.security = 1;
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);
    settings.ca_file = server->ca_file;
    alarms.clear();
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_OK);
    EXPECT_EQ(alarms, std::vector<u32>{0});  // a bind that went out clears the alarm
}

// Servers that cannot prove themselves over TLS: each answers a plain bind (so the refusal is the
// TLS check's), yet ldaps and StartTLS are refused, raise the alarm and never fall back to clear.
TEST_F(DirectoryLogin, ServersThatFailTheTlsCheckAreRefused) {
    struct Case {
        slapdtest::Kind kind;
        u8 security;
        const char* what;
    };
    const Case cases[] = {
        {slapdtest::Kind::OtherHostCertificate, 1, "certificate of another host, ldaps"},
        {slapdtest::Kind::OtherHostCertificate, 2, "certificate of another host, StartTLS"},
        {slapdtest::Kind::ExpiredCertificate, 1, "expired certificate, ldaps"},
        {slapdtest::Kind::ExpiredCertificate, 2, "expired certificate, StartTLS"},
        {slapdtest::Kind::WithoutTls, 2, "StartTLS to a server without TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const slapdtest::Server& other = slapdtest::start(1.7e9, c.kind);
        ASSERT_TRUE(other.error.empty()) << other.error;
        settings.ca_file = other.ca_file;  // trusted: only the name, the dates or the missing TLS fail
        settings.server = "127.0.0.1:" + std::to_string(other.ldap_port);
        settings.security = 0;
        plain_binds.clear();
        EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_OK);
        plain_binds.clear();
        alarms.clear();
        settings.security = c.security;
        if (c.security == 1) settings.server = "127.0.0.1:" + std::to_string(other.ldaps_port);
        EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);
        EXPECT_EQ(alarms, std::vector<u32>{1});
        EXPECT_TRUE(plain_binds.empty());
    }
}

TEST_F(DirectoryLogin, UnreachableAndSilentServers) {
    {
        SilentServer closed;
        settings.server = "127.0.0.1:" + std::to_string(closed.port());
    }  // nothing listens there now
    settings.security = 0;
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);
    SilentServer silent;
    settings.server = "127.0.0.1:" + std::to_string(silent.port());
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);  // the bind times out
    EXPECT_TRUE(silent.contacted());
    settings.security = 1;  // and so does a TLS handshake nobody answers, on the kernel's clock
    LoginResult handshake = LOGIN_OK;
    ASSERT_TRUE(testsupport::runInTask([&] { handshake = checkLogin(5, "alice-pw", 0); }));
    EXPECT_EQ(handshake, LOGIN_FAILED);
    settings.server = "127.0.0.1/x??sub";
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);  // not a server text
    settings.server = "";
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);
    // No directory handed in at all: refused, and the alarm is left alone.
    settings.server = "127.0.0.1:" + std::to_string(server->ldaps_port);
    environment_.directory_settings = nullptr;
    alarms.clear();
    EXPECT_EQ(checkLogin(5, "alice-pw", 0), LOGIN_FAILED);
    EXPECT_TRUE(alarms.empty());
}

// A server off loopback and the host interface's network (such as a private default) is refused
// before the library connects: the login fails as for a server that is down, and the gate names it.
TEST_F(DirectoryLogin, ServersOffTheReachableNetworksAreNeverContacted) {
    for (const u8 security : {0, 1, 2}) {
        SCOPED_TRACE(static_cast<int>(security));
        settings.security = security;
        settings.server = "10.66.0." + std::to_string(security + 1) + ":389";
        alarms.clear();
        testing::internal::CaptureStdout();
        const LoginResult result = checkLogin(5, "alice-pw", 0);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, LOGIN_FAILED);
        EXPECT_EQ(alarms, std::vector<u32>{1});
        EXPECT_NE(log.find("network: 10.66.0." + std::to_string(security + 1) + " is neither"), std::string::npos)
            << log;
    }
}

TEST(DirectoryText, FilterEscapingAndConversions) {
    EXPECT_EQ(directory::escape_filter_value("a*b(c)\\d"), "a\\2ab\\28c\\29\\5cd");
    EXPECT_EQ(directory::escape_filter_value(std::string_view("x\0y", 3)), "x\\00y");
    EXPECT_EQ(directory::escape_filter_value("cn=alice"), "cn=alice");
    EXPECT_EQ(directory::latin1_to_utf8("Ing\xE9nieur"), "Ing\xC3\xA9nieur");
    EXPECT_TRUE(directory::valid_server_text("ad.example.com:389"));
    EXPECT_TRUE(directory::valid_server_text("[::1]:636"));
    for (const char* bad : {"", "host/dc=x", "a b", "host?x", "user@host"})
        EXPECT_FALSE(directory::valid_server_text(bad)) << bad;
}

}  // namespace
