/*
 * Implements the fixture class's entry points and the hooks that stand in for the instrument, the
 * user table and the NV commit. All of them answer from one shared World and record there what
 * they were asked, so a test sets the World, calls the parameter database and then looks at the
 * record. SetUp resets the World and the block data before it installs the hooks, and TearDown
 * takes the hooks away again.
 */
#include "fixture_class.h"

#include <cstring>

#include "access/connection.h"
#include "access/rights.h"
#include "access/security_services.h"
#include "base/be.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/passwords.h"
#include "param/rules.h"
#include "param/seams.h"

namespace fx {

World& world() {
    static World w;
    return w;
}

}  // namespace fx

using fx::world;

// Rules without a case of their own are open, so a refusal comes from one of the two cases.
u8 fixture_class_AvailAlt(u16 rule, u8*, u8*, u8, u8 connection) {
    switch (rule) {
        case fx::kRuleSubclassRules: return world().subclass_rules_open ? 1 : 0;
        case fx::kRuleClassRights: return connection_write_permitted(connection, fx::kClassRightsPermission) ? 1 : 0;
        default: return 1;
    }
}

u8 fixture_class_Effects(u16 rule, u8*, u8*, u8, u8 connection) {
    world().effects.emplace_back(rule, connection);
    return world().effect_answer;
}

// The answer points into static storage that the next call overwrites, so it must be read before
// asking again.
const void* fixture_class_Limits(CISP cisp, u8 which) {
    static be<i32> low;
    static be<i32> high;
    static be16 allowed;
    static be16 refused;
    if (cisp_parameter(cisp) == fx::ENUM) {
        // asked with an enumeration candidate: a non-zero word accepts it
        allowed = 1;
        refused = 0;
        return (world().enum_reject_all || which == world().enum_rejected) ? refused.bytes() : allowed.bytes();
    }
    low = world().long_low;
    high = world().long_high;
    return which == 0 ? low.bytes() : high.bytes();
}

// The RAM is cleared first; the other way round the defaults would be wiped.
void fixture_class_cold_start(u8, u8* ram, u8*, u8 instance) {
    std::memset(ram, 0, fixture_class_RAM_BYTES);
    apply_param_defaults(fixture_class_CLASS_ID, instance, fixture_class_defaults, fixture_class_defaults_count);
}

namespace fx {

namespace {
// This hook replaces the real commit, so it has to copy the bytes itself or the NV value would
// never change.
u8 commit(void*, u8* dest, const u8* bytes, u8 length, u8 source) {
    world().commit_sources.push_back(source);
    std::memcpy(dest, bytes, length);
    return 0;
}
constexpr ParamHooks kParamHooks{.instrument_mode = [](void*) { return world().mode; },
                                 .ui_access_level = [](void*) { return world().level; },
                                 .ui_page = [](void*) { return u32{0}; },
                                 .nv_commit = commit};
constexpr UserTableHooks kUserTable{.has_permission = permitted};
}  // namespace

bool permitted(void*, u16 user, u8 permission) { return world().permissions.count({user, permission}) != 0; }

void ParamTest::SetUp() {
    world() = World{};
    std::memset(g_block_ram, 0, sizeof(g_block_ram));
    std::memset(g_nv_mirror, 0, sizeof(g_nv_mirror));
    Actual_FBlock_Mode = 0;
    param_ports::set_hooks(&kParamHooks);
    security_ports::set_user_table(&kUserTable);
    lock_all_parameters_for_device_upgrade(0);
    connectionTableOpen();
    g_ParameterDBSem = nullptr;  // an earlier test's kernel took its semaphore with it
    ASSERT_TRUE(create_ParameterDBSem());
}

void ParamTest::TearDown() {
    connectionTableClose();
    // Registered copies point at buffers local to a test, which are gone by the next one.
    clear_password_copies();
    param_ports::set_hooks(nullptr);
    security_ports::set_user_table(nullptr);
}

// A failed assertion here only leaves this function; the calling test goes on.
void ParamTest::login(u8 slot, u16 user, bool writing) {
    ASSERT_TRUE(connectionSlotOccupy(slot));
    connectionSetUser(slot, 0, user);
    connectionSetUserLoggedIn(slot, 0);
    connectionSetWriting(slot, writing);
}

}  // namespace fx
