// The mass flow block against the ideal-gas law and the ISO 5167 orifice equation, and its statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "blockgen/mass_flow.h"
#include "model/data_types.h"
#include "model/registry.h"
#include "param/write.h"
#include "testsupport/block_class.h"
#include "wiring/wire_table.h"

namespace {

using namespace mass_flow_param;

// Each test sets the block's type, constants and inputs as parameters, runs one cycle, then reads
// the flow back as a parameter and its status straight from block RAM. Type 1 is checked through
// the linear flow and type 2 through the square-root flow. A flow that cannot be computed must
// read exactly as this constant. The fixture clears block RAM, NV data and wire table 0, which
// outlive a single test, so every test starts from cold-start settings.
constexpr f32 kNoValue = -9999.0f;

class MassFlow : public ::testing::Test {
protected:
    testsupport::BlockRun block{mass_flow_CLASS_ID, 0};

    // Memory is zeroed before the cold start, so the defaults land on blank data. The closing run
    // leaves the block with its type still at the default, a state that the Off test reads without
    // any further setup.
    void SetUp() override {
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        std::memset(block.nv(), 0, mass_flow_NV_BYTES * mass_flow_MAX_INSTANCES);
        clear_wire_table(0);
        mass_flow_cold_start(0, block.ram(), block.nv(), 0);
        block.run(1, 1);
    }
    // The last test wires the Pressure input; clearing the table keeps that wire from reaching
    // whatever runs next.
    void TearDown() override { clear_wire_table(0); }

    // Writes the settings only, so inputs set earlier keep their values. A failed ASSERT here
    // returns from this helper, not from the test that called it.
    void configure(u8 type, f32 scale, f32 ma, f32 r, f32 z) {
        ASSERT_TRUE(block.set(S0_Mass_Flow, type));
        ASSERT_TRUE(block.set(S0_Scale_Output, scale));
        ASSERT_TRUE(block.set(S0_Ma, ma));
        ASSERT_TRUE(block.set(S0_Gas_Constant, r));
        ASSERT_TRUE(block.set(S0_Z, z));
    }
    u8 linearStatus() const { return reinterpret_cast<const mass_flow_ram_t*>(block.ram())->linear_flow_status; }
    u8 rootStatus() const { return reinterpret_cast<const mass_flow_ram_t*>(block.ram())->sqrt_flow_status; }
};

TEST_F(MassFlow, LinearGivesTheIdealGasDensityOfAir) {
    // 1 m3/s of air at 101325 Pa and 288.15 K with R = 287.05 J/(kg K) weighs 1.2250 kg.
    configure(1, 1.0f, 1.0f, 287.05f, 1.0f);
    ASSERT_TRUE(block.set(S0_Flow, 1.0f));
    ASSERT_TRUE(block.set(S0_Pressure, 101325.0f));
    ASSERT_TRUE(block.set(S0_Temperature, 288.15f));
    block.run(1);
    // 101325 / (287.05 * 288.15) = 1.2250; the relative tolerance of 1e-4 leaves room for
    // single-precision rounding.
    EXPECT_NEAR(block.get(S0_Linear_Flow), 1.2250, 1.2250 * 1e-4);
    EXPECT_EQ(linearStatus(), 0);
    // Ma divides and Z compresses: Ma = 2, Z = 0.5 leave the result unchanged.
    configure(1, 1.0f, 2.0f, 287.05f, 0.5f);
    block.run(1);
    EXPECT_NEAR(block.get(S0_Linear_Flow), 1.2250, 1.2250 * 1e-4);
}

TEST_F(MassFlow, SquareRootFollowsTheOrificeEquation) {
    // ISO 5167: qm = C / sqrt(1 - beta^4) * eps * pi/4 d^2 * sqrt(2 dp rho), rho = p / (R T Z).
    const f64 C = 0.6, beta = 0.5, eps = 0.99, d = 0.05;
    // Everything in the equation that does not change between cases, about 0.0012046 for this
    // orifice.
    const f64 k = C / std::sqrt(1.0 - std::pow(beta, 4)) * eps * std::numbers::pi / 4.0 * d * d;
    struct Case {
        f64 dp, p, t;
    } const cases[] = {{2500.0, 300000.0, 293.15}, {100.0, 101325.0, 273.15}, {40000.0, 1.2e6, 400.0}};
    // The factor sqrt(2) goes into the scale because the block itself takes the root of dp * p /
    // (R * T) only. First case: sqrt(2500 * 300000 / (287.05 * 293.15)) = 94.41, times a scale of
    // 0.0017035 gives 0.1608 kg/s.
    configure(2, static_cast<f32>(k * std::sqrt(2.0)), 1.0f, 287.05f, 1.0f);
    for (const Case& c : cases) {
        ASSERT_TRUE(block.set(S0_DeltaP, static_cast<f32>(c.dp)));
        ASSERT_TRUE(block.set(S0_Pressure, static_cast<f32>(c.p)));
        ASSERT_TRUE(block.set(S0_Temperature, static_cast<f32>(c.t)));
        block.run(1);
        const f64 expected = k * std::sqrt(2.0 * c.dp * c.p / (287.05 * c.t));
        EXPECT_NEAR(block.get(S0_Sq_Root_Flow), expected, expected * 1e-4) << c.dp;
        EXPECT_EQ(rootStatus(), 0);
    }
}

TEST_F(MassFlow, UncomputableResultsShowNoValue) {
    struct Case {
        const char* what;
        u8 type;
        f32 scale, temperature, delta_p;
        bool linear;
    } const cases[] = {
        {"cold-start constants, linear", 1, 0.0f, 300.0f, 1.0f, true},
        {"cold-start constants, square root", 2, 0.0f, 300.0f, 1.0f, false},
        {"temperature 0, linear", 1, 1.0f, 0.0f, 1.0f, true},
        {"temperature 0, square root", 2, 1.0f, 0.0f, 1.0f, false},
        {"negative under the root", 2, 1.0f, 300.0f, -5.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from a cold block, so a -9999 left by the case before cannot satisfy
        // the check.
        SetUp();
        configure(c.type, c.scale, 1.0f, 287.0f, 1.0f);
        // Scale 0 marks the cold-start cases. Ma has to be zeroed after configure, which has just
        // written 1 to it.
        if (c.scale == 0.0f) ASSERT_TRUE(block.set(S0_Ma, 0.0f));
        ASSERT_TRUE(block.set(S0_Flow, 1.0f));
        ASSERT_TRUE(block.set(S0_DeltaP, c.delta_p));
        ASSERT_TRUE(block.set(S0_Pressure, 100000.0f));
        ASSERT_TRUE(block.set(S0_Temperature, c.temperature));
        block.run(1);
        EXPECT_EQ(block.get(c.linear ? S0_Linear_Flow : S0_Sq_Root_Flow), kNoValue);
        EXPECT_EQ(c.linear ? linearStatus() : rootStatus(), 7);
    }
}

TEST_F(MassFlow, OffLeavesNoDataAndOnlyWiredInputsCarryTheirStatus) {
    // Nothing has been configured yet, so this is the block as SetUp leaves it: no value with
    // status 9, where a failed computation gives 7.
    EXPECT_EQ(block.get(S0_Linear_Flow), kNoValue);
    EXPECT_EQ(linearStatus(), 9);
    configure(1, 1.0f, 1.0f, 287.05f, 1.0f);
    ASSERT_TRUE(block.set(S0_Flow, 1.0f));
    ASSERT_TRUE(block.set(S0_Pressure, 101325.0f));
    ASSERT_TRUE(block.set(S0_Temperature, 288.15f));
    // An unwired input is good whatever status it holds.
    pa_write_f32_s_conn(block.at(S0_Pressure), 101325.0f, 4, WS_WIRE, 0, CONN_INTERNAL);
    block.run(1);
    EXPECT_EQ(linearStatus(), 0);
    // Wired, its source's status counts: even Ranging (5) ends in status 7.
    for (const u8 status : {u8{5}, u8{9}, u8{4}}) {
        SCOPED_TRACE(int{status});
        // The wire ends at Pressure, and that alone makes the status written below count; the
        // value stays the one that gave a good flow above.
        write_wire_slot(0, make_cisp(0xD5, 0, 0, 2), block.at(S0_Pressure), 0);
        pa_write_f32_s_conn(block.at(S0_Pressure), 101325.0f, status, WS_WIRE, 0, CONN_INTERNAL);
        block.run(1);
        EXPECT_EQ(block.get(S0_Linear_Flow), kNoValue);
        EXPECT_EQ(linearStatus(), 7);
    }
}

}  // namespace
