// F0 against the published sum, computed by f0_reference.py on the same profiles (125 ms steps):
// the block truncates each step to whole milliseconds, so it may fall short by less than 1 ms per
// step and never exceed the sum.
#include <cmath>
#include <functional>

#include "steriliser_fixture.h"

namespace stertest {
namespace {

class SteriliserF0Test : public SteriliserTest {
protected:
    // Starts a long cycle (the start cycle adds no F0), then runs one cycle per step.
    i32 run_profile(f32 tref, f32 z, f32 low, int steps, const std::function<f32(int)>& temperature) {
        nv(0)->target_time = 600000;
        nv(0)->target_temp = tref;
        nv(0)->z_temp = z;
        nv(0)->low_limit = low;
        setAll(0, 135.0f);
        ram(0)->start = 1;
        nv(0)->measured_temp = 0.0f;
        cycle();
        EXPECT_EQ(ram(0)->cycle_status, 3);
        for (int k = 0; k < steps; ++k) {
            nv(0)->measured_temp = temperature(k);
            cycle();
        }
        EXPECT_EQ(ram(0)->cycle_status, 3);
        return ram(0)->f0;
    }
};

TEST_F(SteriliserF0Test, MatchesThePublishedSumWithinAMillisecondPerStep) {
    struct Case {
        const char* what;
        f32 low;
        int steps;
        std::function<f32(int)> temperature;
        f64 reference;  // f0_reference.py
    } const cases[] = {
        {"constant", 100.0f, 40, [](int) { return 121.0f; }, 5000.000},
        {"rising", 100.0f, 150, [](int k) { return 110.0f + 0.1f * static_cast<f32>(k); }, 13053.570},
        {"hot", 100.0f, 24, [](int) { return 134.0f; }, 59857.869},
        {"below_low_limit", 121.0f, 12, [](int k) { return 118.0f + 0.5f * static_cast<f32>(k); }, 1019.582},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const i32 f0 = run_profile(121.0f, 10.0f, c.low, c.steps, c.temperature);
        EXPECT_LE(std::abs(static_cast<f64>(f0) - c.reference), static_cast<f64>(c.steps)) << f0;
    }
}

TEST_F(SteriliserF0Test, EdgeCasesOfTheSum) {
    struct Case {
        const char* what;
        f32 z;
        f32 temperature;
        u8 status;
        i32 f0;
    } const cases[] = {
        {"z 0 keeps F0 at 0", 0.0f, 121.0f, 0, 0},          {"x above 300 resets F0", 0.01f, 125.0f, 0, 0},
        {"x below -30 adds nothing", 0.1f, 110.0f, 0, 125}, {"a bad reading adds nothing", 10.0f, 121.0f, 4, 125},
        {"NaN adds nothing", 10.0f, std::nanf(""), 0, 125}, {"infinity adds nothing", 10.0f, INFINITY, 0, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        run_profile(121.0f, 10.0f, 0.0f, 1, [](int) { return 121.0f; });
        ASSERT_EQ(static_cast<i32>(ram(0)->f0), 125);
        nv(0)->z_temp = c.z;
        nv(0)->measured_temp = c.temperature;
        nv(0)->measured_temp_status = c.status;
        cycle();
        EXPECT_EQ(static_cast<i32>(ram(0)->f0), c.f0);
    }
}

TEST_F(SteriliserF0Test, SaturatesInsteadOfOverflowing) {
    run_profile(121.0f, 1.0f, 0.0f, 3, [](int) { return 131.0f; });  // 10^10 per minute
    EXPECT_EQ(static_cast<i32>(ram(0)->f0), 2147483647);
}

}  // namespace
}  // namespace stertest
