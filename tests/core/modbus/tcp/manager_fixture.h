#pragma once
// The connection manager as its tests meet it: a manager whose loopback listener is not started,
// masters that are the test's ends of socket pairs, and the test playing the instrument's executor
// ("DRVX") where a request must be answered, a newcomer's login among them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "access/connection.h"
#include "access/own_bridges.h"
#include "access/security_services.h"
#include "base/be.h"
#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "mbtcp/connection_manager.h"
#include "mbtcp/frame.h"
#include "slave/net_settings.h"
#include "slave/request.h"
#include "systime/system_ticks.h"
#include "testsupport/kernel_task.h"

namespace {

std::vector<std::pair<char, u16>> g_managerAudit;
u32 g_manager_record_logins = 1;
u32 g_timeout_minutes = 0;

// A socket a bridge registered, connected to a listener of its own: the local port it holds.
class RegisteredBridge {
public:
    RegisteredBridge() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size), 0);
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_TRUE(own_bridges::add(client_));
        EXPECT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(getsockname(client_, reinterpret_cast<sockaddr*>(&a), &size), 0);
        port_ = ntohs(a.sin_port);
    }
    ~RegisteredBridge() {
        own_bridges::remove(client_);
        close(client_);
        close(listener_);
    }
    u16 port() const { return port_; }

private:
    int listener_ = -1;
    int client_ = -1;
    u16 port_ = 0;
};

// Whether the instrument has closed its end of the connection, as the master sees it. The
// connection task notices its time-out outside the kernel's clock, so the close is waited for (a
// loaded machine may keep that task off a core for seconds).
bool closedByInstrument(int peer) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
        char byte;
        if (recv(peer, &byte, 1, MSG_DONTWAIT) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool openToMaster(int peer) {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

void advanceSeconds(double seconds) { ASSERT_TRUE(kernel::clockAdvance(static_cast<std::uint64_t>(seconds * 1e9))); }

using Bytes = std::vector<u8>;

// A request of the master, unit 255.
Bytes request(const Bytes& pdu) {
    Bytes r = {0x00, 0x01, 0x00, 0x00, 0x00, static_cast<u8>(pdu.size() + 1), 0xFF};
    r.insert(r.end(), pdu.begin(), pdu.end());
    return r;
}

// Writes of the session user's User Id and Password by parameter (function 107), one character each.
const Bytes kUserIdWrite = request({107, 0xE8, 0x00, 0x03, 0x03, 0x00, 0x02, 0x04, 0x00, 'E', 0x00, 0x00});
const Bytes kPasswordWrite = request({107, 0xE8, 0x00, 0x03, 0x04, 0x00, 0x02, 0x04, 0x00, 's', 0x00, 0x00});
// A read of one holding register, no step of a login.
const Bytes kRead = request({0x03, 0xFF, 0xF3, 0x00, 0x01});
constexpr u16 kNewcomer = 5;  // the user newcomers log in as

void send_all(int fd, const Bytes& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What the master gets next: a reply's bytes, empty once the instrument has closed the connection.
// Waited for outside the kernel's clock, as the connection task answers there.
Bytes next_reply(int fd) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    u8 buffer[300];
    while (std::chrono::steady_clock::now() < giveUp) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n >= 0) return Bytes(buffer, buffer + n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "neither a reply nor a close";
    return {};
}

class ManagerTest : public ::testing::Test {
protected:
    // Manual, so that the idle logouts follow the instrument's clock; races want tasks really at once.
    virtual kernel::ClockMode clockMode() const { return kernel::ClockMode::Manual; }
    void SetUp() override {
        kernel::clockStart(clockMode());
        initialise_x();
        g_managerAudit.clear();
        g_manager_record_logins = 1;
        g_timeout_minutes = 0;
        static constexpr AuditTrailHooks kAudit{
            .record_login = [](void*, u16 u) { g_managerAudit.emplace_back('i', u); },
            .record_logout = [](void*, u16 u) { g_managerAudit.emplace_back('o', u); },
        };
        static constexpr UserTableHooks kTable{.management = [](void*, u8 s) {
            return s == ENUM_RecordLogins ? g_manager_record_logins : s == ENUM_LoginTimeout ? g_timeout_minutes : 0u;
        }};
        security_ports::set_audit_trail(&kAudit);
        security_ports::set_user_table(&kTable);
        NetSettings net;
        net.preferred_master_ip = [] { return "192.0.2.5"; };
        net_set_settings(net);
        ASSERT_EQ(create_x("DRVX", &driver_), EXCH_OK);  // connections attach to it; nothing is sent here
        manager_ = std::make_unique<MB_ConnectionManager>(nullptr, MbListenConfig{INADDR_LOOPBACK, 0});
    }
    void TearDown() override {
        manager_.reset();
        delete_x(driver_);
        for (int fd : peers_) close(fd);
        net_set_settings(NetSettings{});
        security_ports::set_user_table(nullptr);
        security_ports::set_audit_trail(nullptr);
        kernel::clockShutdown();
    }
    // A connection from peer: the manager gets one end of a socket pair, the test keeps the other.
    int connect_from(const char* peer, u16 port = 40000) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peers_.push_back(fds[1]);
        return manager_->makeNewConnection(fds[0], peer, port);
    }
    // Executes the next request handed to the executor as the instrument would, act first changing
    // its connection's context; the reply echoes the request's head. False when none came.
    bool answerAsInstrument(const std::function<void(u8 connection)>& act = nullptr) {
        ExchangeBuffer in{};
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (request_x(driver_, &in, 1, 0) != EXCH_OK) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto* frame = reinterpret_cast<MbFrame*>(in.message.word[2]);
        if (act) act(static_cast<u8>(frame->connection));
        std::copy(frame->request, frame->request + 12, frame->reply);
        store_be<u16>(frame->reply + 4, 6);
        frame->length = 12;
        ExchangeBuffer out{};
        out.message.word[0] = 1;
        return send_x(reinterpret_cast<xcb*>(in.message.word[1]), &out) == EXCH_OK;
    }
    // The instrument's side of an entry of the User Id, and of a password (right or wrong) whose
    // check has ended.
    static void enterUserId(u8 connection) {
        connectionSetUser(connection, USER_SESSION, kNewcomer);
        connectionSetSecurityStatus(connection, 0, 2);
    }
    static void checkPassword(u8 connection, bool right) {
        if (right) connectionSetUserLoggedIn(connection, USER_SESSION);
        connectionSetSecurityStatus(connection, 0, right ? 1 : 0);
    }
    // The slot whose connection came from peer with the newcomer logged in, or -1.
    static int slotLoggedInFrom(const char* peer) {
        for (u8 s = 0; s < MB_CONNECTION_SLOTS; ++s) {
            char from[48];
            connectionGetPeerAddress(s, from, sizeof from);
            if (std::string(from) == peer && connectionGetLoggedInUser(s, USER_SESSION) == kNewcomer) return s;
        }
        return -1;
    }
    // A newcomer that logs in while every slot of its range is taken: its trial begins, and it
    // writes its User Id and password as a master does, the test answering for the instrument (the
    // check ends at once, the login succeeding when the password is right). The slot it then
    // holds, or -1 when it was closed. Its end of the connection is the newest in peers_.
    int login_from(const char* peer, bool right = true, u16 port = 40000) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peers_.push_back(fds[1]);
        const int begun = manager_->beginLoginTrial(fds[0], peer, port);
        if (begun != CONNECTION_SLOT_TRIAL) return begun;
        send_all(fds[1], kUserIdWrite);
        EXPECT_TRUE(answerAsInstrument(enterUserId));
        if (next_reply(fds[1]).empty()) return endedTrial();
        send_all(fds[1], kPasswordWrite);
        EXPECT_TRUE(answerAsInstrument([right](u8 c) { checkPassword(c, right); }));
        if (next_reply(fds[1]).empty()) return endedTrial();
        const int slot = slotLoggedInFrom(peer);
        // A failed login has its reply, then its connection ends.
        return slot >= 0 ? slot : endedTrial();
    }
    // Reaps the trial that ended, as the engine does; -1.
    int endedTrial() {
        for (int i = 0; i < 5000 && manager_->slotBusy(CONNECTION_SLOT_TRIAL); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            manager_->manageInactiveConnections();
        }
        EXPECT_FALSE(manager_->slotBusy(CONNECTION_SLOT_TRIAL));
        return -1;
    }
    // A connection of one of the instrument's own bridges: from 127.0.0.1 and a registered socket's port.
    int connect_bridge() { return connect_from("127.0.0.1", bridge_.port()); }
    // Closes the master's end of the newest connection and reaps its slot as the engine would.
    void closeAndReap(u8 slot) {
        close(peers_.back());
        peers_.pop_back();
        for (int i = 0; i < 5000 && manager_->slotBusy(slot); ++i) {
            // The connection task sees the close in its socket read, outside the kernel's clock.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            manager_->manageInactiveConnections();
        }
    }
    void login(u8 slot) {
        connectionSetUser(slot, USER_SESSION, 3);
        connectionSetUserLoggedIn(slot, USER_SESSION);
    }

    std::unique_ptr<MB_ConnectionManager> manager_;
    const RegisteredBridge bridge_;
    std::vector<int> peers_;
    xcb* driver_ = nullptr;
};

}  // namespace
