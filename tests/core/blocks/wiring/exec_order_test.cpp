// Execution order scenarios on a small synthetic instance list (pure function), and the order the
// live rebuild gives for real wires between fixture instances.
#include <gtest/gtest.h>

#include <vector>

#include "wiring/exec_order.h"

namespace {

// Five instances of one class; node n is instance n.
constexpr u8 kCls = 0x30;
constexpr u16 kNodes = 5;
BlockKey key(u16 n) { return make_block_key(kCls, static_cast<u8>(n)); }
CISP in(u16 node, u8 p) { return make_cisp(kCls, static_cast<u8>(node), 0, p); }

struct Wire {
    u16 from;
    u16 to;
    u8 input;
    bool feedback;
};

struct Scenario {
    const char* name;
    std::vector<u8> executes;
    std::vector<Wire> wires;  // grouped by destination, as validation leaves them
    std::vector<u16> expected;
};

std::vector<u16> order_of(const Scenario& s) {
    std::vector<WireSlot> table(WIRE_SLOTS, WireSlot{CISP_NONE, CISP_NONE});
    std::vector<u16> first(kNodes, NO_WIRE);
    for (std::size_t k = 0; k < s.wires.size(); ++k) {
        const Wire& w = s.wires[k];
        const u32 src = in(w.from, 9) | (w.feedback ? WIRE_FEEDBACK_FLAG : 0u);
        table[k] = {src, in(w.to, w.input)};
        if (first[w.to] == NO_WIRE) first[w.to] = static_cast<u16>(k);
    }
    std::vector<BlockKey> instances;
    for (u16 n = 0; n < kNodes; ++n) instances.push_back(key(n));
    return build_execution_order(table, instances, s.executes, first);
}

class ExecOrder : public ::testing::TestWithParam<Scenario> {};

TEST_P(ExecOrder, PlacesSourcesBeforeTheirDestinations) { EXPECT_EQ(order_of(GetParam()), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ExecOrder,
    ::testing::Values(
        // no wires: every executing instance in node order, the others left out
        Scenario{"NoWires", {1, 0, 1, 1, 0}, {}, {0, 2, 3}},
        // X(3) -> Y(1) -> Z(0): X before Y before Z whatever their nodes
        Scenario{"Chain", {1, 1, 1, 1, 1}, {{1, 0, 0, false}, {3, 1, 0, false}}, {3, 1, 0, 2, 4}},
        // X(1) <-> Y(2): the root is the first source (1); the other runs first
        Scenario{"TwoBlockLoop", {1, 1, 1, 1, 1}, {{2, 1, 0, false}, {1, 2, 0, false}}, {0, 3, 4, 2, 1}},
        // a feedback wire X(0) -> Y(1) does not move X first: Y runs before X
        Scenario{"Feedback", {1, 1, 1, 0, 0}, {{0, 1, 0, true}}, {1, 2, 0}},
        // fan-in: Z(0) fed by X(3) and Y(4) runs after both
        Scenario{"FanIn", {1, 1, 1, 1, 1}, {{3, 0, 0, false}, {4, 0, 1, false}}, {3, 4, 0, 1, 2}},
        // a wired source that neither executes nor has inputs is passed over, and the scan goes on to
        // the destination's later source, which still runs first
        Scenario{"SkipsIdleSource", {1, 0, 1, 1, 0}, {{1, 0, 0, false}, {3, 0, 1, false}}, {3, 0, 2}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
