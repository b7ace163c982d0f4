// The shared Globals rule table, asked from inside the instrument (no connection to judge).
#include <gtest/gtest.h>

#include "access/global_rules.h"
#include "model/data_types.h"

namespace {

// Asks Global_AvailAlt about pairs of rule and source over CONN_INTERNAL, with 0 and then 1 as the
// last argument, because the expected answer is the same for both.
TEST(GlobalRulesTest, GlobalRuleTable) {
    struct Case {
        u16 rule;
        u8 source;
        u8 answer;
    } cases[] = {
        {0x8000, WS_COMMS, 0},  {0x8003, WS_COMMS, 0}, {0x8002, WS_ENGINE, 1}, {0x8001, WS_WIRE, 1},
        {0x8009, WS_COMMS, 1},  {0x8009, WS_UI, 0},    {0x8009, WS_WIRE, 0},   {0x8004, WS_UI, 1},
        {0x800A, WS_ENGINE, 1}, {0xFFFF, WS_COMMS, 1},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop run on after a mismatch, so the trace names the rule, in
        // decimal: 0x8009 shows as 32777.
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(Global_AvailAlt(c.rule, c.source, CONN_INTERNAL, 0), c.answer);
        EXPECT_EQ(Global_AvailAlt(c.rule, c.source, CONN_INTERNAL, 1), c.answer);
    }
    EXPECT_EQ(Global_Effect(0x8001, WS_COMMS), 1);
}

}  // namespace
