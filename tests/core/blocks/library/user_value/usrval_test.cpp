// The user value block: which of Value and Status carries the health, by what is wired.
#include <gtest/gtest.h>

#include <cstring>

#include "blockgen/io_module.h"
#include "blockgen/usrval.h"
#include "model/instances.h"
#include "model/registry.h"
#include "testsupport/block_class.h"
#include "wiring/wire_table.h"

namespace {

constexpr CISP kValue = usrval_param::S0_Value;
constexpr CISP kStatus = usrval_param::S0_Status;
constexpr u8 kInstance = 5;
// Any parameter will do as a wire's source: the block only asks whether one feeds it.
constexpr CISP kSource = make_cisp(0x8E, 0, 1, 5);
// A second source keeps the two wires apart when Value and Status are both wired.
constexpr CISP kOtherSource = make_cisp(0x8E, 1, 1, 5);

// The wire table is shared by the whole program, so it is cleared before and after each test. The
// block's own RAM and non-volatile record start from zero.
class UsrvalTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_wire_table(0);
        std::memset(block.ram(), 0, usrval_RAM_BYTES);
        std::memset(block.nv(), 0, usrval_NV_BYTES);
    }
    void TearDown() override { clear_wire_table(0); }
    usrval_nv_t* nv() { return reinterpret_cast<usrval_nv_t*>(block.nv()); }
    testsupport::BlockRun block{usrval_CLASS_ID, kInstance};
};

// The health flows in one of two directions. With Value alone wired, its status decides: 0 gives
// Status 0, and 2 or 9 gives Status 7. In the other cases Status is copied over the status of
// Value.
TEST_F(UsrvalTest, StatusFollowsWhatIsWired) {
    struct Case {
        const char* what;
        bool valueWired, statusWired;
        u8 valueStatus, status;              // before the cycle
        u8 expectValueStatus, expectStatus;  // after it
    } const cases[] = {
        {"wired value, healthy source", true, false, 0, 3, 0, 0},
        {"wired value, source over range", true, false, 2, 0, 2, 7},
        {"wired value, source with no data", true, false, 9, 0, 9, 7},
        {"wired value and status: the status rules", true, true, 2, 4, 4, 4},
        {"unwired value takes the user's status", false, false, 0, 3, 3, 3},
        {"unwired value, status ok clears a bad one", false, false, 7, 0, 0, 0},
        {"wired status alone", false, true, 0, 5, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This also removes the wires of the case before, which would otherwise count for this
        // one.
        SetUp();
        u16 slot = 0;
        // Slots are handed out from 0 without a gap, so a wire to Status alone goes into slot 0.
        if (c.valueWired) write_wire_slot(slot++, kSource, block.at(kValue), 0);
        if (c.statusWired) write_wire_slot(slot++, kOtherSource, block.at(kStatus), 0);
        // The block learns its wiring in this cycle, so the wires must already be in the table.
        block.run(1, FBLOCK_MODE_CONFIG);
        // The statuses are set after the configuration cycle because that cycle applies the rules
        // too and could change them before the cycle under test.
        nv()->value_status = c.valueStatus;
        nv()->status = c.status;
        block.run(1);
        EXPECT_EQ(nv()->value_status, c.expectValueStatus);
        EXPECT_EQ(nv()->status, c.expectStatus);
    }
}

TEST_F(UsrvalTest, WiringIsLookedAtInConfigurationCyclesOnly) {
    block.run(1, FBLOCK_MODE_CONFIG);
    // The wire arrives after the configuration cycle, so the block still treats Value as unwired.
    write_wire_slot(0, kSource, block.at(kValue), 0);
    nv()->value_status = 2;
    block.run(1);
    EXPECT_EQ(nv()->value_status, 0) << "not yet known to be wired: the user's status holds";
    // The cycle above overwrote the 2 with the user's 0, so it is set again.
    nv()->value_status = 2;
    // This single cycle both notices the wire and applies the rule for it, turning the bad source
    // status into Status 7.
    block.run(1, FBLOCK_MODE_CONFIG);
    EXPECT_EQ(nv()->status, 7);
}

TEST_F(UsrvalTest, ColdStartGivesWideLimitsAndTwoDecimals) {
    usrval_cold_start(0, block.ram(), block.nv(), kInstance);
    // A float cannot hold 99999999 exactly and rounds it to 100000000; the comparison holds
    // because both sides round alike.
    EXPECT_EQ(block.get(usrval_param::S0_High_Limit), 99999999.0f);
    EXPECT_EQ(block.get(usrval_param::S0_Low_Limit), -99999999.0f);
    EXPECT_EQ(block.get(usrval_param::S0_Resolution), 2.0f);
}

}  // namespace
