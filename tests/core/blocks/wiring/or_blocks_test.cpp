// Several digital sources into one input through the automatic OR blocks, and analogue conflicts.
#include "wiring_test_support.h"

#include "model/instances.h"
#include "wiring/wire_edits.h"

namespace {

// Adds and removes wires through exe_modify_wires, whose third argument is 1 to add and 0 to
// remove, and then follows the result from the destination back to its sources. A second digital
// source makes an OR block appear between the sources and kDst, and the block goes again when one
// source is left. An analogue destination is not merged this way: a second source is refused
// unless the last argument forces it.
const CISP kDst = fixture::param(0, fixture::BIT2);
const u32 kA = fixture::param(1, fixture::BIT2);
const u32 kB = fixture::param(2, fixture::BIT2);
const u32 kC = fixture::param(3, fixture::EDGE0);
CISP or_in(u8 instance, u8 input) { return make_cisp(LOGIC_OR_CLASS, instance, 0, input); }
CISP or_out(u8 instance) { return cisp_with_instance(LOGIC_OR_OUTPUT, instance); }

class OrBlocks : public WiringTest {};

TEST_F(OrBlocks, ASecondDigitalSourceInsertsAnOrAndRemovingItRestoresTheWire) {
    ASSERT_EQ(exe_modify_wires(kA, kDst, 1, WS_COMMS, nullptr, 0), WIRE_OK);
    exe_get_RAM_data(make_block_key(LOGIC_OR_CLASS, 0))[5] = 1;  // left over from an earlier use
    ASSERT_EQ(exe_modify_wires(kB, kDst, 1, WS_COMMS, nullptr, 0), WIRE_OK);
    EXPECT_EQ(exe_get_source(kDst), or_out(0));
    EXPECT_EQ(exe_get_source(or_in(0, 0)), kA);
    EXPECT_EQ(exe_get_source(or_in(0, 1)), kB);
    // Byte 5 was set to 1 before the block was taken into use, so a zero shows that inserting the
    // OR clears the data it held.
    EXPECT_EQ(exe_get_RAM_data(make_block_key(LOGIC_OR_CLASS, 0))[5], 0);
    // kA now ends at an input of the OR block, yet it still counts as wired to kDst because the
    // question is followed through the block.
    EXPECT_TRUE(exe_is_src_wired_to_dest(kA, kDst));
    EXPECT_TRUE(exe_is_src_wired_to_dest(kB, kDst));
    EXPECT_EQ(wiring::wiring_state(), WIRING_VALID);

    ASSERT_EQ(exe_modify_wires(kC, kDst, 1, WS_COMMS, nullptr, 0), WIRE_OK);  // third: a free input
    EXPECT_EQ(exe_get_source(or_in(0, 2)), kC);

    ASSERT_EQ(exe_modify_wires(kA, kDst, 0, WS_COMMS, nullptr, 0), WIRE_OK);
    // kB and kC remain, so the OR block is still needed.
    EXPECT_EQ(exe_get_source(kDst), or_out(0));
    ASSERT_EQ(exe_modify_wires(kB, kDst, 0, WS_COMMS, nullptr, 0), WIRE_OK);
    // one source left: the OR block gives way to a direct wire and is free again
    EXPECT_EQ(exe_get_source(kDst), kC);
    EXPECT_FALSE(exe_BlockIsWired(make_block_key(LOGIC_OR_CLASS, 0)));
    // The wires into the OR and the one from its output have collapsed into the single wire from
    // kC to kDst.
    EXPECT_EQ(table_contents().size(), 1u);
    EXPECT_EQ(exe_modify_wires(kA, kDst, 0, WS_COMMS, nullptr, 0), WIRE_NOTHING_TO_REMOVE);
    EXPECT_EQ(wiring::wiring_state(), WIRING_VALID);
}

TEST_F(OrBlocks, ANinthSourceChainsASecondOr) {
    for (u8 i = 0; i < 9; ++i) {
        ASSERT_EQ(
            exe_modify_wires(fixture::param(static_cast<u8>(20 + i), fixture::BIT2), kDst, 1, WS_COMMS, nullptr, 0),
            WIRE_OK);
    }
    // The newer OR sits next to the destination and takes the older one's output on its input 0,
    // so sources of the older block reach kDst through two ORs.
    EXPECT_EQ(exe_get_source(kDst), or_out(1));
    EXPECT_EQ(exe_get_source(or_in(1, 0)), or_out(0));
    for (u8 i = 0; i < 9; ++i)
        EXPECT_TRUE(exe_is_src_wired_to_dest(fixture::param(static_cast<u8>(20 + i), fixture::BIT2), kDst));
    // removal searches the tree below the first OR
    EXPECT_EQ(exe_modify_wires(fixture::param(20, fixture::BIT2), kDst, 0, WS_COMMS, nullptr, 0), WIRE_OK);
    EXPECT_FALSE(exe_is_src_wired_to_dest(fixture::param(20, fixture::BIT2), kDst));
    EXPECT_EQ(wiring::wiring_state(), WIRING_VALID);
}

TEST_F(OrBlocks, NoFreeOrBlockIsReported) {
    // every OR block touched by some wire
    for (u8 k = 0; k < LOGIC_OR_INSTANCES; ++k) {
        // A wire from its output is enough to make an OR block count as taken. Instances from 100
        // up keep these wires away from kDst.
        ASSERT_EQ(add_wire(or_out(k), fixture::param(static_cast<u8>(100 + k), fixture::BIT2), WS_COMMS), WIRE_OK);
    }
    wiring::validate_and_rebuild();
    // The first source is wired directly and needs no OR block, so only the second one runs into
    // the shortage.
    ASSERT_EQ(exe_modify_wires(kA, kDst, 1, WS_COMMS, nullptr, 0), WIRE_OK);
    const auto before = table_contents();
    EXPECT_EQ(exe_modify_wires(kB, kDst, 1, WS_COMMS, nullptr, 0), WIRE_NO_FREE_OR);
    // The refusal comes without a half-made change: kA's direct wire is still there.
    EXPECT_EQ(table_contents(), before);
}

TEST_F(OrBlocks, ASecondAnalogueSourceConflictsUnlessForced) {
    const CISP dst = fixture::param(0, fixture::FLOAT);
    const u32 first = fixture::param(1, fixture::OUT);
    const u32 second = fixture::param(2, fixture::OUT);
    ASSERT_EQ(exe_modify_wires(first, dst, 1, WS_COMMS, nullptr, 0), WIRE_OK);
    u32 conflict = 0;
    EXPECT_EQ(exe_modify_wires(second, dst, 1, WS_COMMS, &conflict, 0), WIRE_ANALOGUE_CONFLICT);
    EXPECT_EQ(conflict, first);
    EXPECT_EQ(exe_get_source(dst), first);
    // Forcing replaces the first source instead of adding a second wire, so the table stays at one
    // entry.
    EXPECT_EQ(exe_modify_wires(second, dst, 1, WS_COMMS, &conflict, 1), WIRE_OK);
    EXPECT_EQ(exe_get_source(dst), second);
    EXPECT_EQ(table_contents().size(), 1u);
}

TEST_F(OrBlocks, AddingARefusedWireChangesNothing) {
    EXPECT_EQ(exe_modify_wires(fixture::param(1, 200), kDst, 1, WS_COMMS, nullptr, 0), WIRE_NOT_A_PARAMETER);
    EXPECT_EQ(exe_modify_wires(kA, fixture::param(0, fixture::NO_WIRE), 1, WS_COMMS, nullptr, 0), WIRE_PROHIBITED);
    EXPECT_TRUE(table_contents().empty());
    // A refused request is reported to its caller only and does not count as a failure of the
    // wiring.
    EXPECT_EQ(exe_get_wiring_failure(), 0);
}

}  // namespace
