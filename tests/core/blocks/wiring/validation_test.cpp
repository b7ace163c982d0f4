// Validation of the wire table: faulty single slots are deleted, every other fault clears the table;
// slot deletion; a full table; the wire ends' availability.
#include "wiring_test_support.h"

#include "blockgen/Wiring.h"
#include "model/instances.h"
#include "wiring/wire_edits.h"
#include "wiring/wire_record.h"

namespace {

// Loads whole wire tables and checks what validation leaves of them, then edits loaded tables and
// looks at the data derived from them. Wires into one block must occupy neighbouring slots, a run,
// and many tables here are built to keep or break that rule. Edits take two routes:
// exe_modify_wire only posts an edit, which reaches the table when apply_pending_wire_edit runs,
// while add_wire, del_record and exe_modify_wiring act at once. The last tests cover the type
// pairs and enumerations of the wire records, and what each wiring state permits.
constexpr WireSlot kEmpty{CISP_NONE, CISP_NONE};
const u32 kOut = fixture::param(10, fixture::OUT);

// The rows have two outcomes: either the table ends valid with failure 0, even if single wires
// were deleted on the way, or it ends empty with WIRING_FAILED and failure 1.
struct ValidationCase {
    const char* name;
    std::vector<WireSlot> table;
    std::vector<WireSlot> expected;  // the table afterwards
    u8 state;
    u8 failure;
};

class Validation : public WiringTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(Validation, LeavesTheExpectedTable) {
    const ValidationCase& c = GetParam();
    load(c.table);
    EXPECT_EQ(table_contents(), c.expected);
    EXPECT_EQ(wiring::wiring_state(), c.state);
    EXPECT_EQ(exe_get_wiring_failure(), c.failure);
}

// wire(10, 0) runs from OUT of instance 10 to BYTE of instance 0 unless another parameter is
// named. Duplicate and SplitRun differ in just that: the first hits the same parameter twice and
// loses one wire, while the second hits another parameter of a block whose run has already ended
// and loses the table.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Validation,
    ::testing::Values(
        ValidationCase{"Valid",
                       {wire(10, 0), wire(10, 1, fixture::SHORT), wire(10, 1, fixture::LONG)},
                       {wire(10, 0), wire(10, 1, fixture::SHORT), wire(10, 1, fixture::LONG)},
                       WIRING_VALID,
                       0},
        // wires after a wholly empty slot are deleted one by one
        ValidationCase{"Hole",
                       {wire(10, 0), wire(10, 1), kEmpty, wire(10, 3), wire(10, 4)},
                       {wire(10, 0), wire(10, 1)},
                       WIRING_VALID,
                       0},
        // a hole followed by a source without destination: the table is split, all is cleared
        ValidationCase{
            "HoleAndOrphan", {wire(10, 0), wire(10, 1), kEmpty, {kOut, CISP_NONE}, wire(10, 4)}, {}, WIRING_FAILED, 1},
        // a source without destination is deleted and the later wires move down
        ValidationCase{"Orphan",
                       {wire(10, 0), wire(10, 1), wire(10, 2), {kOut, CISP_NONE}, wire(10, 4)},
                       {wire(10, 0), wire(10, 1), wire(10, 2), wire(10, 4)},
                       WIRING_VALID,
                       0},
        // the later of two wires into one parameter is deleted
        ValidationCase{"Duplicate",
                       {wire(10, 0), {fixture::param(11, fixture::OUT), fixture::param(0, fixture::BYTE)}},
                       {wire(10, 0)},
                       WIRING_VALID,
                       0},
        // wires into one block in slots 0 and 2 with another block between them
        ValidationCase{"SplitRun", {wire(10, 0), wire(10, 1), wire(10, 0, fixture::SHORT)}, {}, WIRING_FAILED, 1},
        ValidationCase{"NoSuchParameter", {wire(10, 0), {kOut, fixture::param(1, 200)}}, {}, WIRING_FAILED, 1},
        ValidationCase{
            "NoSuchSource", {{fixture::param(10, 200), fixture::param(1, fixture::BYTE)}}, {}, WIRING_FAILED, 1},
        ValidationCase{"ProhibitedDestination", {wire(10, 0, fixture::NO_WIRE)}, {}, WIRING_FAILED, 1},
        ValidationCase{"NeverAvailableSubclass", {{kOut, fixture::hidden(0)}}, {}, WIRING_FAILED, 1},
        ValidationCase{"TextDestination", {wire(10, 0, fixture::TEXT)}, {}, WIRING_FAILED, 1}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

TEST_F(WiringTest, ValidationSetsTheRunsOfEachBlock) {
    // Block 3 takes slots 0 and 1, so the run of block 7 starts at slot 2. Block 4 has no wires
    // and gets NO_WIRE instead of a slot.
    load({wire(10, 3), wire(10, 3, fixture::SHORT), wire(10, 7)});
    const u16 node3 = find_exec(make_block_key(fixture::kClass, 3));
    const u16 node7 = find_exec(make_block_key(fixture::kClass, 7));
    EXPECT_EQ(first_wire_of(node3), 0);
    EXPECT_EQ(first_wire_of(node7), 2);
    EXPECT_EQ(first_wire_of(find_exec(make_block_key(fixture::kClass, 4))), NO_WIRE);
}

TEST_F(WiringTest, DeletingASlotShiftsTheLaterOnesDown) {
    std::vector<WireSlot> table;
    // One wire per instance puts the wire into instance i in slot i, so after slot 10 is deleted
    // instance 11 is found at slot 10 and instance 10 has no wire.
    for (u8 i = 0; i <= 20; ++i) table.push_back(wire(100, i));
    load(table);
    del_record(10, WS_ENGINE);
    std::vector<WireSlot> expected = table;
    expected.erase(expected.begin() + 10);
    EXPECT_EQ(table_contents(), expected);
    // Slot 999 is the last one and has nothing after it to move down, so it must end up empty.
    EXPECT_EQ(wire_slot(999), kEmpty);
    // the run bookkeeping follows the shift
    EXPECT_EQ(first_wire_of(find_exec(make_block_key(fixture::kClass, 11))), 10);
    EXPECT_EQ(first_wire_of(find_exec(make_block_key(fixture::kClass, 10))), NO_WIRE);
}

TEST_F(WiringTest, AFullTableRefusesNewWiresButAcceptsNewSources) {
    static constexpr u8 kParams[] = {fixture::BYTE, fixture::SHORT, fixture::FLOAT, fixture::LONG};
    std::vector<WireSlot> table;
    // 250 instances with four parameters each fill all 1000 slots. Looping over the parameters
    // inside keeps the four wires of a block together, as validation demands, and taking the
    // source from instance 249 - i means that no block feeds itself.
    for (u8 i = 0; i < 250; ++i) {
        for (u8 p : kParams)
            table.push_back({fixture::param(static_cast<u8>(249 - i), fixture::OUT), fixture::param(i, p)});
    }
    load(table);
    ASSERT_EQ(wiring::wiring_state(), WIRING_VALID);
    EXPECT_TRUE(exe_wires_used_up());
    EXPECT_EQ(find_empty_dest(), NO_WIRE);
    // TIME of instance 0 has no wire yet and would need a slot of its own, so both ways of editing
    // refuse it.
    EXPECT_EQ(add_wire(kOut, fixture::param(0, fixture::TIME), WS_ENGINE), WIRE_TABLE_FULL);
    EXPECT_EQ(exe_modify_wire(kOut, fixture::param(0, fixture::TIME)), WIRE_TABLE_FULL);
    // BYTE of instance 0 already has its wire in slot 0. Only the source in that slot changes,
    // which works without a free slot.
    EXPECT_EQ(exe_modify_wire(kOut, fixture::param(0, fixture::BYTE)), WIRE_OK);
    wiring::apply_pending_wire_edit();
    EXPECT_EQ(wire_slot(0).src, kOut);
    EXPECT_EQ(wiring::wiring_state(), WIRING_VALID);
}

// A full table whose only fault is in its last slot: the fault is found there, however the slots
// before it are checked.
std::vector<WireSlot> full_table_ending_with(WireSlot last) {
    static constexpr u8 kParams[] = {fixture::BYTE, fixture::SHORT, fixture::FLOAT, fixture::LONG};
    std::vector<WireSlot> table;
    for (u8 i = 0; i < 250; ++i) {
        for (u8 p : kParams)
            table.push_back({fixture::param(static_cast<u8>(249 - i), fixture::OUT), fixture::param(i, p)});
    }
    // The slot replaced held the wire into LONG of instance 249, so the new entry follows three
    // wires into that same block.
    table.back() = last;
    return table;
}

TEST_F(WiringTest, AFullTableWithAFaultInTheLastSlot) {
    struct Case {
        const char* name;
        WireSlot last;
        u8 state;
        std::size_t wires_left;
    };
    // Against the 999 good wires before it, a duplicate or an orphan costs only its own slot.
    // FLOAT_S of instance 0 is not yet wired, but the run of that block ended at slot 3, so a wire
    // to it in slot 999 starts a second run and the table is cleared.
    const Case cases[] = {
        {"duplicate of the first wire", {kOut, fixture::param(0, fixture::BYTE)}, WIRING_VALID, WIRE_SLOTS - 1},
        {"duplicate of the wire before", {kOut, fixture::param(249, fixture::FLOAT)}, WIRING_VALID, WIRE_SLOTS - 1},
        {"second run into the first block", {kOut, fixture::param(0, fixture::FLOAT_S)}, WIRING_FAILED, 0},
        {"no such parameter", {kOut, fixture::param(249, 200)}, WIRING_FAILED, 0},
        {"source without destination", {kOut, CISP_NONE}, WIRING_VALID, WIRE_SLOTS - 1},
        {"no fault", {kOut, fixture::param(249, fixture::LONG)}, WIRING_VALID, WIRE_SLOTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<WireSlot> table = full_table_ending_with(c.last);
        load(table);
        EXPECT_EQ(wiring::wiring_state(), c.state);
        const std::vector<WireSlot> left = table_contents();
        ASSERT_EQ(left.size(), c.wires_left);
        if (c.wires_left > 0) {
            // The deleted slot is the last, so whatever is left must match the start of the loaded
            // table, in the same order.
            EXPECT_TRUE(std::equal(left.begin(), left.end(), table.begin()));
        }
    }
}

TEST_F(WiringTest, RefusedEditsLeaveTheTableAndTheWiringIntact) {
    load({wire(10, 0), wire(10, 1)});
    const std::vector<WireSlot> before = table_contents();
    EXPECT_EQ(add_wire(kOut, fixture::param(2, 200), WS_COMMS), WIRE_NOT_A_PARAMETER);
    EXPECT_EQ(add_wire(fixture::param(2, 200), fixture::param(2, fixture::BYTE), WS_COMMS), WIRE_NOT_A_PARAMETER);
    EXPECT_EQ(add_wire(kOut, fixture::param(2, fixture::NO_WIRE), WS_COMMS), WIRE_PROHIBITED);
    EXPECT_EQ(add_wire(kOut, make_cisp(0x77, 0, 0, 0), WS_COMMS), WIRE_NOT_AN_INSTANCE);
    // A posted edit is checked when it is posted, so the caller learns of the refusal at once and
    // not when the edit is applied.
    EXPECT_EQ(exe_modify_wire(kOut, fixture::param(2, 200)), WIRE_NOT_A_PARAMETER);
    EXPECT_EQ(exe_modify_wire(kOut, fixture::hidden(2)), WIRE_PROHIBITED);
    EXPECT_FALSE(exe_modify_wiring(kOut, fixture::param(2, fixture::NO_WIRE), WS_COMMS));
    EXPECT_FALSE(exe_modify_wiring(fixture::param(2, 200), fixture::param(0, fixture::BYTE), WS_COMMS));
    // Applying now shows that the refused posts left nothing pending that could still change the
    // table.
    wiring::apply_pending_wire_edit();
    EXPECT_EQ(table_contents(), before);
    EXPECT_EQ(wiring::wiring_state(), WIRING_VALID);
    EXPECT_EQ(exe_get_wiring_failure(), 0);
}

TEST_F(WiringTest, ASecondPostedEditIsRefusedUntilTheFirstIsApplied) {
    EXPECT_EQ(exe_modify_wire(kOut, fixture::param(0, fixture::BYTE)), WIRE_OK);
    // Only one edit can wait at a time, even if the second concerns another parameter. It is
    // dropped, not queued: after the apply the table holds the first wire alone.
    EXPECT_EQ(exe_modify_wire(kOut, fixture::param(1, fixture::BYTE)), WIRE_EDIT_PENDING);
    wiring::apply_pending_wire_edit();
    EXPECT_EQ(table_contents(), std::vector<WireSlot>{wire(10, 0)});
    // CISP_NONE as the source asks for the wire to be removed, and it is posted and applied like
    // any other edit.
    EXPECT_EQ(exe_modify_wire(CISP_NONE, fixture::param(0, fixture::BYTE)), WIRE_OK);
    wiring::apply_pending_wire_edit();
    EXPECT_TRUE(table_contents().empty());
}

TEST_F(WiringTest, ImmediateEditReplacesAddsAndRemoves) {
    const u32 other = fixture::param(11, fixture::OUT);
    EXPECT_TRUE(exe_modify_wiring(kOut, fixture::param(0, fixture::BYTE), WS_COMMS));
    // The destination already has a source, which is replaced without a second wire being added.
    EXPECT_TRUE(exe_modify_wiring(other, fixture::param(0, fixture::BYTE), WS_COMMS));
    EXPECT_EQ(exe_get_source(fixture::param(0, fixture::BYTE)), other);
    EXPECT_TRUE(exe_modify_wiring(CISP_NONE, fixture::param(0, fixture::BYTE), WS_COMMS));
    // The wire went with the call before, so there is nothing to remove and the result is false.
    EXPECT_FALSE(exe_modify_wiring(CISP_NONE, fixture::param(0, fixture::BYTE), WS_COMMS));
    EXPECT_TRUE(table_contents().empty());
}

TEST_F(WiringTest, FeedbackFlagIsClearedForUseButKeptForComparison) {
    const u32 flagged = kOut | WIRE_FEEDBACK_FLAG;
    load({{flagged, fixture::param(0, fixture::BYTE)}});
    ASSERT_EQ(wiring::wiring_state(), WIRING_VALID);
    // The flag is part of the stored source but not of the parameter's address, so it is stripped
    // before the source is handed out.
    EXPECT_EQ(exe_get_source(fixture::param(0, fixture::BYTE)), kOut);
    EXPECT_TRUE(is_source(flagged));
    // Searches by source compare the stored value with its flag, so a caller has to pass the flag
    // to find this wire.
    EXPECT_FALSE(is_source(kOut));
    EXPECT_EQ(exe_get_destination(flagged, 0), fixture::param(0, fixture::BYTE));
    // The second argument counts through the destinations of one source. This source has a single
    // one, so index 1 gives CISP_NONE.
    EXPECT_EQ(exe_get_destination(flagged, 1), CISP_NONE);
    EXPECT_TRUE(exe_BlockIsWired(make_block_key(fixture::kClass, 10)));
}

// In the expected pair the high nibble stands for the destination's type and the low one for the
// source's. In bits the high nibble is the bit position in the source and the low nibble the bit
// position or edge mode of the destination. EDGE0 into EDGE3 thus gives pair 0x90 and bits 0x03.
struct PairCase {
    u8 src;
    u8 dst;
    u8 pair;
    u8 bits;
};

TEST_F(WiringTest, TypePairsAreNormalised) {
    static const PairCase kCases[] = {
        {fixture::BIT2, fixture::BYTE, 0x19, 0x20},      // u8 from bit reads the bit
        {fixture::EDGE0, fixture::BIT2, 0x00, 0x02},     // bit from edge
        {fixture::TIME, fixture::TIME, 0x66, 0x00},      // time from time copies as i32
        {fixture::FLOAT_S, fixture::FLOAT, 0x44, 0x00},  // status ignored
        {fixture::EDGE0, fixture::FLOAT_S, 0x50, 0x00},
        {fixture::EDGE0, fixture::EDGE3, 0x90, 0x03},  // edge mode in the low nibble
        {fixture::OUT, fixture::EDGE4, 0x94, 0x04},
        {fixture::BIT2, fixture::LONG, 0x60, 0x20},
    };
    for (const PairCase& c : kCases) {
        load({{fixture::param(1, c.src), fixture::param(0, c.dst)}});
        ASSERT_EQ(wiring::wiring_state(), WIRING_VALID);
        EXPECT_EQ(wire_record(0).type_pair, c.pair) << int(c.src) << " -> " << int(c.dst);
        EXPECT_EQ(wire_record(0).bits, c.bits) << int(c.src) << " -> " << int(c.dst);
    }
}

TEST_F(WiringTest, EnumerationsAreNarrowedOrDropped) {
    // All five wires enter instance 0, so they form one run, and record k belongs to the kth wire
    // listed here.
    load({wire(1, 0, fixture::NV_ENUM), wire(1, 0, fixture::ON_OFF), wire(1, 0, fixture::SPARSE_BYTE),
          wire(1, 0, fixture::ENUM_SHORT), wire(1, 0, fixture::BYTE)});
    ASSERT_EQ(wiring::wiring_state(), WIRING_VALID);
    EXPECT_NE(wire_record(0).enumeration, nullptr);
    EXPECT_EQ(*wire_record(0).high, 3);              // NV byte: high limit 10 narrowed to the last value
    EXPECT_EQ(wire_record(1).enumeration, nullptr);  // limits 0 and 1: copied as a number
    EXPECT_NE(wire_record(2).enumeration, nullptr);
    // A sparse enumeration has gaps between its limits, so a value within them must still be
    // looked up among the members.
    EXPECT_TRUE(wire_record(2).sparse);
    EXPECT_NE(wire_record(3).enumeration, nullptr);
    EXPECT_EQ(wire_record(4).enumeration, nullptr);
}

TEST_F(WiringTest, WireEndsAreOpenOnlyToLoadingWrites) {
    static constexpr u8 kSources[] = {WS_ENGINE, WS_UI, WS_COMMS, WS_OTHER_3, WS_WIRE, WS_UI_5};
    static constexpr u8 kStates[] = {WIRING_FAILED, WIRING_VALID, WIRING_LOAD};
    for (u8 state : kStates) {
        wiring::set_wiring_state(state);
        for (u16 rule : {0, 1, 2}) {
            for (u8 source : kSources) {
                // Of the 54 combinations only two are open: rule 0 in the load state, written by
                // WS_COMMS or WS_UI_5.
                const bool open = rule == 0 && state == WIRING_LOAD && (source == WS_COMMS || source == WS_UI_5);
                EXPECT_EQ(Wiring_AvailAlt(rule, nullptr, nullptr, source, 0), open ? 1 : 0)
                    << "state " << int(state) << " rule " << rule << " source " << int(source);
            }
        }
    }
}

TEST_F(WiringTest, WiringModeLimitsFollowTheState) {
    struct {
        u8 state, a, b;
    } const kCases[] = {{WIRING_FAILED, 4, 0}, {WIRING_VALID, 2, 1}, {WIRING_LOAD, 4, 2}};
    for (const auto& c : kCases) {
        // The state is set directly, so no table has to be loaded to reach each of the three.
        wiring::set_wiring_state(c.state);
        u8 a = 0;
        u8 b = 0;
        EXPECT_EQ(exe_Get_Wiring_Mode(&a, &b), c.state);
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
    }
}

}  // namespace
