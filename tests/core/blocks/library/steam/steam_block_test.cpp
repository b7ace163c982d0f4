// The saturated steam block through its parameters: the four output types and the cases it must
// refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "blockgen/Saturated_steam.h"
#include "model/data_types.h"
#include "model/registry.h"
#include "param/write.h"
#include "steam/steam_tables.h"
#include "testsupport/block_class.h"
#include "wiring/wire_table.h"

namespace {

using namespace Saturated_steam_param;

// An output without a valid result holds this value. It is stored rather than computed, so the
// tests can compare it exactly with EXPECT_EQ.
constexpr f32 kNoValue = -9999.0f;
// Values written to S0_Saturated_Steam to choose what the block computes. HEAT_MASS fills the mass
// flow and the heat flow in one run.
enum Type : u8 { OFF = 0, MASS = 1, HEAT = 2, CONSUMED = 3, HEAT_MASS = 4 };

class SteamBlock : public ::testing::Test {
protected:
    testsupport::BlockRun block{Saturated_steam_CLASS_ID, 0};

    // The records are zeroed before the cold start, because clearing them afterwards would wipe
    // whatever it had set up. The closing run(1, 1) is the configuration cycle, and the last test
    // in this file checks the outputs it leaves behind.
    void SetUp() override {
        std::memset(g_block_ram, 0, sizeof g_block_ram);
        std::memset(block.nv(), 0, Saturated_steam_NV_BYTES * Saturated_steam_MAX_INSTANCES);
        clear_wire_table(0);
        Saturated_steam_cold_start(0, block.ram(), block.nv(), 0);
        block.run(1, 1);
    }
    void TearDown() override { clear_wire_table(0); }

    // The point goes to the temperature when use is 0 and to the pressure otherwise. Dryness is in
    // percent here, while massAt and enthalpyAt take a fraction. A failed ASSERT leaves only this
    // helper, and the calling test carries on.
    void configure(u8 type, u8 use, f32 flow, f32 point, f32 dryness, u8 fahrenheit = 0) {
        ASSERT_TRUE(block.set(S0_Saturated_Steam, type));
        ASSERT_TRUE(block.set(S0_Use, use));
        ASSERT_TRUE(block.set(S0_Fahrenheit, fahrenheit));
        ASSERT_TRUE(block.set(S0_Flow, flow));
        ASSERT_TRUE(block.set(use == 0 ? S0_Temperature : S0_Pressure, point));
        ASSERT_TRUE(block.set(S0_Dryness, dryness));
    }
    const Saturated_steam_ram_t* ram() const { return reinterpret_cast<const Saturated_steam_ram_t*>(block.ram()); }
};

// Flow / (vf + vfg d) and (hf + hfg d) from the table at a temperature.
f64 massAt(f32 celsius, f64 flow, f64 d) {
    const steam::SteamRow r = steam::steam_lookup(steam::kTemperatureTable, celsius);
    return flow / (r.vf + r.vfg * d);
}
f64 enthalpyAt(f32 celsius, f64 d) {
    const steam::SteamRow r = steam::steam_lookup(steam::kTemperatureTable, celsius);
    return r.hf + r.hfg * d;
}

TEST_F(SteamBlock, OutputTypesComputeTheirOutputs) {
    // 100 °C dry steam: 1 / 1.672 kg per m3, 2675.6 kJ/kg.
    configure(MASS, 0, 10.0f, 100.0f, 100.0f);
    block.run(1);
    EXPECT_NEAR(block.get(S0_Mass_Flow_Output), 10.0 / 1.672, 10.0 / 1.672 * 1e-3);
    EXPECT_EQ(ram()->mass_flow_status, 0);
    EXPECT_EQ(block.get(S0_Heat_Flow_Output), kNoValue);  // only the chosen output is computed

    configure(HEAT, 0, 10.0f, 100.0f, 90.0f);
    block.run(1);
    // Heat flow is mass flow times enthalpy at the same point. The block was given 90 %, so both
    // helpers take 0.9.
    EXPECT_NEAR(block.get(S0_Heat_Flow_Output), massAt(100.0f, 10.0, 0.9) * enthalpyAt(100.0f, 0.9), 0.1);

    // 150.5 °C lies between the rows for 150 and 151, so both outputs depend on interpolation.
    configure(HEAT_MASS, 0, 5.0f, 150.5f, 95.0f);
    block.run(1);
    EXPECT_NEAR(block.get(S0_Mass_Flow_Output), massAt(150.5f, 5.0, 0.95), 1e-4);
    EXPECT_NEAR(block.get(S0_Heat_Flow_Output), massAt(150.5f, 5.0, 0.95) * enthalpyAt(150.5f, 0.95), 0.01);

    configure(CONSUMED, 0, 5.0f, 180.0f, 100.0f);
    ASSERT_TRUE(block.set(S0_Return_Temp, 60.0f));
    block.run(1);
    // The heat left in the returning water is the liquid enthalpy hf at 60 °C. Consumed heat is
    // the mass flow times the steam enthalpy less this amount.
    const f64 back = steam::steam_lookup(steam::kTemperatureTable, 60.0f).hf;
    EXPECT_NEAR(block.get(S0_Heat_Consumed), massAt(180.0f, 5.0, 1.0) * (enthalpyAt(180.0f, 1.0) - back), 0.01);
    EXPECT_EQ(ram()->heat_consumed_status, 0);
}

TEST_F(SteamBlock, PressureFahrenheitAndTableEnds) {
    struct Case {
        const char* what;
        u8 use, fahrenheit;
        f32 point;
        // Mass flow for a flow of 1 and fully dry steam, that is 1 / (vf + vfg). At the critical
        // point vfg is 0, so vf alone counts and the result is about 322.
        f64 expected;
    } const cases[] = {
        {"212 F looks up 100 C", 0, 1, 212.0f, massAt(100.0f, 1.0, 1.0)},
        {"0 C takes the first row", 0, 0, 0.0f,
         1.0 / (steam::kTemperatureTable.rows[0].vf + steam::kTemperatureTable.rows[0].vfg)},
        {"the critical point, vfg 0", 0, 0, 373.946f, 1.0 / 0.00310559},
        {"pressure 0.001 MPa", 1, 0, 0.001f, 1.0 / (0.00100014 + 129.182)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(MASS, c.use, 1.0f, c.point, 100.0f, c.fahrenheit);
        block.run(1);
        // The tolerance is relative because the expected values run from about 0.0077 at 0.001 MPa
        // to about 322 at the critical point. A fixed one would be too loose for the small values
        // or too tight for the large.
        EXPECT_NEAR(block.get(S0_Mass_Flow_Output), c.expected, c.expected * 1e-5);
        EXPECT_EQ(ram()->mass_flow_status, 0);
    }
}

// In each case one input is out of range and the others are usable, so a failure points to the
// check for that input.
TEST_F(SteamBlock, OutOfRangeOrImplausibleInputsGiveNoData) {
    struct Case {
        const char* what;
        u8 use;
        f32 flow, point, dryness;
    } const cases[] = {
        {"400 C", 0, 1.0f, 400.0f, 100.0f},
        {"25 MPa", 1, 1.0f, 25.0f, 100.0f},
        {"below the triple point", 1, 1.0f, 0.0005f, 100.0f},
        {"negative flow", 0, -1.0f, 100.0f, 100.0f},
        {"dryness above 100 %", 0, 1.0f, 100.0f, 120.0f},
        {"negative dryness", 0, 1.0f, 100.0f, -1.0f},
        {"NaN temperature", 0, 1.0f, NAN, 100.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The point of 100 passed here is overwritten below before the block runs. Flow and
        // dryness do go through the checked write, which must accept even -1 and 120, so it is the
        // run that has to refuse them.
        configure(MASS, c.use, c.flow, 100.0f, c.dryness);
        // NaN is refused by a checked write; the stored field can still hold one.
        reinterpret_cast<Saturated_steam_nv_t*>(block.nv())->steam_point = c.point;
        block.run(1);
        EXPECT_EQ(block.get(S0_Mass_Flow_Output), kNoValue);
        EXPECT_EQ(ram()->mass_flow_status, 9);
    }
}

// First a return temperature of 500 °C, beyond the last row at 373.946, must leave the heat
// consumed without data. Then a valid 50 °C is set, so that only the status of the wired dryness
// decides the result.
TEST_F(SteamBlock, ReturnTempBeyondTheTableAndWiredStatuses) {
    configure(CONSUMED, 0, 1.0f, 180.0f, 100.0f);
    ASSERT_TRUE(block.set(S0_Return_Temp, 500.0f));
    block.run(1);
    EXPECT_EQ(block.get(S0_Heat_Consumed), kNoValue);
    EXPECT_EQ(ram()->heat_consumed_status, 9);

    ASSERT_TRUE(block.set(S0_Return_Temp, 50.0f));
    struct Case {
        u8 status, expected;
    } const cases[] = {{5, 9}, {9, 9}, {4, 7}, {0, 0}};
    write_wire_slot(0, make_cisp(0xD5, 0, 0, 2), block.at(S0_Dryness), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.status});
        // The value stays at 100 in each pass and only the status changes.
        pa_write_f32_s_conn(block.at(S0_Dryness), 100.0f, c.status, WS_WIRE, 0, CONN_INTERNAL);
        block.run(1);
        EXPECT_EQ(ram()->heat_consumed_status, c.expected);
    }
}

// Nothing is configured or run here, so these values are what the configuration cycle in SetUp
// left.
TEST_F(SteamBlock, ConfigurationCycleStartsEveryOutputAtNoData) {
    EXPECT_EQ(block.get(S0_Mass_Flow_Output), kNoValue);
    EXPECT_EQ(block.get(S0_Heat_Flow_Output), kNoValue);
    EXPECT_EQ(block.get(S0_Heat_Consumed), kNoValue);
    EXPECT_EQ(ram()->mass_flow_status, 9);
    EXPECT_EQ(ram()->heat_consumed_status, 9);
}

}  // namespace
