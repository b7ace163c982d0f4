// The probe equations. Each single-precision step rounds as the probe makers' constants were fitted:
// the standard functions run in double and their results are taken back to single precision.
#include "zirconia/carbon_equations.h"

#include <cmath>

namespace {

// Holds the arithmetic of the probe equations as functions without shared state, so a result
// depends only on the arguments. Temperatures arrive in kelvin and gases in percent, and the
// helpers here round exponentials, logarithms and roots back to single precision. Dew points pass
// through one common limiter, while oxygen fractions are clamped inside their own functions.
// Carbon results leave unlimited, and carbon_common clamps them later.
f32 fexp(f32 x) { return static_cast<f32>(std::exp(static_cast<f64>(x))); }
f32 flog10(f32 x) { return static_cast<f32>(std::log10(static_cast<f64>(x))); }
f32 fsqrt(f32 x) { return static_cast<f32>(std::sqrt(static_cast<f64>(x))); }

constexpr f32 kDewLowC = -60.0f;
constexpr f32 kDewHighC = 160.0f;

f32 celsius_to(f32 c, u8 units) {
    switch (units) {
        case CARBON_UNITS_K: return c + 273.15f;
        case CARBON_UNITS_F: return c * 1.8f + 32.0f;
        default: return c;
    }
}

// The limit bounds the dew point in °C whatever the output units: a kelvin dew point is never
// held at 160 K.
f32 limit_dew_point(f32 celsius, f32 in_units, u8 units) {
    // NaN would fail both comparisons anyway; the early return makes plain that it passes through.
    // A result held at the lower limit appears as -60 °C, -76 °F or 213.15 K.
    if (std::isnan(celsius)) return in_units;
    if (celsius < kDewLowC) return celsius_to(kDewLowC, units);
    if (celsius > kDewHighC) return celsius_to(kDewHighC, units);
    return in_units;
}

}  // namespace

f32 MMI_Carbon(f32 E, f32 T, f32 CO, f32 PF) {
    const f32 e = fexp((E - 786.0f) / (T * 0.043102f));
    // The result approaches 5.102 as e grows. With PF 0 and CO 20 the constant term is 400, so e =
    // 400 gives half of that, 2.551.
    return e / (e + (PF * 29.0f + 400.0f) * (20.0f / CO)) * 5.102f;
}

f32 AACC(f32 E, f32 T, f32 CO) {
    // The factor 2.3025851 is ln 10, which turns a base-ten exponent into one for the natural
    // exponential.
    const f32 e = fexp(((E - 799.38f) / (T * 0.099198f) + flog10(CO / 100.0f) - 4.39673f) * 2.3025851f);
    f32 r = e * 191.5f / (e * 50.5f + 1.0f);
    // The part above 0.85 is stretched by 2.6 %, so 1.05 becomes 1.0552 and the curve stays
    // continuous at 0.85.
    if (r > 0.85f) r = r + (r - 0.85f) * 0.026f;
    return r;
}

f32 Drayton(f32 E, f32 T, f32 CO) {
    const f32 e = fexp((E - (876.9f - CO * 2.378f)) / (T * 0.0355f));
    // The subtraction makes the result negative when e is small.
    return 1.0f / (fsqrt(0.2095f / e) * 80.0f) - 0.2f;
}

f32 BoschCarbon(f32 E, f32 T, f32 CO) {
    const f32 e = fexp((E - (876.9502f - CO * 1.48782f)) / (T * 0.022874f));
    return 1.0f / (fsqrt(0.2095f / e) * 1106.565f) - 0.162674f;
}

f32 Accucarb(f32 E, f32 T, f32 CO) {
    // The fitted coefficients take Fahrenheit, so kelvin is converted first: 1200 K gives about
    // 1700.3 °F.
    const f32 f = T * 1.8f - 459.67f;
    const f32 a = f * 0.1601f + 876.5f;
    const f32 b = 55.75f - f * 0.1249f;
    const f32 c = f * 0.0239383f + 11.0037f;
    const f32 ln_co = static_cast<f32>(std::log(static_cast<f64>(CO)));
    // 2.9957323 is ln 20, so the CO correction vanishes at 20 % CO.
    return fexp(((a - c * (ln_co - 2.9957323f)) - E) / b * 2.302585f);
}

f32 Ferronova(f64 a, f32 T) {
    const f64 t = T;
    const f64 k = -16667.8 / t - 2.0;
    // This term is rounded to single precision while the second 4.0 * a below stays double;
    // merging them would change the last digits of the result.
    const f64 four_a = static_cast<f32>(4.0 * a);
    const f64 p = four_a * 8333.9 / t + 4.0 * a;
    const f64 s = std::sqrt(p / std::exp(5115.9 / t - 1.9096) + 1.0);
    const f64 g = (1.0 - s) * (1.0 - 0.02 * a * ((t - 973.15) * 0.009166666666666667 + 1.0));
    // 12.01115 and 55.847 are the atomic weights of carbon and iron, which turn the atomic ratio
    // into a weight percentage. Zero activity makes s equal 1 and g zero, so the result is zero.
    return static_cast<f32>((100.0 / k * g * 12.01115) / (g / k * 12.01115 + 55.847));
}

f32 MMI_DP(f32 E, f32 T, f32 PF, f32 H2, u8 units) {
    const f32 l = flog10((PF * 29.0f + 400.0f) * 40.0f / H2);
    const f32 x = l + (E - 1267.8f) / (T * 0.099216f) + 6.281216f;
    // The quotient is an absolute temperature on the Fahrenheit scale, hence the 459.67. Celsius
    // is derived from it even for other output units, because the limiter judges by Celsius.
    const f32 fahrenheit = 4238.7f / x - 459.67f;
    const f32 celsius = (fahrenheit - 32.0f) / 1.8f;
    const f32 out = units == CARBON_UNITS_F ? fahrenheit : units == CARBON_UNITS_K ? celsius + 273.15f : celsius;
    return limit_dew_point(celsius, out, units);
}

f32 ZirconiaDP(f32 E, f32 T, f32 H2, u8 units) {
    const f32 celsius =
        5422.18f / (flog10(T) * 2.2558f + (E * 23.215f - 28664.5f) / T - flog10(H2 / 100.0f) * 2.30261f + 14.3983f) -
        273.15f;
    return limit_dew_point(celsius, celsius_to(celsius, units), units);
}

f32 Oxygen(f64 v, f32 T) {
    // At 0 mV the exponential is 1, which leaves the 20.95 % oxygen of air, returned as 0.2095.
    f32 o = 20.95f / fexp(static_cast<f32>(v) / (T * 0.021542f));
    if (!std::isnan(o)) o = o < 0.0f ? 0.0f : o > 100.0f ? 100.0f : o;
    return o / 100.0f;
}

f32 FerronovaO2(f32 E, f32 T) {
    const f64 t = T;
    f32 fraction = static_cast<f32>(std::pow(10.0, -0.678 - E / (t * 0.0496)));
    if (!std::isnan(fraction)) fraction = fraction < 0.0f ? 0.0f : fraction > 1.0f ? 1.0f : fraction;
    return fraction;
}

f64 carbon_activity(f32 T, f32 CO, f32 o2_fraction) {
    // The fraction enters by its square root, so four times the oxygen halves the activity. With
    // CO present, a fraction of zero gives infinity.
    return std::pow(10.0, -4.606 - 5859.0 / static_cast<f64>(T)) * (static_cast<f64>(CO) / 100.0) /
           std::sqrt(static_cast<f64>(o2_fraction));
}

f32 SootAlarm(f32 T, f32 tolerance) {
    // At 1200 K the limit is about 1.28 %C before the tolerance multiplies it; a tolerance of 1
    // leaves it unchanged.
    const f32 limit = static_cast<f32>(100.0 / (std::exp(4798.6 / static_cast<f64>(T)) * 1.07 + 19.6));
    return limit * tolerance;
}
