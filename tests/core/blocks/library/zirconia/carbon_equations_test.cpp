// The probe equations against a double-precision evaluation of their definitions, and against the
// physics they approximate: the Nernst cell and the water-gas equilibrium.
#include <gtest/gtest.h>

#include <cmath>

#include "zirconia/carbon_equations.h"

namespace {

enum class Eq {
    MMI_CARBON,
    AACC,
    DRAYTON,
    BOSCH,
    ACCUCARB,
    FERRONOVA,
    MMI_DP,
    ZIRCONIA_DP,
    OXYGEN,
    FERRONOVA_O2,
    SOOT
};

struct Reference {
    Eq eq;
    f64 x1, x2, x3, x4;
    u8 units;
    f64 value;
};

constexpr Reference kReference[] = {
#include "carbon_reference.inc"
};

f64 evaluate(const Reference& r) {
    const auto E = static_cast<f32>(r.x1);
    const auto T = static_cast<f32>(r.x2);
    const auto g = static_cast<f32>(r.x3);
    switch (r.eq) {
        case Eq::MMI_CARBON: return MMI_Carbon(E, T, g, static_cast<f32>(r.x4));
        case Eq::AACC: return AACC(E, T, g);
        case Eq::DRAYTON: return Drayton(E, T, g);
        case Eq::BOSCH: return BoschCarbon(E, T, g);
        case Eq::ACCUCARB: return Accucarb(E, T, g);
        case Eq::FERRONOVA: return Ferronova(r.x1, T);
        case Eq::MMI_DP: return MMI_DP(E, T, g, static_cast<f32>(r.x4), r.units);
        case Eq::ZIRCONIA_DP: return ZirconiaDP(E, T, g, r.units);
        case Eq::OXYGEN: return Oxygen(r.x1, T);
        case Eq::FERRONOVA_O2: return FerronovaO2(E, T);
        case Eq::SOOT: return SootAlarm(T, g);
    }
    return NAN;
}

TEST(CarbonEquations, MatchADoublePrecisionEvaluationOverTheProbeRange) {
    for (const Reference& r : kReference) {
        const f64 got = evaluate(r);
        // Single-precision steps: 1e-4 of the value, with a floor for results that cancel to near 0;
        // a dew point is a temperature, compared relative to its absolute value.
        const bool dew = r.eq == Eq::MMI_DP || r.eq == Eq::ZIRCONIA_DP;
        const f64 scale = std::fabs(r.value) + (dew ? 273.15 : 0.0);
        EXPECT_NEAR(got, r.value, 1e-4 * scale + 1e-6)
            << "equation " << static_cast<int>(r.eq) << " at " << r.x1 << ", " << r.x2 << ", " << r.x3 << ", " << r.x4
            << " units " << int{r.units};
    }
}

constexpr f64 kGasConstant = 8.314462618;
constexpr f64 kFaraday = 96485.33212;
constexpr f64 kAirOxygen = 0.2095;

// Oxygen fraction of the Nernst equation for a cell against air: E = RT/4F ln(air / p).
f64 nernst_fraction(f64 mv, f64 kelvin) {
    return kAirOxygen * std::exp(-4.0 * kFaraday * mv / 1000.0 / (kGasConstant * kelvin));
}

TEST(CarbonEquations, OxygenFollowsTheNernstEquation) {
    for (f64 T = 973.0; T <= 1473.0; T += 50.0) {
        for (f64 E = 0.0; E <= 1300.0; E += 50.0) {
            const f64 expected = nernst_fraction(E, T);
            EXPECT_NEAR(Oxygen(E, static_cast<f32>(T)), expected, 0.005 * expected) << E << " mV " << T << " K";
            EXPECT_NEAR(FerronovaO2(static_cast<f32>(E), static_cast<f32>(T)), expected, 0.01 * expected)
                << E << " mV " << T << " K";
        }
    }
}

// Saturation pressure of water (ice below 0 °C) in Pa, Alduchov and Eskridge's Magnus forms.
f64 saturation_pa(f64 celsius) {
    return celsius < 0.0 ? 611.21 * std::exp(22.587 * celsius / (celsius + 273.86))
                         : 610.94 * std::exp(17.625 * celsius / (celsius + 243.04));
}

// The probe millivolts at equilibrium of H2 + 1/2 O2 = H2O for a dew point, furnace temperature
// and hydrogen fraction (dG = -247500 + 55.85 T J/mol).
f64 equilibrium_mv(f64 dew_c, f64 kelvin, f64 h2_percent) {
    const f64 water = saturation_pa(dew_c) / 101325.0;
    const f64 k = std::exp((247500.0 - 55.85 * kelvin) / (kGasConstant * kelvin));
    const f64 oxygen = std::pow(water / (k * h2_percent / 100.0), 2.0);
    return kGasConstant * kelvin / (4.0 * kFaraday) * std::log(kAirOxygen / oxygen) * 1000.0;
}

TEST(CarbonEquations, DewPointFollowsTheWaterGasEquilibrium) {
    for (const f64 h2 : {20.0, 40.0, 60.0}) {
        for (f64 T = 1023.0; T <= 1373.0; T += 50.0) {
            for (f64 dew = -15.0; dew <= 45.0; dew += 5.0) {
                const f64 E = equilibrium_mv(dew, T, h2);
                const f32 got =
                    ZirconiaDP(static_cast<f32>(E), static_cast<f32>(T), static_cast<f32>(h2), CARBON_UNITS_C);
                EXPECT_NEAR(got, dew, 3.0) << h2 << " % H2, " << T << " K";
                EXPECT_NEAR(ZirconiaDP(static_cast<f32>(E), static_cast<f32>(T), static_cast<f32>(h2), CARBON_UNITS_K),
                            got + 273.15, 1e-3);
                EXPECT_NEAR(ZirconiaDP(static_cast<f32>(E), static_cast<f32>(T), static_cast<f32>(h2), CARBON_UNITS_F),
                            got * 1.8 + 32.0, 1e-3);
            }
        }
    }
}

TEST(CarbonEquations, DewPointLimitHoldsInCelsiusWhateverTheUnits) {
    // 400 mV at 1200 K reads about 614 °C by the equation, 1600 mV at 1000 K about -96 °C.
    struct Case {
        u8 units;
        f32 high, low;
    } const cases[] = {
        {CARBON_UNITS_C, 160.0f, -60.0f}, {CARBON_UNITS_F, 320.0f, -76.0f}, {CARBON_UNITS_K, 433.15f, 213.15f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.units});
        EXPECT_FLOAT_EQ(ZirconiaDP(400.0f, 1200.0f, 40.0f, c.units), c.high);
        EXPECT_FLOAT_EQ(ZirconiaDP(1600.0f, 1000.0f, 40.0f, c.units), c.low);
        EXPECT_FLOAT_EQ(MMI_DP(400.0f, 1200.0f, 140.0f, 40.0f, c.units), c.high);
        EXPECT_FLOAT_EQ(MMI_DP(1600.0f, 1000.0f, 140.0f, 40.0f, c.units), c.low);
    }
}

TEST(CarbonEquations, NanPassesThroughUnlimited) {
    EXPECT_TRUE(std::isnan(ZirconiaDP(800.0f, 1200.0f, NAN, CARBON_UNITS_C)));
    EXPECT_TRUE(std::isnan(Oxygen(NAN, 1200.0f)));
    EXPECT_TRUE(std::isnan(FerronovaO2(NAN, 1200.0f)));
    EXPECT_TRUE(std::isnan(Drayton(NAN, 1200.0f, 20.0f)));
}

}  // namespace
