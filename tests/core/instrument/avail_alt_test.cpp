// The instrument's own availability and alterability rules and the rights they ask of a
// connection that is writing.
#include <set>
#include <utility>

#include "blockgen/qv_instrument.h"
#include "connection/connection.h"
#include "connection/rights.h"
#include "instrument_fixture.h"

namespace instrument_test {
namespace {

constexpr u16 kUser = 21;
// Pairs of user and permission. It is at namespace scope because the query is a plain function and
// has no fixture to read from.
std::set<std::pair<u16, u8>> g_permissions;

bool has_permission(u16 user, u8 permission) { return g_permissions.count({user, permission}) != 0; }

class AvailAltTest : public InstrumentTest {
protected:
    void SetUp() override {
        InstrumentTest::SetUp();
        connectionTableOpen();
        set_user_permission_query(has_permission);
        // The set outlives a test, so permissions granted by an earlier one must be dropped here.
        g_permissions.clear();
        // The base state for these tests. The 0 expected for Default Security (rule 6) depends on
        // it.
        ram()->cfr21 = 1;
    }
    void TearDown() override {
        connectionTableClose();
        // Takes the query out again so that later fixtures do not get answers from this file's
        // permission set.
        set_user_permission_query(nullptr);
        InstrumentTest::TearDown();
    }
    u8 ask(u16 rule, u8 source = 1, u8 connection = CONN_INTERNAL) {
        return qv_instrument_AvailAlt(rule, ram_bytes(), nv_bytes(), source, connection);
    }
    // Slot 2 writing for a logged-in user holding the given permissions.
    u8 writer(std::initializer_list<u8> permissions) {
        // The slot is occupied first, then given a user, logged in and marked as writing. The
        // returned slot number is what ask takes as its connection.
        connectionSlotOccupy(2);
        connectionSetUser(2, USER_SESSION, kUser);
        connectionSetUserLoggedIn(2, USER_SESSION);
        connectionSetWriting(2, true);
        // Permissions are added to the set and none are removed, so a caller that wants exactly
        // this list must clear the set first.
        for (u8 p : permissions) g_permissions.insert({kUser, p});
        return 2;
    }
};

TEST_F(AvailAltTest, BaseAnswersFollowTheInstrumentState) {
    EXPECT_EQ(ask(1), 0);
    nv()->dst_enable = 1;
    EXPECT_EQ(ask(1), 1);

    EXPECT_EQ(ask(34), 0);
    for (u8 choice : {1, 3}) {
        ram()->upgrade = choice;
        EXPECT_EQ(ask(34), 1) << int{choice};
    }
    // Of the upgrade choices tried, 1 and 3 offer rule 34 and 2 does not, so a plain test for
    // non-zero would be wrong.
    ram()->upgrade = 2;
    EXPECT_EQ(ask(34), 0);

    EXPECT_EQ(ask(600), 1);
    nv()->enable_steriliser = 1;
    EXPECT_EQ(ask(600), 0);

    EXPECT_EQ(ask(6), 0);  // Default Security is not offered with 21CFR11
    // The answer for rule 30 depends on the source argument: 0 for source 1, but 1 for sources 2
    // and 5.
    EXPECT_EQ(ask(30, 1), 0);
    EXPECT_EQ(ask(30, 2), 1);
    EXPECT_EQ(ask(30, 5), 1);
    EXPECT_EQ(ask(621), 0);
    EXPECT_EQ(ask(0xFFFF), 0);
}

TEST_F(AvailAltTest, InputViewsFollowTheFittedModules) {
    struct Case {
        const char* what;
        u8 fitted;
        u8 base;
        // The four-channel view gives way when an eight-channel AI8 is fitted. The second
        // eight-channel view also needs a base of more than 8 slots: base 8 hides it and base 9
        // shows it.
        u8 four, first8, last8;
    } const cases[] = {
        {"no AI8", 3, 16, 1, 0, 0},      {"AI8-TC", 10, 16, 0, 1, 1},   {"AI8-MA, 8 slots", 11, 8, 0, 1, 0},
        {"AI8-FMA", 13, 9, 0, 1, 1},     {"AI8-RT has four channels", 12, 16, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A single fitted slot is enough to switch the views, and each row overwrites the type
        // left by the one before.
        ram()->module_fitted[6] = c.fitted;
        ram()->base_size = c.base;
        EXPECT_EQ(ask(602), c.four);
        EXPECT_EQ(ask(603), c.first8);
        EXPECT_EQ(ask(604), c.last8);
    }
}

TEST_F(AvailAltTest, CalibrationFollowsTheFirstFourSlots) {
    EXPECT_EQ(ask(616), 0);
    ram()->factory_comms_enabled = 1;
    EXPECT_EQ(ask(616), 1);
    // Array index 1 is the second slot, so rule 606 becomes available while 605, for index 0,
    // stays at 0. Rule 610 waits until a slot is also selected in cal_mod.
    ram()->module_fitted[1] = 12;
    EXPECT_EQ(ask(605), 0);
    EXPECT_EQ(ask(606), 1);
    EXPECT_EQ(ask(610), 0);
    ram()->cal_mod[1] = 1;
    EXPECT_EQ(ask(610), 1);
}

TEST_F(AvailAltTest, AdjustmentIsNotOfferedYet) {
    for (u16 rule : {36, 163, 164, 294, 306, 440, 457, 489, 523, 561}) EXPECT_EQ(ask(rule), 0) << rule;
}

TEST_F(AvailAltTest, WritingConnectionsNeedTheRuleRight) {
    struct Case {
        const char* what;
        u16 rule;
        // The full set the user holds for the row. Rule 598 accepts either 8 or 9, whereas rule
        // 572 accepts 8 and refuses 5.
        std::initializer_list<u8> permissions;
        u8 answer;
    } const cases[] = {
        {"clock needs Set Clock", 0, {8}, 0},
        {"clock with Set Clock", 0, {5}, 1},
        {"login id needs nothing", 588, {}, 1},
        {"encrypted password needs nothing", 596, {}, 1},
        {"signing note needs Signing", 597, {8}, 0},
        {"signing note with Signing", 597, {11}, 1},
        {"apply security with Edit Access", 598, {9}, 1},
        {"apply security with Full Configuration", 598, {8}, 1},
        {"apply security without either", 598, {2}, 0},
        {"apply password needs Edit Own Password", 599, {2}, 1},
        {"expected module needs Full Configuration", 572, {5}, 0},
        {"expected module with Full Configuration", 572, {8}, 1},
        {"language with Full Configuration", 456, {8}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a right from an earlier row would carry over, and a row that expects 0
        // could be answered with 1.
        g_permissions.clear();
        const u8 slot = writer(c.permissions);
        EXPECT_EQ(ask(c.rule, 2, slot), c.answer);
        // Frees slot 2 so that the next pass can occupy it again, and ends its writing state
        // before the read check after the loop.
        connectionSlotRelease(2);
    }
    // A connection that only reads is not asked for rights.
    EXPECT_EQ(ask(572, 2, 2), 1);
}

}  // namespace
}  // namespace instrument_test
