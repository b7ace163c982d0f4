// The network console: logins (right, wrong, empty, without Full Configuration, locked out), the
// login's limits, failed logins slowed per peer address, the audit records and a second connection
// taking over the console output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "access/login_throttle.h"
#include "access/security_services.h"
#include "child_process.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "master/mc_diagnostics.h"
#include "master/telnet_console.h"
#include "security_fixture.h"
#include "shell/console_out.h"

namespace {

constexpr const char* kEngineerPassword = "eng-Secret1";

class Client {
public:
    // from: the loopback address the client connects from.
    explicit Client(int port, const char* from = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), from_address_(from) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<u16>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    const char* from() const { return from_address_; }
    void send(const std::string& text) { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Reads until the text has arrived (true), or other text, the end of the connection or a bound
    // came first. ticking: the clock moves a tick whenever nothing has arrived (up to 70 s).
    bool waitFor(const std::string& text, const std::string& other = "\x01", bool ticking = false) {
        for (int idle = 0; idle < (ticking ? 70 * 1024 : 5000); ++idle) {
            for (const std::string* t : {&text, &other}) {
                const std::size_t at = seen_.find(*t, from_);
                if (at == std::string::npos) continue;
                from_ = at + t->size();
                return t == &text;
            }
            if (!readSome(ticking ? 0 : 1)) return false;
            if (ticking && seen_.find(text, from_) == std::string::npos &&
                seen_.find(other, from_) == std::string::npos) {
                kernel::clockAdvanceSysTicks(1);
            } else {
                kernel::clockSettle();
            }
        }
        return false;
    }
    // True once the console closed the connection.
    bool closed() {
        for (int i = 0; i < 5000; ++i) {
            kernel::clockSettle();
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1) == 1) {
                char c[256];
                const ssize_t n = ::recv(fd_, c, sizeof c, 0);
                if (n <= 0) return true;
                seen_.append(c, static_cast<std::size_t>(n));
            }
        }
        return false;
    }
    const std::string& seen() const { return seen_; }
    // Nothing new has arrived since the last text waited for.
    bool quiet() {
        kernel::clockSettle();
        readSome(0);
        return seen_.size() == from_;
    }

private:
    // False only at the end of the connection.
    bool readSome(int waitMs = 1) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) != 1) return true;
        char c[256];
        const ssize_t n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0) return false;
        seen_.append(c, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    const char* from_address_;
    bool connected_ = false;
    std::string seen_;
    std::size_t from_ = 0;
};

class MasterTelnetConsole : public SecurityTest {
protected:
    static inline std::atomic<int> logins{0};
    static inline std::atomic<int> logouts{0};
    void SetUp() override {
        SecurityTest::SetUp();
        UserSecurityTable& t = security_table();
        std::strcpy(t.users[4].password, kEngineerPassword);
        t.users[1].permissions[ENUM_AccountDisabled] = 0;  // the Operator: no Full Configuration
        std::strcpy(t.users[1].password, "op-pw");
        t.management[ENUM_PasswordRetries] = 3;
        t.management[ENUM_RecordLogins] = 1;
        logins = 0;
        logouts = 0;
        login_throttle::reset();
        audit_.record_login = [](void*, u16 user) { logins += user == 4; };
        audit_.record_logout = [](void*, u16 user) { logouts += user == 4; };
        security_ports::set_audit_trail(&audit_);
        static const UserTableHooks table = {
            .management = [](void*, u8 s) -> u32 { return security_table().management[s]; }};
        security_ports::set_user_table(&table);
        master::registerShellCommands();
        port_ = apptest::freeLoopbackPort();
        ASSERT_GT(port_, 0);
        setTelnetConsolePort(static_cast<u16>(port_));
        setTelnetConsole();
        kernel::clockSettle();
    }
    void TearDown() override {
        telnetConsoleStop();
        // The console task and its session end in their next waits.
        for (int i = 0; i < 200 && ioGlobalStdGet(1) >= 0; ++i) {
            kernel::clockSettle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kernel::clockAdvanceSysTicks(1);
        security_ports::set_audit_trail(nullptr);
        security_ports::set_user_table(nullptr);
        SecurityTest::TearDown();
    }
    // Logs in; true when the prompt came. slowed: the seconds the answer is held back for the
    // peer's earlier failures, counted from the last one (the clock moves on while it waits);
    // without, the answer comes with the clock standing.
    bool logIn(Client& c, const std::string& user, const std::string& password, int slowed = 0) {
        if (!c.waitFor("User: ")) return false;
        c.send(user + "\r\n");
        if (!c.waitFor("Password: ")) return false;
        const u32 before = tickGet();
        c.send(password + "\r\n");
        // The clock moves only once the login task holds its turn: moved earlier, while the task has
        // yet to read the password (a loaded host), it would run out the login's time instead.
        if (slowed > 0 && !turnTaken(c.from())) return false;
        const bool shell = c.waitFor("-> ", "Login incorrect\r\n", slowed > 0);
        // A tick or two may have passed since the failure the wait counts from.
        EXPECT_GE(tickGet() - before + 2, static_cast<u32>(slowed) * sysClkRateGet()) << "answered early";
        return shell;
    }

    // Waits in real time, the clock standing, until an attempt of the peer is under way.
    static bool turnTaken(const char* peer) {
        for (int i = 0; i < 30000; ++i) {
            if (login_throttle::under_way(peer) > 0) return true;
            kernel::clockSettle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "no attempt of " << peer << " under way";
        return false;
    }

    int port_ = 0;
    AuditTrailHooks audit_{};
};

TEST_F(MasterTelnetConsole, OnlyFullConfigurationWithItsPasswordGetsTheShell) {
    struct Case {
        const char* user;
        const char* password;
        bool shell;
    } cases[] = {
        {"Engineer", kEngineerPassword, true},
        {"Engineer", "eng-secret1", false},  // case matters
        {"Engineer", "", false},
        {"Operator", "op-pw", false},  // no Full Configuration
        {"Nobody", kEngineerPassword, false},
    };
    for (const Case& c : cases) {
        login_throttle::reset();  // each case as a peer's first attempt
        Client client(port_);
        ASSERT_TRUE(client.connected());
        testing::internal::CaptureStdout();
        const bool shell = logIn(client, c.user, c.password);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(shell, c.shell) << c.user << " / " << c.password << ": " << client.seen();
        if (!c.shell) EXPECT_NE(client.seen().find("Login incorrect\r\n"), std::string::npos) << c.user;
        if (*c.password != '\0') {
            EXPECT_EQ(client.seen().find(c.password), std::string::npos) << "never echoed";
            EXPECT_EQ(printed.find(c.password), std::string::npos) << "never printed";
        }
        if (c.shell) {
            client.send("mcd_help\n");
            EXPECT_TRUE(client.waitFor("void mcd_printSockets()\r\n\r\nvalue = 0 = 0x0\n-> "));
        }
    }
    EXPECT_EQ(logins.load(), 1);
}

TEST_F(MasterTelnetConsole, NewInstrumentStaysShutUntilTheEngineerHasAPassword) {
    security_table().users[4].password[0] = '\0';
    Client client(port_);
    EXPECT_FALSE(logIn(client, "Engineer", ""));
    EXPECT_EQ(logins.load(), 0);
}

TEST_F(MasterTelnetConsole, ThreeFailuresCloseTheConnectionAndCountTowardsLockOut) {
    Client client(port_);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(logIn(client, "Engineer", "wrong", i == 0 ? 0 : 1 << (i - 1))) << i;
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(security_table().users[4].failed_logins, 3);
    Client again(port_);
    EXPECT_FALSE(logIn(again, "Engineer", "wrong", 4));  // past the retries: the account locks
    EXPECT_FALSE(logIn(again, "Engineer", kEngineerPassword, 8)) << "locked out";
    EXPECT_EQ(logins.load(), 0);
}

// A peer's failed logins hold its next check back 1 s, doubling, until a success; the wait is its
// own connection's: the listening task and another address go on meanwhile.
TEST_F(MasterTelnetConsole, FailedLoginsAreSlowedPerPeerAddress) {
    struct Attempt {
        const char* from;
        const char* user;
        const char* password;
        int slowed;  // seconds
        bool shell;
    } attempts[] = {
        {"127.0.0.1", "Operator", "op-pw", 0, false},  // no Full Configuration
        {"127.0.0.1", "Nobody", "guess", 1, false},
        {"127.0.0.2", "Operator", "op-pw", 0, false},  // another address: its own first failure
        {"127.0.0.1", "Engineer", "guess", 2, false},
        {"127.0.0.1", "Engineer", kEngineerPassword, 4, true},
        {"127.0.0.1", "Engineer", "guess", 0, false},  // the success forgot the failures
        {"127.0.0.1", "Operator", "op-pw", 1, false},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(std::string(a.from) + " " + a.user + " / " + a.password);
        Client client(port_, a.from);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(logIn(client, a.user, a.password, a.slowed), a.shell) << client.seen();
    }

    // While one address waits out its failures another logs in at once.
    Client slowed(port_, "127.0.0.1");
    ASSERT_TRUE(slowed.waitFor("User: "));
    slowed.send("Engineer\r\n");
    ASSERT_TRUE(slowed.waitFor("Password: "));
    slowed.send(std::string(kEngineerPassword) + "\r\n");
    Client other(port_, "127.0.0.3");
    ASSERT_TRUE(other.waitFor("User: ")) << "the listening task is free";
    other.send("Engineer\r\n");
    ASSERT_TRUE(other.waitFor("Password: "));
    other.send(std::string(kEngineerPassword) + "\r\n");
    EXPECT_TRUE(other.waitFor("-> ", "Login incorrect\r\n")) << "logged in without the clock moving";
    EXPECT_TRUE(slowed.quiet()) << "still waiting";
    ASSERT_TRUE(turnTaken("127.0.0.1"));
    EXPECT_TRUE(slowed.waitFor("-> ", "Login incorrect\r\n", true));
}

TEST_F(MasterTelnetConsole, SixtySecondsWithoutLoginCloseTheConnection) {
    Client client(port_);
    ASSERT_TRUE(client.waitFor("User: "));
    kernel::clockAdvanceSysTicks(60ull * sysClkRateGet() - 1);
    client.send("Engineer\n");
    ASSERT_TRUE(client.waitFor("Password: "));
    kernel::clockAdvanceSysTicks(1);
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(client.seen().find("-> "), std::string::npos);
}

TEST_F(MasterTelnetConsole, SecondLoginTakesOverTheConsoleAndClosesTheFirst) {
    Client first(port_);
    ASSERT_TRUE(logIn(first, "Engineer", kEngineerPassword));
    Client second(port_);
    ASSERT_TRUE(logIn(second, "Engineer", kEngineerPassword));
    EXPECT_TRUE(first.closed());
    shell::consolePrintf("to the console\n");
    EXPECT_TRUE(second.waitFor("to the console\n"));
    EXPECT_EQ(logins.load(), 2);
    for (int i = 0; i < 2000 && logouts == 0; ++i) {
        kernel::clockSettle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(logouts.load(), 1) << "the replaced session logged out";
}

}  // namespace
