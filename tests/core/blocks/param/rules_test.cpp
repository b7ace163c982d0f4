// Availability and alterability by source, level, mode, configuration-only, upgrade lock and rule.
#include "param/rules.h"
#include "access/connection.h"
#include "access/security_services.h"
#include "fixture_class.h"
#include "model/instances.h"

namespace fx {
namespace {

using RulesTest = ParamTest;

// One combination of conditions with both expected answers. Available and alterable are separate
// columns because a parameter can be readable without being writable; no row has it the other way
// round.
struct MatrixCase {
    const char* what;
    CISP cisp;
    u8 source;
    u8 level;
    u8 mode;
    bool config_cycle;
    bool upgrade_lock;
    bool subclass_open;
    bool available;
    bool alterable;
};

// For the configuration-only ENUM each source is judged differently. Comms and wires need the
// instrument in mode 2 or above. The front panel goes by its level: 3 passes even in mode 0, and 2
// fails even in mode 2. The engine passes in mode 2, or during a configuration cycle from level 2
// on. The upgrade lock and rule 0x8000 take away only the writing.
const MatrixCase kMatrix[] = {
    {"writable in operation, comms", at(0, 0, BYTE), WS_COMMS, 0, 0, false, false, true, true, true},
    {"config-only, comms, operating", at(0, 0, ENUM), WS_COMMS, 0, 0, false, false, true, false, false},
    {"config-only, comms, standby", at(0, 0, ENUM), WS_COMMS, 0, 1, false, false, true, false, false},
    {"config-only, comms, configuration", at(0, 0, ENUM), WS_COMMS, 0, 2, false, false, true, true, true},
    {"config-only, front panel engineer", at(0, 0, ENUM), WS_UI, 3, 0, false, false, true, true, true},
    {"config-only, front panel supervisor", at(0, 0, ENUM), WS_UI, 2, 2, false, false, true, false, false},
    {"config-only, source 5 engineer", at(0, 0, ENUM), WS_UI_5, 3, 0, false, false, true, true, true},
    {"config-only, engine in config cycle at level 2", at(0, 0, ENUM), WS_ENGINE, 2, 0, true, false, true, true, true},
    {"config-only, engine in config cycle at level 1", at(0, 0, ENUM), WS_ENGINE, 1, 0, true, false, true, false,
     false},
    {"config-only, engine, configuration", at(0, 0, ENUM), WS_ENGINE, 0, 2, false, false, true, true, true},
    {"config-only, wire, operating", at(0, 0, ENUM), WS_WIRE, 3, 0, false, false, true, false, false},
    {"config-only, wire, configuration", at(0, 0, ENUM), WS_WIRE, 0, 3, false, false, true, true, true},
    {"upgrade lock: readable, not writable", at(0, 0, BYTE), WS_COMMS, 0, 2, false, true, true, true, false},
    {"rule 0x8000 never alterable", at(0, 0, NEVER), WS_COMMS, 0, 2, false, false, true, true, false},
    {"0x8009 for comms", at(0, 1, COMMS), WS_COMMS, 0, 0, false, false, true, true, true},
    {"0x8009 hidden from a wire", at(0, 1, COMMS), WS_WIRE, 0, 0, false, false, true, false, false},
    {"class subclass rule closed", at(0, 1, CFG_ONLY), WS_COMMS, 0, 2, false, false, false, false, false},
    {"class subclass rule open", at(0, 1, CFG_ONLY), WS_COMMS, 0, 2, false, false, true, true, true},
    {"bit field with no fields", at(0, 0, FIELD0), WS_COMMS, 0, 2, false, false, true, false, false},
    {"invalid address", at(10, 0, BYTE), WS_COMMS, 0, 2, false, false, true, false, false},
};

// Each row sets every condition anew, so nothing carries over from the row before. CONN_INTERNAL
// keeps user rights out of the result; those have their own table.
TEST_F(RulesTest, AvailabilityAndAlterabilityMatrix) {
    for (const MatrixCase& c : kMatrix) {
        SCOPED_TRACE(c.what);
        world().mode = c.mode;
        world().subclass_rules_open = c.subclass_open;
        Actual_FBlock_Mode = c.config_cycle ? FBLOCK_MODE_CONFIG : 0;
        lock_all_parameters_for_device_upgrade(c.upgrade_lock ? 1 : 0);
        EXPECT_EQ(isAvailable(c.cisp, c.level, c.source, CONN_INTERNAL), c.available);
        EXPECT_EQ(isAlterable(c.cisp, c.level, c.source, CONN_INTERNAL), c.alterable);
    }
}

// One writer and the right it holds. The connection under test can differ from the slot that was
// prepared, which is how the CONN_INTERNAL row works.
struct RightsCase {
    const char* what;
    CISP cisp;
    bool logged_in;
    u8 permission;  // held by the user (0: none)
    bool writing;
    u8 connection;  // the writer's connection
    bool alterable;
};

constexpr u16 kUser = 17;
// Permission 8 is Full Configuration. The right is judged only while the connection executes a
// write, so the row that is not writing passes without a user. Rights do not include one another:
// the class rule asks for permission 5, and a user holding only 8 is refused.
const RightsCase kRights[] = {
    {"0x8001 writing without user", at(0, 0, BIT3), false, 0, true, 0, false},
    {"0x8001 writing, user lacks Full Configuration", at(0, 0, BIT3), true, 5, true, 0, false},
    {"0x8001 writing, user has Full Configuration", at(0, 0, BIT3), true, 8, true, 0, true},
    {"0x8001 connection not writing", at(0, 0, BIT3), false, 0, false, 0, true},
    {"0x8001 from inside is not judged by slot 0", at(0, 0, BIT3), true, 5, true, CONN_INTERNAL, true},
    {"0x8001 slot 6 never has a user", at(0, 0, BIT3), true, 8, true, 6, false},
    {"0x8009 writing needs Full Configuration too", at(0, 1, COMMS), true, 5, true, 0, false},
    {"0x8009 writing with Full Configuration", at(0, 1, COMMS), true, 8, true, 0, true},
    {"0x8007 writing needs a logged-in user", at(0, 1, LOGGED_IN), false, 0, true, 0, false},
    {"0x8007 any logged-in user", at(0, 1, LOGGED_IN), true, 5, true, 0, true},
    {"class rule with its own permission", at(0, 1, CLASS_RIGHTS), true, kClassRightsPermission, true, 0, true},
    {"class rule, permission missing", at(0, 1, CLASS_RIGHTS), true, 8, true, 0, false},
};

TEST_F(RulesTest, WritesOverAConnectionNeedTheRuleRight) {
    // In configuration mode the instrument mode is no reason to refuse, so the result depends on
    // the rights alone.
    world().mode = 2;
    for (const RightsCase& c : kRights) {
        SCOPED_TRACE(c.what);
        // A write from inside has no slot. Slot 0 is still given a writing user without the right,
        // to show that it is not consulted.
        const u8 slot = c.connection == CONN_INTERNAL ? 0 : c.connection;
        ASSERT_TRUE(connectionSlotOccupy(slot));
        connectionSetUser(slot, USER_SESSION, kUser);
        if (c.logged_in) connectionSetUserLoggedIn(slot, USER_SESSION);
        connectionSetWriting(slot, c.writing);
        // Permissions gathered by earlier rows would otherwise let this one pass.
        world().permissions.clear();
        if (c.permission != 0) world().permissions.insert({kUser, c.permission});
        EXPECT_EQ(isAlterable(c.cisp, 0, WS_COMMS, c.connection), c.alterable);
        // The slot is given back so that the next row can occupy it afresh.
        connectionSlotRelease(slot);
    }
}

// The user holds permission 8, which is what BIT3 asks for, but the table that could confirm it is
// removed. A missing table must mean refusal, not consent.
TEST_F(RulesTest, WithoutPermissionSourceNobodyHoldsARight) {
    world().mode = 2;
    login(0, kUser, true);
    world().permissions.insert({kUser, 8});
    security_ports::set_user_table(nullptr);
    EXPECT_FALSE(isAlterable(at(0, 0, BIT3), 0, WS_COMMS, 0));
}

TEST_F(RulesTest, EffectsRunTheAlterabilityRuleOfTheClassOnly) {
    // The 7 is the world's effect_answer, passed through unchanged from the class's Effects entry.
    EXPECT_EQ(run_effects_rule(at(0, 0, BYTE), WS_COMMS, 3), 7);
    ASSERT_EQ(world().effects.size(), 1u);
    EXPECT_EQ(world().effects[0].first, kRuleByte);
    EXPECT_EQ(world().effects[0].second, 3);
    // A shared rule answers 1 without calling the class, so the record still holds one entry. An
    // invalid address answers 0.
    EXPECT_EQ(run_effects_rule(at(0, 0, BIT3), WS_COMMS, 3), 1);  // shared rule: no effect
    EXPECT_EQ(world().effects.size(), 1u);
    EXPECT_EQ(run_effects_rule(at(10, 0, BYTE), WS_COMMS, 3), 0);
}

// The modes are asked from different places: inConfigMode follows the instrument mode hook, while
// error standby is a flag of its own that can be set while the mode stays 2.
TEST_F(RulesTest, ModeQueries) {
    world().mode = 1;
    EXPECT_TRUE(inStandbyMode());
    EXPECT_FALSE(inConfigMode());
    world().mode = 2;
    EXPECT_TRUE(inConfigMode());
    EXPECT_TRUE(inInstModeConfig());
    setErrorStandbyMode();
    EXPECT_TRUE(inErrorStandbyMode());
    clrErrorStandbyMode();
    EXPECT_FALSE(inErrorStandbyMode());
    // The mode is still 2 here, so this query does not follow it. It turns true only with the 3
    // written to byte 1 of block 0xC0, which SetUp had zeroed.
    EXPECT_FALSE(inUIConfig());
    exe_get_RAM_data(make_block_key(0xC0, 0))[1] = 3;
    EXPECT_TRUE(inUIConfig());
}

}  // namespace
}  // namespace fx
