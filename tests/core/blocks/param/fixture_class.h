#pragma once
// The fixture class's entry points and a test fixture that controls everything the parameter
// database asks of other subsystems (instrument mode, front-panel level, user permissions, the
// NV commit), recording what it is asked.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "blockgen/fixture_class.h"
#include "model/data_types.h"
#include "param/value.h"
#include "testsupport/param_values.h"

namespace fx {

constexpr u8 kClass = fixture_class_CLASS_ID;
constexpr CISP at(u8 instance, u8 subclass, u8 parameter) { return make_cisp(kClass, instance, subclass, parameter); }

// Parameters of subclass 0 ("Main") and 1 ("Rules").
enum Main : u8 {
    BIT3,
    BYTE,
    MASK6,
    FIELD3,
    FIELD0,
    SHORT,
    TIME,
    TIME100,
    FLOAT,
    FLOATS,
    LONG,
    CISPV,
    NAME,
    ENUM,
    EDGE,
    NVFLOAT,
    NEVER,
    SIGNED
};
enum Rules : u8 { CFG_ONLY, COMMS, LOGGED_IN, CLASS_RIGHTS, PASSWORD };

// Class rule numbers of the fixture's data file.
constexpr u16 kRuleSubclassRules = 5;
constexpr u16 kRuleByte = 10;
constexpr u16 kRuleName = 20;
constexpr u16 kRuleClassRights = 30;
constexpr u16 kRuleEnum = 40;
constexpr u8 kClassRightsPermission = 5;

struct World {
    u8 mode = 0;   // instrument mode
    u8 level = 0;  // front-panel access level
    bool subclass_rules_open = true;
    std::set<std::pair<u16, u8>> permissions;  // (user, permission)
    std::vector<std::pair<u16, u8>> effects;   // (rule, connection) per Effects call
    u8 effect_answer = 7;                      // what the Effects entry answers
    std::vector<u8> commit_sources;            // write source per NV commit
    i32 long_low = -5;
    i32 long_high = 5;
    u8 enum_rejected = 0xFF;  // an enumeration candidate the class's Limits entry refuses
    bool enum_reject_all = false;
};
World& world();

// The world's permissions as the user table answers them, for fixtures that hand in a user table of
// their own.
bool permitted(void* context, u16 user, u8 permission);

class ParamTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Logs user in on slot and marks the slot as executing a write request.
    static void login(u8 slot, u16 user, bool writing);
};

using testsupport::byte;
using testsupport::f32v;
using testsupport::i16v;
using testsupport::i32v;

}  // namespace fx
