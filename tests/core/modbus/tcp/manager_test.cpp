// Connection slots by peer, idle logout on the instrument's clock, and reaping.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "access/connection.h"
#include "access/security_services.h"
#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "mbtcp/connection_manager.h"
#include "slave/net_settings.h"
#include "systime/system_ticks.h"
#include "testsupport/kernel_task.h"

namespace {

std::vector<std::pair<char, u16>> g_audit;
u32 g_record_logins = 1;
u32 g_timeout_minutes = 0;

class ManagerTest : public ::testing::Test {
protected:
    // Manual, so that the idle logouts follow the instrument's clock; races want tasks really at once.
    virtual kernel::ClockMode clockMode() const { return kernel::ClockMode::Manual; }
    void SetUp() override {
        kernel::clockStart(clockMode());
        initialise_x();
        g_audit.clear();
        g_record_logins = 1;
        g_timeout_minutes = 0;
        static constexpr AuditTrailHooks kAudit{
            .record_login = [](void*, u16 u) { g_audit.emplace_back('i', u); },
            .record_logout = [](void*, u16 u) { g_audit.emplace_back('o', u); },
        };
        static constexpr UserTableHooks kTable{.management = [](void*, u8 s) {
            return s == ENUM_RecordLogins ? g_record_logins : s == ENUM_LoginTimeout ? g_timeout_minutes : 0u;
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
    int connect_from(const char* peer) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peers_.push_back(fds[1]);
        return manager_->makeNewConnection(fds[0], peer, 40000);
    }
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
    std::vector<int> peers_;
    xcb* driver_ = nullptr;
};

TEST_F(ManagerTest, SlotsByPeer) {
    struct Case {
        const char* peer;
        int slot;
    };
    const Case cases[] = {
        {"127.0.0.1", 0},    {"127.0.0.1", 1},     {"198.51.100.1", 7},  {"127.0.0.1", 2},
        {"127.0.0.1", 3},    {"127.0.0.1", 4},     {"127.0.0.1", -1},  // a sixth loopback peer although 7-10 are free
        {"192.0.2.5", 5},                                              // the preferred master
        {"192.0.2.5", 8},                                              // ... while slot 5 is taken
        {"198.51.100.2", 9}, {"198.51.100.3", 10}, {"198.51.100.4", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(connect_from(c.peer), c.slot) << c.peer;
    EXPECT_FALSE(manager_->slotBusy(6));
    EXPECT_EQ(connectionGetLoggedInUser(6, USER_SESSION), 0);
    char peer[18];
    net_get_slave_peer(5, peer, sizeof peer);
    EXPECT_EQ(std::string(peer), "192.0.2.5");
}

TEST_F(ManagerTest, IdleSessionsAreLoggedOutOnTheInstrumentsClock) {
    ASSERT_EQ(connect_from("198.51.100.1"), 7);
    login(7);
    g_timeout_minutes = 0;
    maintain_system_ticks(8 * 60 * 100);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 3);  // time-out 0: never

    g_timeout_minutes = 2;
    connectionSetLoggedInTime(7, get_ticks());  // a write refreshes the time
    maintain_system_ticks(8 * 60 * 2);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 3);
    maintain_system_ticks(1);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 0);
    EXPECT_EQ(connectionGetSecurityStatus(7, 0), 5);
    EXPECT_EQ(g_audit, (std::vector<std::pair<char, u16>>{{'i', 3}, {'o', 3}}));
}

TEST_F(ManagerTest, AClockSetBackMoreThanAMinuteLogsOut) {
    ASSERT_EQ(connect_from("198.51.100.1"), 7);
    g_record_logins = 0;
    login(7);
    g_timeout_minutes = 30;
    connectionSetLoggedInTime(7, get_ticks() + 8 * 59);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 3);
    connectionSetLoggedInTime(7, get_ticks() + 8 * 61);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 0);
    EXPECT_TRUE(g_audit.empty());  // logins not recorded
}

TEST_F(ManagerTest, AClosedConnectionIsReapedWithItsLogout) {
    ASSERT_EQ(connect_from("198.51.100.1"), 7);
    login(7);
    closeAndReap(7);
    EXPECT_FALSE(manager_->slotBusy(7));
    EXPECT_EQ(g_audit, (std::vector<std::pair<char, u16>>{{'i', 3}, {'o', 3}}));
    EXPECT_EQ(connect_from("198.51.100.9"), 7);  // the slot is free again, its context empty
    EXPECT_EQ(connectionGetUser(7, USER_SESSION), 0);
}

class ManagerRaceTest : public ManagerTest {
protected:
    kernel::ClockMode clockMode() const override { return kernel::ClockMode::Real; }
};

// Other tasks ask whether a slot is taken while the listener fills it and the engine reaps it.
TEST_F(ManagerRaceTest, ASlotIsAskedAboutWhileAnotherTaskFillsAndReapsIt) {
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    testsupport::spawnTask([&] {
        while (!done.load()) manager_->slotBusy(7);
        ended.store(true);
    });
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(connect_from("198.51.100.1"), 7) << round;
        closeAndReap(7);
    }
    done.store(true);
    while (!ended.load()) {
    }
    EXPECT_FALSE(manager_->slotBusy(7));
}

}  // namespace
