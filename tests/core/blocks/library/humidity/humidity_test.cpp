// The humidity block against an independent float32 model of its formulas over a grid, against
// published psychrometric figures, and its clamps, units and bad statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "blockgen/humidity.h"
#include "blockgen/io_module.h"
#include "humidity/humidity.h"
#include "model/instances.h"
#include "model/registry.h"
#include "param/param_access.h"
#include "testsupport/block_class.h"
#include "wiring/wire_table.h"

namespace {

// One row of the reference grid: units selects the pass that uses it, wet, dry and pressure are
// the inputs, and rh and dew the expected results. The values are doubles and are narrowed to
// float32 only when handed to the block.
struct GridCase {
    u8 units;
    f64 wet, dry, pressure, rh, dew;
};
const GridCase kGrid[] = {
#include "humidity_cases.inc"
};

constexpr CISP kChannelPv = io_module_param::S1_PV;
constexpr CISP kRangeUnits = io_module_param::S1_Range_Units;

// Drives instance 1 of the block directly through its RAM and NV records. The wire table is shared
// by all blocks, so it is emptied both before and after each test. A test calls wireWet first to
// settle the units, then compute for each set of inputs, and reads the results from ram().
class HumidityTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_wire_table(0);
        // The records are zeroed before the cold start, so that whatever the cold start sets up
        // survives.
        std::memset(block.ram(), 0, humidity_RAM_BYTES);
        std::memset(block.nv(), 0, humidity_NV_BYTES);
        humidity_cold_start(0, block.ram(), block.nv(), 1);
    }
    void TearDown() override { clear_wire_table(0); }
    humidity_ram_t* ram() { return reinterpret_cast<humidity_ram_t*>(block.ram()); }
    humidity_nv_t* nv() { return reinterpret_cast<humidity_nv_t*>(block.nv()); }
    // Wet Temperature wired from channel 3 of module 1 with the given range units (or not wired).
    void wireWet(int units) {
        // Dropping the earlier wire lets a test switch units, or go back to no wire with -1.
        clear_wire_table(0);
        if (units >= 0) {
            write_wire_slot(0, cisp_with_instance(kChannelPv, 2), block.at(humidity_param::S0_Wet_Temperature), 0);
            testsupport::BlockRun channel(io_module_1_CLASS_ID, 2);
            // A failed assertion here returns from wireWet only: the configuration cycle below is
            // skipped and the calling test goes on.
            ASSERT_TRUE(channel.set(kRangeUnits, static_cast<f32>(units)));
        }
        // The configuration cycle comes last, when the wire and the channel's units are both in
        // place for the block to look up.
        block.run(1, FBLOCK_MODE_CONFIG);
    }
    // Writes the inputs straight into the block's records instead of sending them along the wire,
    // then runs one normal cycle. Statuses are left alone, so a test can set a bad one beforehand.
    void compute(f32 wet, f32 dry, f32 pressure = 1013.0f) {
        ram()->wet = wet;
        ram()->dry = dry;
        nv()->pressure = pressure;
        block.run(1);
    }
    testsupport::BlockRun block{humidity_CLASS_ID, 1};
};

TEST_F(HumidityTest, MatchesTheFloat32ModelOverTheGrid) {
    for (const u8 units : {u8{0}, u8{1}, u8{2}}) {
        wireWet(units);
        for (const GridCase& c : kGrid) {
            // Wiring is done once per unit, and each pass takes just the rows given in that unit.
            if (c.units != units) continue;
            SCOPED_TRACE(testing::Message()
                         << "units " << int(units) << " wet " << c.wet << " dry " << c.dry << " p " << c.pressure);
            compute(static_cast<f32>(c.wet), static_cast<f32>(c.dry), static_cast<f32>(c.pressure));
            EXPECT_EQ(ram()->rh_status, 0);
            EXPECT_NEAR(ram()->rh, c.rh, 0.01);
            EXPECT_NEAR(ram()->dew_point, c.dew, 0.01);
        }
    }
}

TEST_F(HumidityTest, SaturationPressureMatchesPublishedTables) {
    struct Case {
        f32 celsius, hpa;
    } const cases[] = {{0, 6.11f}, {20, 23.39f}, {50, 123.5f}, {100, 1013.25f}};
    for (const Case& c : cases) {
        // Both helper functions take their argument from a RAM field and not from a parameter, so
        // the field must be set before each call.
        ram()->svp_temperature = c.celsius;
        const f32 bar = humidity_svp(block.ram());
        // The function answers in bar and the table is in hPa, hence the factor 1000: 0.02339 bar
        // is 23.39 hPa at 20 degrees. The tolerance is 1.5 % of the figure, about 0.35 hPa there.
        EXPECT_NEAR(bar * 1000.0f, c.hpa, c.hpa * 0.015f) << c.celsius;
        EXPECT_EQ(ram()->svp_result, bar);
        ram()->invsvp_pressure = bar;
        EXPECT_NEAR(humidity_invsvp(block.ram()), c.celsius, 0.3f) << "the dew point of its own pressure";
    }
}

TEST_F(HumidityTest, PsychrometricTablePoint) {
    wireWet(-1);
    compute(15.0f, 20.0f);
    EXPECT_NEAR(ram()->rh, 59.0f, 1.0f);
    EXPECT_NEAR(ram()->dew_point, 11.6f, 0.3f);
    // With equal bulbs nothing evaporates: the air is saturated, so humidity is 100 % and the dew
    // point is the air temperature itself.
    compute(20.0f, 20.0f);
    EXPECT_NEAR(ram()->rh, 100.0f, 0.01f);
    EXPECT_NEAR(ram()->dew_point, 20.0f, 0.3f);
}

TEST_F(HumidityTest, ClampsAtTheEnds) {
    wireWet(-1);
    // A dew of -1 marks a row whose dew point is not checked. In the third row the spread of 59
    // degrees outweighs the small saturation pressure at 1 degree, which drives the vapour
    // pressure negative.
    struct Case {
        const char* what;
        f32 wet, dry, rh, dew;
    } const cases[] = {
        {"wet above 100", 101.0f, 120.0f, 100.0f, 100.0f},
        {"wet below 0", -5.0f, 10.0f, 0.0f, 0.0f},
        {"vapour pressure below 0", 1.0f, 60.0f, 0.0f, 0.0f},
        {"wet above dry", 25.0f, 20.0f, 100.0f, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        compute(c.wet, c.dry);
        EXPECT_EQ(ram()->rh_status, 0);
        // Exact comparison works because a clamped result is the limit itself, and clamping still
        // counts as a good result with status 0.
        EXPECT_EQ(ram()->rh, c.rh);
        if (c.dew >= 0.0f) EXPECT_EQ(ram()->dew_point, c.dew);
    }
}

TEST_F(HumidityTest, BadInputsFreezeTheOutputsWithStatusError) {
    wireWet(-1);
    compute(15.0f, 20.0f);
    // The last good results, kept to show that later bad cycles leave them untouched.
    const f32 rh = ram()->rh, dew = ram()->dew_point;
    u8* statuses[] = {&ram()->wet_status, &ram()->dry_status, &nv()->pressure_status, &nv()->psychro_status};
    for (u8* status : statuses) {
        *status = 4;
        // Wet 30 and dry 40 would give clearly different outputs, so finding the old values proves
        // that they were held and not recomputed.
        compute(30.0f, 40.0f);
        EXPECT_EQ(ram()->sensor_break, 1);
        EXPECT_EQ(ram()->rh_status, 7);
        EXPECT_EQ(ram()->dew_point_status, 7);
        EXPECT_EQ(ram()->rh, rh);
        EXPECT_EQ(ram()->dew_point, dew);
        *status = 0;
    }
    // With every status back to 0 a single cycle is enough to recover.
    compute(15.0f, 20.0f);
    EXPECT_EQ(ram()->sensor_break, 0);
    EXPECT_EQ(ram()->rh_status, 0);
    // A dry bulb so cold that its saturation pressure is no longer positive gives no result.
    compute(-80.0f, -70.0f);
    EXPECT_EQ(ram()->rh_status, 7);
    EXPECT_EQ(ram()->dew_point_status, 7);
    // The inputs themselves are good here, so sensor_break stays 0 although the outputs go bad;
    // this tells a failed calculation from a failed input.
    EXPECT_EQ(ram()->sensor_break, 0);
    EXPECT_EQ(ram()->rh, rh);
}

TEST_F(HumidityTest, UnitsComeFromTheInstancesOwnWetWire) {
    testsupport::BlockRun first(humidity_CLASS_ID, 0);
    std::memset(first.ram(), 0, humidity_RAM_BYTES);
    humidity_cold_start(0, first.ram(), first.nv(), 0);
    wireWet(1);  // instance 1 reads a Fahrenheit channel; instance 0 is not wired
    first.run(1, FBLOCK_MODE_CONFIG);
    // The same air as instance 0 gets below, in Fahrenheit: (59 - 32) / 1.8 = 15 and (68 - 32) /
    // 1.8 = 20.
    compute(59.0f, 68.0f);
    auto* r0 = reinterpret_cast<humidity_ram_t*>(first.ram());
    r0->wet = 15.0f;
    r0->dry = 20.0f;
    first.run(1);
    // Relative humidity has no temperature unit and compares directly, while the dew point must be
    // converted: about 11.6 degrees Celsius is 52.9 Fahrenheit.
    EXPECT_NEAR(ram()->rh, r0->rh, 0.05f);
    EXPECT_NEAR(ram()->dew_point, r0->dew_point * 1.8f + 32.0f, 0.05f);
}

// The outputs' limits are float constants: reading them takes the float alone, nothing past it.
TEST_F(HumidityTest, OutputLimitsReadAsFloats) {
    ParamValue low, high;
    get_parameter_ll(block.at(humidity_param::S0_Relative_Hum), &low);
    get_parameter_ul(block.at(humidity_param::S0_Dew_Point), &high);
    // Both limits are whole numbers below 2^24, so they are exact in float32 and can be compared
    // for equality.
    EXPECT_EQ(low.f32v, -19999.0f);
    EXPECT_EQ(high.f32v, 99999.0f);
    EXPECT_EQ(low.status, 0);
    EXPECT_EQ(high.status, 0);
}

}  // namespace
