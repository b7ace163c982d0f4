// The instrument's availability and rights rules: one table of cases (instrument state, user
// permissions, writing or not) and their answers, then the rule-36 side effect.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "access/connection.h"
#include "access/security_services.h"
#include "blockgen/qv_instrument.h"
#include "kernel/clock.h"

namespace {

constexpr u8 kSlot = 7;
constexpr u16 kUser = 12;
// Passed as the source of a request. It matters to rule 30, which the table expects to answer 0 to
// source 1 but 1 to sources 2 and 5.
constexpr u8 kFrontPanel = 1;
constexpr u8 kComms = 2;

u32 g_permissions = 0;  // bit p: the user holds permission p

// Both records start zeroed, and each case gets its own Unit, so a case's state function sets only
// the fields its rule depends on and nothing carries over to the next row.
struct Unit {
    qv_instrument_ram_t ram{};
    qv_instrument_nv_t nv{};
};

// One question to the rules and its expected answer: 1 when the parameter is available (or may be
// written, if writing is set), 0 when it is not.
struct Case {
    const char* name;
    u16 rule;
    std::function<void(Unit&)> state;
    // Permission numbers, not a mask. The list does not own its elements: they live as long as the
    // Case that was initialised with them, so copying a Case out of its scope would leave the copy
    // pointing at dead storage.
    std::initializer_list<u8> permissions;
    bool writing;
    u8 answer;
    // Kept last with a default so that rows can leave it out; only the wiring mode rows name
    // another source.
    u8 source = kComms;
};

// The slot counts from 0, so slot 15 is module 16.
void expected(Unit& u, u8 slot, u8 code) { u.nv.mod_expected[slot] = code; }

class AvailAltRules : public ::testing::Test {
protected:
    // Builds one logged-in session on kSlot. The slot has to be occupied before a user is put on
    // it; if that fails, the assertion ends the set-up and the test body is skipped, but TearDown
    // still runs.
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        connectionTableOpen();
        ASSERT_TRUE(connectionSlotOccupy(kSlot));
        connectionSetUser(kSlot, USER_SESSION, kUser);
        connectionSetUserLoggedIn(kSlot, USER_SESSION);
        // Static because the port is given a pointer to it that is used after SetUp returns. It
        // grants a permission only to kUser, so a rule that asked about some other user would get
        // a refusal. The mask is read at each call, which lets every case change the permissions
        // without installing a new table.
        static constexpr UserTableHooks kTable{
            .has_permission = [](void*, u16 user, u8 p) { return user == kUser && (g_permissions >> p & 1u) != 0; }};
        security_ports::set_user_table(&kTable);
    }
    void TearDown() override {
        security_ports::set_user_table(nullptr);
        connectionTableClose();
        kernel::clockShutdown();
    }
    // Turns the case's permission list into the mask, so {5, 6} becomes 0x60, and starts from zero
    // so that the previous case's permissions are gone. Permission numbers must stay below 32 to
    // fit.
    static u8 ask(const Case& c, Unit& u) {
        g_permissions = 0;
        for (u8 p : c.permissions) g_permissions |= 1u << p;
        // The rule function has no argument for writing; the intent is set on the connection
        // beforehand. It is set for reads too, because the flag of an earlier write would
        // otherwise remain.
        connectionSetWriting(kSlot, c.writing);
        return qv_instrument_AvailAlt(c.rule, reinterpret_cast<u8*>(&u.ram), reinterpret_cast<u8*>(&u.nv), c.source,
                                      kSlot);
    }
};

const auto none = [](Unit&) {};

TEST_F(AvailAltRules, Table) {
    const Case cases[] = {
        // Clock: Set Clock to write, anything to read.
        {"clock read", 0, none, {}, false, 1},
        {"clock write without Set Clock", 0, none, {8}, true, 0},
        {"clock write with Set Clock", 0, none, {5}, true, 1},
        {"DST fields hidden while DST off", 1, none, {8}, false, 0},
        {"DST fields with DST on", 1, [](Unit& u) { u.nv.dst_enable = 1; }, {}, false, 1},
        {"default security never while 21CFR11", 6, [](Unit& u) { u.ram.cfr21 = 1; }, {8}, true, 0},
        {"wiring mode from comms", 30, none, {8}, true, 1},
        {"wiring mode from the front panel", 30, none, {8}, false, 0, kFrontPanel},
        {"wiring mode from source 5", 30, none, {}, false, 1, 5},
        {"FTP upgrade fields", 34, [](Unit& u) { u.ram.upgrade = 3; }, {}, false, 1},
        {"USB upgrade hides FTP fields", 34, [](Unit& u) { u.ram.upgrade = 2; }, {}, false, 0},
        // Adjusted flags need Adjust even to be read.
        {"adjusted flag without Adjust",
         37,
         [](Unit& u) {
             // Input flags run eight to a module from rule 36: rule = 36 + 8 * (module - 1) +
             // (channel - 1). Rule 37 is therefore module 1, channel 2, and the code must be set
             // in slot 0.
             u.ram.ip_adj_state = 2;
             expected(u, 0, 1);
         },
         {8},
         false,
         0},
        {"adjusted flag with Adjust",
         37,
         [](Unit& u) {
             u.ram.ip_adj_state = 2;
             expected(u, 0, 1);
         },
         {6},
         false,
         1},
        {"AI3 has no fourth channel",
         36 + 3,
         [](Unit& u) {
             u.ram.ip_adj_state = 2;
             expected(u, 0, 2);
         },
         {6},
         false,
         0},
        {"AI8-TC channel 8 of module 16",
         163,
         [](Unit& u) {
             // Rule 163 is 36 + 8 * 15 + 7, the last of the 128 input flags; the next rule, 164,
             // already belongs to the select inputs.
             u.ram.ip_adj_state = 2;
             expected(u, 15, 10);
         },
         {6},
         false,
         1},
        {"corrupt expected code has no channels",
         36 + 8,
         [](Unit& u) {
             // Rule 44 is the first channel of module 2, so the impossible code goes into slot 1.
             // The answer must be 0 rather than a channel count looked up outside the known codes.
             u.ram.ip_adj_state = 2;
             expected(u, 1, 200);
         },
         {6},
         false,
         0},
        {"select input in state 3",
         164 + 9,
         [](Unit& u) {
             // The select inputs repeat the layout from rule 164: index 9 is module 2, channel 2.
             u.ram.ip_adj_state = 3;
             expected(u, 1, 3);
         },
         {6},
         true,
         1},
        {"select input needs Adjust to write",
         164 + 9,
         [](Unit& u) {
             // The same state as the row before; only the permission differs. Full Configuration
             // (8) does not stand in for Adjust (6).
             u.ram.ip_adj_state = 3;
             expected(u, 1, 3);
         },
         {8},
         true,
         0},
        {"select input in state 2",
         164,
         [](Unit& u) {
             // The channel exists and Adjust is held, so the 0 comes from the state alone: select
             // inputs are offered in state 3, not in state 2.
             u.ram.ip_adj_state = 2;
             expected(u, 0, 3);
         },
         {6},
         false,
         0},
        {"apply adjust in state 2", 292, [](Unit& u) { u.ram.ip_adj_state = 2; }, {6}, true, 1},
        {"apply adjust without Adjust", 292, [](Unit& u) { u.ram.ip_adj_state = 2; }, {}, false, 0},
        {"start in view 8 with a selection",
         294,
         [](Unit& u) {
             // Index 123 is module 16, channel 4. View 8 covers the first four channels of a
             // module, so this is the last entry it can count.
             u.ram.ip_adj_state = 3;
             u.ram.ip_selected[8 * 15 + 3] = 1;
         },
         {6},
         true,
         1},
        {"view 8 ignores channel 5",
         294,
         [](Unit& u) {
             // Index 4 is module 1, channel 5, just past the four channels that view 8 counts.
             u.ram.ip_adj_state = 3;
             u.ram.ip_selected[4] = 1;
         },
         {6},
         false,
         0},
        {"view 12 sees module 8 channel 8",
         295,
         [](Unit& u) {
             // Index 63 is 8 * 7 + 7, module 8 channel 8, the last one view 12 takes in. The next
             // row asks view 13 about the same index and expects 0.
             u.ram.ip_adj_state = 3;
             u.ram.ip_selected[63] = 1;
         },
         {},
         false,
         1},
        {"view 13 ignores module 8",
         296,
         [](Unit& u) {
             u.ram.ip_adj_state = 3;
             u.ram.ip_selected[63] = 1;
         },
         {},
         false,
         0},
        {"remove in view 13",
         299,
         [](Unit& u) {
             // Index 64 is module 9, channel 1, the first entry on view 13's side of the boundary.
             u.ram.ip_adj_state = 6;
             u.ram.ip_selected[64] = 1;
         },
         {},
         false,
         1},
        {"low target in state 4", 301, [](Unit& u) { u.ram.ip_adj_state = 4; }, {6}, true, 1},
        {"point value of a selected channel",
         306 + 10,
         [](Unit& u) {
             // Rule 306 + n goes with ip_selected[n], so the offset in the rule and the index set
             // here have to stay equal.
             u.ram.ip_adj_state = 5;
             u.ram.ip_selected[10] = 1;
         },
         {},
         false,
         1},
        {"point value write needs Full Configuration",
         306 + 10,
         [](Unit& u) {
             // Reading this point needs no permission, as the row before shows, but a write is
             // refused even with Adjust.
             u.ram.ip_adj_state = 5;
             u.ram.ip_selected[10] = 1;
         },
         {6},
         true,
         0},
        {"abort in state 6", 442, [](Unit& u) { u.ram.ip_adj_state = 6; }, {6}, true, 1},
        {"abort in state 2", 440, [](Unit& u) { u.ram.ip_adj_state = 2; }, {6}, true, 0},
        // Output adjustment.
        {"AO2 second output",
         458,
         [](Unit& u) {
             // Output flags start at rule 457 with two to a module, so 458 is module 1, output 2.
             u.ram.op_adj_state = 2;
             expected(u, 0, 4);
         },
         {6},
         false,
         1},
        {"RLY8 has no outputs",
         458,
         [](Unit& u) {
             u.ram.op_adj_state = 2;
             expected(u, 0, 5);
         },
         {6},
         false,
         0},
        {"output flag needs Adjust to be read",
         457,
         [](Unit& u) {
             // Reading and writing an output flag need different permissions: here Full
             // Configuration does not allow the read, and in the next row Adjust does not allow
             // the write.
             u.ram.op_adj_state = 2;
             expected(u, 0, 4);
         },
         {8},
         false,
         0},
        {"output flag write needs Full Configuration",
         457,
         [](Unit& u) {
             u.ram.op_adj_state = 2;
             expected(u, 0, 4);
         },
         {6},
         true,
         0},
        {"select output (avail) in state 6",
         491 + 31,
         [](Unit& u) {
             // Offset 31 is 2 * 15 + 1, module 16 output 2, the last of 32. Rule 523 then starts a
             // second run over the same outputs, where the two rows below show that only one may
             // be selected: with output 0 chosen, 524 is refused while 523 can still be written to
             // clear it.
             u.ram.op_adj_state = 6;
             expected(u, 15, 4);
         },
         {},
         false,
         1},
        {"select a second output", 523 + 1, [](Unit& u) { u.ram.op_selected[0] = 1; }, {6}, true, 0},
        {"clear the selected output", 523, [](Unit& u) { u.ram.op_selected[0] = 1; }, {6}, true, 1},
        {"start output adjust",
         555,
         [](Unit& u) {
             // One selected output is enough, whichever it is; index 5 is module 3, output 2. The
             // row after this one keeps the state but selects nothing and gets 0.
             u.ram.op_adj_state = 3;
             u.ram.op_selected[5] = 1;
         },
         {6},
         true,
         1},
        {"start output adjust without a selection", 555, [](Unit& u) { u.ram.op_adj_state = 3; }, {6}, true, 0},
        {"measured output in state 5", 557, [](Unit& u) { u.ram.op_adj_state = 5; }, {6}, true, 1},
        {"output abort without Adjust", 561, [](Unit& u) { u.ram.op_adj_state = 4; }, {8}, true, 0},
        // Security fields.
        {"login id needs no permission", 590, none, {}, true, 1},
        {"signing needs Signing", 597, none, {8}, true, 0},
        {"signing with Signing", 597, none, {11}, true, 1},
        {"apply security with Edit Access", 598, none, {9}, true, 1},
        {"apply security with Full Configuration", 598, none, {8}, true, 1},
        {"apply security without either", 598, none, {2}, true, 0},
        {"own password", 599, none, {2}, true, 1},
        {"batch scope while the steriliser is off", 600, none, {}, false, 1},
        {"batch scope with the steriliser", 600, [](Unit& u) { u.nv.enable_steriliser = 1; }, {}, false, 0},
        {"expected module write", 580, none, {8}, true, 1},
        {"expected module write without rights", 580, none, {5, 6}, true, 0},
        {"reading needs no permission", 580, none, {}, false, 1},
        // Subclasses offered.
        {"four-channel view without AI8", 602, none, {}, false, 1},
        {"AI8-RT alone keeps the four-channel view", 602, [](Unit& u) { u.ram.module_fitted[3] = 12; }, {}, false, 1},
        {"AI8-TC hides the four-channel view", 602, [](Unit& u) { u.ram.module_fitted[3] = 10; }, {}, false, 0},
        {"AI8-FMA offers 1 to 8", 603, [](Unit& u) { u.ram.module_fitted[0] = 13; }, {}, false, 1},
        {"9 to 16 needs 9 slots",
         604,
         [](Unit& u) {
             // This row and the next differ only in base_size, 8 against 9, to pin the exact size
             // at which rule 604 starts to answer 1.
             u.ram.module_fitted[0] = 11;
             u.ram.base_size = 8;
         },
         {},
         false,
         0},
        {"9 to 16 with 9 slots",
         604,
         [](Unit& u) {
             u.ram.module_fitted[0] = 11;
             u.ram.base_size = 9;
         },
         {},
         false,
         1},
        // AI8 calibration.
        {"Cal Mod 2 with an AI8-RT", 606, [](Unit& u) { u.ram.module_fitted[1] = 12; }, {}, false, 1},
        {"Cal Mod 2 with an AI4", 606, [](Unit& u) { u.ram.module_fitted[1] = 3; }, {}, false, 0},
        {"Cal point of module 3 follows Cal Mod 3", 611, [](Unit& u) { u.ram.cal_mod[2] = 1; }, {}, false, 1},
        {"AI8 calibration subclass", 616, [](Unit& u) { u.ram.factory_comms_enabled = 1; }, {}, false, 1},
        {"AI8 calibration subclass closed", 616, none, {}, false, 0},
        {"process word write", 620, none, {8}, true, 1},
        // Beyond the table, and rules no parameter names.
        {"rule 621", 621, none, {8}, false, 0},
        {"rule 0xFFFF", 0xFFFF, none, {8}, false, 0},
        {"rule 3", 3, none, {8}, false, 0},
    };
    // Uses EXPECT so that one failing row does not hide the rest; the name and rule in the message
    // identify the row, as the line number is the same for all.
    for (const Case& c : cases) {
        Unit unit;
        c.state(unit);
        EXPECT_EQ(ask(c, unit), c.answer) << c.name << " (rule " << c.rule << ")";
    }
}

// Asking is not free of side effects: rule 36 moves the adjust state from 0 or 1 to 2. States 3
// and 6 stay as they are, so a read cannot disturb an adjustment under way, and rule 37 changes
// nothing even from state 0.
TEST_F(AvailAltRules, AskingTheFirstPointStartsTheAdjustedFlagDisplay) {
    struct Step {
        u16 rule;
        u8 state_before;
        u8 state_after;
    };
    const Step steps[] = {{36, 0, 2}, {36, 1, 2}, {36, 3, 3}, {37, 0, 0}, {36, 6, 6}};
    for (const Step& s : steps) {
        Unit unit;
        unit.ram.ip_adj_state = s.state_before;
        expected(unit, 0, 3);
        // The expected answer of 0 is only there to fill the field; this test compares the state
        // after the call, not the answer.
        const Case c{"", s.rule, none, {6}, false, 0};
        ask(c, unit);
        EXPECT_EQ(unit.ram.ip_adj_state, s.state_after) << "rule " << s.rule << " from " << int(s.state_before);
    }
}

// Calls the rule function directly because ask always passes kSlot. The table shows rule 580
// refusing a write through that slot without the right permission; with source 0 and CONN_INTERNAL
// the answer must be 1. No permissions are set here, so the mask is whatever an earlier test left,
// and the result must not depend on it.
TEST_F(AvailAltRules, InternalCallsAreNotJudgedByASlot) {
    Unit unit;
    const u8 answer = qv_instrument_AvailAlt(580, reinterpret_cast<u8*>(&unit.ram), reinterpret_cast<u8*>(&unit.nv), 0,
                                             CONN_INTERNAL);
    EXPECT_EQ(answer, 1);
}

}  // namespace
