// The connection slot table and the permission check of writes over a connection.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "access/connection.h"
#include "access/rights.h"
#include "access/security_services.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"

namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { connectionTableOpen(); }
    void TearDown() override {
        connectionTableClose();
        security_ports::set_user_table(nullptr);
    }
};

TEST_F(ConnectionTest, MissingSlotsAnswerNothing) {
    for (u8 slot : {u8{0}, u8{10}, u8{11}, CONN_INTERNAL}) {
        EXPECT_EQ(connectionGetUser(slot, 0), 0);
        EXPECT_EQ(connectionGetLoggedInUser(slot, 0), 0);
        EXPECT_FALSE(connectionGetWriting(slot));
        EXPECT_EQ(takeLoginSemaphore(slot, NO_WAIT), -1);
        connectionSetWriting(slot, true);
        EXPECT_FALSE(connectionGetWriting(slot));
    }
}

TEST_F(ConnectionTest, LoginContextOfASlot) {
    ASSERT_TRUE(connectionSlotOccupy(3));
    EXPECT_FALSE(connectionSlotOccupy(3));
    connectionSetUser(3, USER_SIGNING, 12);
    EXPECT_EQ(connectionGetUser(3, USER_SIGNING), 12);
    EXPECT_EQ(connectionGetLoggedInUser(3, USER_SIGNING), 0);
    connectionSetUserLoggedIn(3, USER_SIGNING);
    EXPECT_EQ(connectionGetLoggedInUser(3, USER_SIGNING), 12);
    connectionSetUser(3, USER_SIGNING, 13);  // a new user is not logged in
    EXPECT_EQ(connectionGetLoggedInUser(3, USER_SIGNING), 0);
    connectionSetSecurityStatus(3, 0, 4);
    connectionSetSecurityStatus(3, 1, 6);
    EXPECT_EQ(connectionGetSecurityStatus(3, 0), 4);
    EXPECT_EQ(connectionGetSecurityStatus(3, 2), 6);
    EXPECT_EQ(connectionGetUser(3, 3), 0);  // no such kind
    connectionSlotRelease(3);
    ASSERT_TRUE(connectionSlotOccupy(3));  // a new connection starts with nobody
    EXPECT_EQ(connectionGetUser(3, USER_SIGNING), 0);
    EXPECT_EQ(connectionGetSecurityStatus(3, 0), 0);
}

TEST_F(ConnectionTest, NobodyIsEverLoggedInOnSlot6) {
    ASSERT_TRUE(connectionSlotOccupy(6));
    connectionSetUser(6, 0, 5);
    connectionSetUserLoggedIn(6, 0);
    EXPECT_EQ(connectionGetLoggedInUser(6, 0), 0);
}

TEST_F(ConnectionTest, LoginSemaphoreAndEverybodyLoggedOut) {
    ASSERT_TRUE(connectionSlotOccupy(0));
    ASSERT_TRUE(connectionSlotOccupy(9));
    ASSERT_TRUE(connectionSlotOccupy(CONNECTION_SLOT_TRIAL));
    EXPECT_EQ(takeLoginSemaphore(0, NO_WAIT), 0);
    giveLoginSemaphore(0);
    for (const u8 slot : {u8{0}, u8{9}, CONNECTION_SLOT_TRIAL}) {
        connectionSetUser(slot, USER_SESSION, 4);
        connectionSetUserLoggedIn(slot, USER_SESSION);
        connectionSetUser(slot, USER_SIGNING, 5);
    }
    connectionLogOutEverybody(6);
    for (const u8 slot : {u8{0}, u8{9}, CONNECTION_SLOT_TRIAL}) {
        EXPECT_EQ(connectionGetUser(slot, USER_SESSION), 0);
        EXPECT_EQ(connectionGetSecurityStatus(slot, 0), 6);
        EXPECT_EQ(connectionGetUser(slot, USER_SIGNING), 5);  // a signature's users are not logins
    }
    connectionTableClose();
    EXPECT_EQ(connectionGetUser(9, 0), 0);
}

// A newcomer on trial takes its slot with its context as it stands: the login goes on, and the
// trial's context is free, and empty, for the next newcomer.
TEST_F(ConnectionTest, TheTrialsContextMovesToTheSlotItTakes) {
    constexpr u8 kTrial = CONNECTION_SLOT_TRIAL;
    ASSERT_TRUE(connectionSlotOccupy(kTrial, "203.0.113.1"));
    ASSERT_TRUE(connectionSlotOccupy(8, "198.51.100.8"));
    connectionSetUser(kTrial, USER_SESSION, 4);
    connectionSetUserLoggedIn(kTrial, USER_SESSION);
    connectionSetSecurityStatus(kTrial, 0, 1);
    connectionSetLoggedInTime(kTrial, 123.0);
    const u32 session = connectionSessionSerial(kTrial);
    EXPECT_FALSE(connectionSlotMove(kTrial, 8)) << "slot 8 is taken";
    EXPECT_FALSE(connectionSlotMove(7, 9)) << "slot 7 holds nobody";
    ASSERT_TRUE(connectionSlotMove(kTrial, 7));
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 4);
    EXPECT_EQ(connectionGetSecurityStatus(7, 0), 1);
    EXPECT_EQ(getLoggedInTime(7), 123.0);
    EXPECT_EQ(connectionSessionSerial(7), session) << "the same session";
    char peer[48];
    connectionGetPeerAddress(7, peer, sizeof peer);
    EXPECT_STREQ(peer, "203.0.113.1");
    EXPECT_FALSE(connectionSlotOccupied(kTrial));
    EXPECT_EQ(connectionGetUser(8, USER_SESSION), 0) << "slot 8 untouched";
    ASSERT_TRUE(connectionSlotOccupy(kTrial));
    EXPECT_EQ(connectionGetUser(kTrial, USER_SESSION), 0);
}

// The table with kernel tasks on the manual clock.
class ConnectionTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        connectionTableOpen();
    }
    void TearDown() override {
        connectionTableClose();
        kernel::clockShutdown();
    }
    // A security reload in a task of its own: everybody logged out; done once it has returned.
    static void startReload(std::atomic<bool>& done) {
        testsupport::spawnTask(
            [&done] {
                connectionLogOutEverybody(6);
                done = true;
            },
            "tReload");
    }
};

// A security reload logs everybody out under each slot's login mutex: a password check that holds
// it to store its result comes wholly before or after, never half-way, where its result would
// cover the reload's status and mark the logged-out entry logged in.
TEST_F(ConnectionTaskTest, EverybodyIsLoggedOutUnderEachSlotsLoginMutex) {
    ASSERT_TRUE(connectionSlotOccupy(9));
    connectionSetUser(9, USER_SESSION, 4);
    connectionSetSecurityStatus(9, 0, 2);
    const SEM_ID stored = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    testsupport::spawnTask(
        [stored] {
            ASSERT_EQ(takeLoginSemaphore(9, WAIT_FOREVER), 0);
            semTake(stored, WAIT_FOREVER);
            connectionSetUserLoggedIn(9, USER_SESSION);
            connectionSetSecurityStatus(9, 0, 1);
            giveLoginSemaphore(9);
        },
        "tCheck");
    ASSERT_TRUE(kernel::clockSettle());
    std::atomic<bool> done{false};
    startReload(done);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_FALSE(done.load());
    EXPECT_EQ(connectionGetUser(9, USER_SESSION), 4);
    semGive(stored);
    ASSERT_TRUE(kernel::clockSettle());
    EXPECT_TRUE(done.load());
    EXPECT_EQ(connectionGetUser(9, USER_SESSION), 0);
    EXPECT_EQ(connectionGetLoggedInUser(9, USER_SESSION), 0);
    EXPECT_EQ(connectionGetSecurityStatus(9, 0), 6);
}

// A user serial names one entry of a kind on one connection of a slot: work done later on an
// entry's behalf (its password check) compares it to know whether it still acts for the same one.
TEST_F(ConnectionTest, UserSerialsTellConnectionsAndEntriesApart) {
    EXPECT_EQ(connectionUserSerial(3, USER_SESSION), 0u);
    EXPECT_EQ(connectionSessionSerial(3), 0u);
    ASSERT_TRUE(connectionSlotOccupy(3));
    ASSERT_TRUE(connectionSlotOccupy(4));
    std::array<u32, CONNECTION_USER_KINDS> serial{};
    for (u8 kind = 0; kind < CONNECTION_USER_KINDS; ++kind) {
        serial[kind] = connectionUserSerial(3, kind);
        EXPECT_NE(serial[kind], 0u);
        EXPECT_NE(connectionUserSerial(4, kind), serial[kind]);
    }
    EXPECT_EQ(connectionSessionSerial(3), serial[USER_SESSION]);
    EXPECT_EQ(connectionUserSerial(3, CONNECTION_USER_KINDS), 0u);
    struct Step {
        const char* what;
        void (*change)();
        std::array<bool, CONNECTION_USER_KINDS> renewed;  // per kind
    };
    const Step steps[] = {
        {"session user named", [] { connectionSetUser(3, USER_SESSION, 7); }, {true, false, false}},
        {"session user logged in", [] { connectionSetUserLoggedIn(3, USER_SESSION); }, {false, false, false}},
        {"signing user named", [] { connectionSetUser(3, USER_SIGNING, 8); }, {false, true, false}},
        {"the same signing user named again", [] { connectionSetUser(3, USER_SIGNING, 8); }, {false, true, false}},
        {"authorising user named", [] { connectionSetUser(3, USER_AUTHORISING, 9); }, {false, false, true}},
        {"status and writing flag",
         [] {
             connectionSetSecurityStatus(3, 0, 1);
             connectionSetWriting(3, true);
         },
         {false, false, false}},
        {"the same user named again", [] { connectionSetUser(3, USER_SESSION, 7); }, {true, false, false}},
        {"everybody logged out", [] { connectionLogOutEverybody(6); }, {true, false, false}},
    };
    for (const Step& step : steps) {
        step.change();
        for (u8 kind = 0; kind < CONNECTION_USER_KINDS; ++kind) {
            EXPECT_EQ(connectionUserSerial(3, kind) != serial[kind], step.renewed[kind])
                << step.what << " kind " << int(kind);
            serial[kind] = connectionUserSerial(3, kind);
        }
        EXPECT_EQ(connectionSessionSerial(3), serial[USER_SESSION]) << step.what;
    }
    connectionSlotRelease(3);
    for (u8 kind = 0; kind < CONNECTION_USER_KINDS; ++kind) EXPECT_EQ(connectionUserSerial(3, kind), 0u);
    ASSERT_TRUE(connectionSlotOccupy(3));
    for (u8 kind = 0; kind < CONNECTION_USER_KINDS; ++kind) EXPECT_NE(connectionUserSerial(3, kind), serial[kind]);
}

// A mutex held for long (the manager waiting, under it, for a reaped connection's task) holds the
// reload up for a second at most: the slot is logged out without it.
TEST_F(ConnectionTaskTest, AMutexHeldForLongHoldsTheReloadUpForASecondAtMost) {
    ASSERT_TRUE(connectionSlotOccupy(9));
    connectionSetUser(9, USER_SESSION, 4);
    const SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    testsupport::spawnTask(
        [never] {
            ASSERT_EQ(takeLoginSemaphore(9, WAIT_FOREVER), 0);
            semTake(never, WAIT_FOREVER);
        },
        "tReaping");
    ASSERT_TRUE(kernel::clockSettle());
    std::atomic<bool> done{false};
    startReload(done);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(sysClkRateGet() - 1));
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_TRUE(done.load());
    EXPECT_EQ(connectionGetUser(9, USER_SESSION), 0);
    EXPECT_EQ(connectionGetSecurityStatus(9, 0), 6);
}

// A task may still hold a slot's login mutex when its connection is reaped: it gives it back, and
// the slot's next connection finds it free.
TEST_F(ConnectionTest, ALoginMutexHeldAcrossReapingIsFreeForTheNextConnection) {
    ASSERT_TRUE(connectionSlotOccupy(5));
    ASSERT_EQ(takeLoginSemaphore(5, NO_WAIT), 0);
    connectionSlotRelease(5);
    giveLoginSemaphore(5);  // the slot is free by now
    ASSERT_TRUE(connectionSlotOccupy(5));
    int other = -2;
    std::thread([&] { other = takeLoginSemaphore(5, NO_WAIT); }).join();
    EXPECT_EQ(other, 0);
}

// A user table whose context names the one user holding permission 8.
bool holds_8(void* context, u16 user, u8 permission) {
    return user == *static_cast<const u16*>(context) && permission == 8;
}

TEST_F(ConnectionTest, WritePermission) {
    ASSERT_TRUE(connectionSlotOccupy(0));
    u16 holder = 7;
    const UserTableHooks table{.context = &holder, .has_permission = holds_8};
    security_ports::set_user_table(&table);
    connectionSetUser(0, 0, 7);
    EXPECT_FALSE(require_permission(0, 8));  // stored, not logged in
    connectionSetUserLoggedIn(0, 0);
    EXPECT_TRUE(require_permission(0, 8));
    EXPECT_FALSE(require_permission(0, 5));
    EXPECT_FALSE(require_permission(CONN_INTERNAL, 8));
    EXPECT_TRUE(connection_write_permitted(0, 5));  // not writing
    connectionSetWriting(0, true);
    EXPECT_FALSE(connection_write_permitted(0, 5));
    EXPECT_TRUE(connection_write_permitted(0, 8));
    EXPECT_TRUE(connection_write_permitted(CONN_INTERNAL, 5));
}

}  // namespace
