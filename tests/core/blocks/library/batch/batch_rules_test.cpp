// The batch block's rules: what is shown by mode and fields, instrument scope hiding instances
// 1..29, and the rights a writing connection needs, with the writer named as initiator.
#include "batch_fixture.h"

#include "access/connection.h"
#include "access/security_services.h"
#include "usertable/user_table.h"

namespace batchtest {
namespace {

constexpr u8 kConn = 7;
constexpr u16 kUser = 5;
constexpr u8 kBatchRulesContinuous = 0, kBatchRulesStartStop = 1, kBatchRulesSteriliser = 2;
// The permissions the test user holds at the moment. The user table hook compares against them at
// each query, so a test can change rights between two calls.
u8 g_granted[2] = {};

// Adds to the batch fixture an occupied connection with a logged-in user whose permissions come
// from g_granted. The tests ask a rule through that connection, and whether it is marked as
// writing decides if the rights count.
class BatchRulesTest : public BatchTest {
protected:
    void SetUp() override {
        BatchTest::SetUp();
        // The order matters: the table is opened, the slot is occupied, and only then can a user
        // be attached to the connection.
        connectionTableOpen();
        ASSERT_TRUE(connectionSlotOccupy(kConn));
        connectionSetUser(kConn, 0, kUser);
        connectionSetUserLoggedIn(kConn, 0);
        // The table is static because its address is handed over and used until TearDown withdraws
        // it.
        static const UserTableHooks table{.has_permission = [](void*, u16 user, u8 permission) {
            return user == kUser && (permission == g_granted[0] || permission == g_granted[1]);
        }};
        security_ports::set_user_table(&table);
        {
            SecurityLock lock;
            setDefaultSecurity(&security_table());
            // User 5 must lie within the table, so the count is raised to at least 6. The lock is
            // held while the shared security table is changed and released at the end of this
            // block.
            if (security_table().user_count <= kUser) security_table().user_count = kUser + 1;
            // The name is what the last test expects to find as the batch's initiator.
            usersecurity::set_field(security_table().users[kUser].name, sizeof security_table().users[kUser].name - 1,
                                    "Kim", 3);
        }
    }
    void TearDown() override {
        // Undoes SetUp in reverse: writing ends and the user table goes before the slot is
        // released and the connection table closed.
        connectionSetWriting(kConn, false);
        security_ports::set_user_table(nullptr);
        connectionSlotRelease(kConn);
        connectionTableClose();
        BatchTest::TearDown();
    }
    static u8 rule(u8 i, u16 r) { return batch_AvailAlt(r, raw_ram(i), raw_nv(i), 2, kConn); }
};

TEST_F(BatchRulesTest, WhatIsShownFollowsModeFieldsAndActivity) {
    // The field rules count from 0 and the data rules from 19, and each is compared with Fields.
    // With 3 fields, rules 0 to 2 and 19 to 21 are within range, so 2 and 21 are shown while 3 and
    // 22 are not.
    struct Case {
        const char* what;
        u8 mode, fields, active, field1;
        u16 rule;
        u8 answer;
    } const cases[] = {
        {"field within Fields", kBatchRulesContinuous, 3, 0, 0, 2, 1},
        {"field beyond Fields", kBatchRulesContinuous, 3, 0, 0, 3, 0},
        {"no fields", kBatchRulesContinuous, 0, 0, 0, 0, 0},
        {"data within Fields", kBatchRulesContinuous, 3, 0, 0, 21, 1},
        {"data beyond Fields", kBatchRulesContinuous, 3, 0, 0, 22, 0},
        {"field while a start/stop batch runs", kBatchRulesStartStop, 3, 1, 0, 0, 0},
        {"data while a continuous batch runs", kBatchRulesContinuous, 3, 1, 0, 19, 1},
        {"field in steriliser mode", kBatchRulesSteriliser, 3, 0, 0, 0, 0},
        {"Start", kBatchRulesStartStop, 1, 0, 0, 10, 1},
        {"Start with PV Start", kBatchRulesStartStop, 1, 0, 1, 10, 0},
        {"Start in steriliser mode", kBatchRulesSteriliser, 1, 0, 0, 10, 0},
        {"Stop in start/stop mode", kBatchRulesStartStop, 1, 0, 0, 11, 1},
        {"Stop in continuous mode", kBatchRulesContinuous, 1, 0, 0, 11, 0},
        {"settings in steriliser mode", kBatchRulesSteriliser, 1, 0, 0, 15, 0},
        {"settings", kBatchRulesContinuous, 1, 0, 0, 18, 1},
        {"PV Start when used", kBatchRulesContinuous, 1, 0, 1, 34, 1},
        {"PV Start when not", kBatchRulesContinuous, 1, 0, 0, 34, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets all four inputs on the same instance, so nothing carries over from the
        // case before.
        setMode(3, c.mode);
        nv(3)->fields = c.fields;
        ram(3)->active = c.active;
        nv(3)->batch_field1 = c.field1;
        EXPECT_EQ(rule(3, c.rule), c.answer);
    }
}

TEST_F(BatchRulesTest, InstrumentScopeHidesEveryInstanceButTheFirst) {
    instrument_nv()->batch_scope = 0;
    // With all 10 fields in use, the field and data rules are available by count, so a 0 for a
    // later instance comes from the scope.
    for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) nv(i)->fields = 10;
    for (u16 r : {u16{0}, u16{12}, u16{21}, u16{32}}) {
        EXPECT_EQ(rule(0, r), 1) << r;
        for (u8 i : {u8{1}, u8{15}, u8{29}}) EXPECT_EQ(rule(i, r), 0) << "instance " << int{i} << " rule " << r;
    }
}

TEST_F(BatchRulesTest, WritesInConfigurationAndModeLock) {
    for (u16 r : {u16{29}, u16{36}, u16{37}, u16{39}}) {
        // Mode 2 is the instrument's configuration mode. It is switched on just for the query, so
        // the steriliser checks below run in the normal mode.
        g_mode = 2;
        EXPECT_EQ(rule(2, r), 0) << r;
        g_mode = 0;
    }
    // The lock reaches instance 1 but not instance 2, matching the two instances that an enabled
    // steriliser takes over.
    instrument_nv()->enable_steriliser = 1;
    EXPECT_EQ(rule(1, 31), 0) << "Mode is locked for the steriliser's batches";
    EXPECT_EQ(rule(2, 31), 1);
}

TEST_F(BatchRulesTest, AWritingConnectionNeedsTheRuleRight) {
    struct Case {
        u16 rule;
        u8 right, right2, answer;
    } const cases[] = {
        {29, 10, 0, 1}, {29, 8, 0, 0},  {30, 10, 0, 1}, {30, 15, 0, 0},   // Start and Stop: Batch Control
        {36, 10, 0, 1}, {36, 15, 0, 1}, {36, 8, 0, 0},                    // Data: Batch Control or Enter Batch Data
        {39, 10, 0, 1}, {39, 8, 0, 0},                                    // New: Batch Control
        {10, 0, 0, 1},  {11, 0, 0, 1},  {19, 0, 0, 1},  {35, 0, 0, 1},    // shown to all
        {31, 8, 0, 1},  {31, 10, 0, 0}, {37, 8, 0, 1},  {37, 10, 15, 0},  // others: Full Configuration
    };
    // Start/stop mode and one field make the tested rules available in themselves, leaving the
    // right as the deciding factor. Instance 4 is idle, so no running batch gets in the way.
    setMode(4, kBatchRulesStartStop);
    nv(4)->fields = 1;
    connectionSetWriting(kConn, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " right " << int{c.right});
        // Both permissions are replaced for every case. The second serves the last case, where
        // Batch Control and Enter Batch Data together still do not give access to rule 37.
        g_granted[0] = c.right;
        g_granted[1] = c.right2;
        EXPECT_EQ(rule(4, c.rule), c.answer);
    }
    connectionSetWriting(kConn, false);
    g_granted[0] = 0;
    EXPECT_EQ(rule(4, 29), 1) << "reading needs no right";
}

TEST_F(BatchRulesTest, StartWrittenByAUserNamesTheInitiatorEverywhereInInstrumentScope) {
    // The permitted write check has a side effect: it stores the writer's name as initiator.
    // Asking rule 29 is therefore enough to name Kim, without any cycle or start.
    g_granted[0] = 10;
    connectionSetWriting(kConn, true);
    ASSERT_EQ(rule(6, 29), 1);
    EXPECT_EQ(narrow(ram(6)->initiator), "Kim");
    // In group scope the name stays with the asked instance, so the neighbour keeps its default.
    EXPECT_EQ(narrow(ram(7)->initiator), "Automatic");
    instrument_nv()->batch_scope = 0;
    ASSERT_EQ(rule(0, 30), 1);
    // In instrument scope the same check on instance 0 names the user on all instances; the first,
    // one in the middle and the last are sampled.
    for (u8 i : {u8{0}, u8{7}, u8{29}}) EXPECT_EQ(narrow(ram(i)->initiator), "Kim") << int{i};
}

}  // namespace
}  // namespace batchtest
