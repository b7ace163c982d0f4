// Reference equations of thermocouples (NIST ITS-90 thermocouple database, Monograph 175) and
// resistance thermometers (IEC 60751 Callendar-Van Dusen for platinum, JIS C 1604-1981 for
// JPt100, DIN 43760 for nickel; Ni120 is 1.2 times Ni100).
#include "hw/sensors.h"

#include <cmath>
#include <initializer_list>
#include <vector>

namespace hw::sensors {
namespace {

// One temperature range in degrees C and the polynomial that holds in it, giving millivolts; c[i]
// is the coefficient of t to the power i. Segments of a curve must be in ascending order without
// gaps, since the range functions take the first low and the last high as the limits.
struct Segment {
    double low, high;
    std::vector<double> c;
};
struct Curve {
    std::vector<Segment> segments;
    bool kExponential = false;  // type K adds a0 exp(a1 (t - a2)^2) above 0 C
};

// Horner's scheme from the highest power down: for c = {1, 2, 3} and t = 2, v goes 3, 8, 17, which
// is 1 + 2*2 + 3*4. An empty c gives 0.
double poly(const std::vector<double>& c, double t) {
    double v = 0.0;
    for (auto it = c.rbegin(); it != c.rend(); ++it) v = v * t + *it;
    return v;
}

// The curves are function-local statics, built once on the first call even if several threads
// arrive together, so callers may keep the returned reference.
const Curve& curve(Thermocouple type) {
    // Type B dips slightly below 0 mV before it rises: 20 C gives about -0.0026 mV. Near room
    // temperature one voltage can therefore belong to two temperatures.
    static const Curve kB{
        {{0.0,
          630.615,
          {0.0, -0.246508183460E-03, 0.590404211710E-05, -0.132579316360E-08, 0.156682919010E-11, -0.169445292400E-14,
           0.629903470940E-18}},
         {630.615,
          1820.0,
          {-0.389381686210E+01, 0.285717474700E-01, -0.848851047850E-04, 0.157852801640E-06, -0.168353448640E-09,
           0.111097940130E-12, -0.445154310330E-16, 0.989756408210E-20, -0.937913302890E-24}}}};
    static const Curve kE{
        {{-270.0,
          0.0,
          {0.0, 0.586655087080E-01, 0.454109771240E-04, -0.779980486860E-06, -0.258001608430E-07, -0.594525830570E-09,
           -0.932140586670E-11, -0.102876055340E-12, -0.803701236210E-15, -0.439794973910E-17, -0.164147763550E-19,
           -0.396736195160E-22, -0.558273287210E-25, -0.346578420130E-28}},
         {0.0,
          1000.0,
          {0.0, 0.586655087100E-01, 0.450322755820E-04, 0.289084072120E-07, -0.330568966520E-09, 0.650244032700E-12,
           -0.191974955040E-15, -0.125366004970E-17, 0.214892175690E-20, -0.143880417820E-23, 0.359608994810E-27}}}};
    static const Curve kJ{{{-210.0,
                            760.0,
                            {0.0, 0.503811878150E-01, 0.304758369300E-04, -0.856810657200E-07, 0.132281952950E-09,
                             -0.170529583370E-12, 0.209480906970E-15, -0.125383953360E-18, 0.156317256970E-22}},
                           {760.0,
                            1200.0,
                            {0.296456256810E+03, -0.149761277860E+01, 0.317871039240E-02, -0.318476867010E-05,
                             0.157208190040E-08, -0.306913690560E-12}}}};
    static const Curve kK{
        {{-270.0,
          0.0,
          {0.0, 0.394501280250E-01, 0.236223735980E-04, -0.328589067840E-06, -0.499048287770E-08, -0.675090591730E-10,
           -0.574103274280E-12, -0.310888728940E-14, -0.104516093650E-16, -0.198892668780E-19, -0.163226974860E-22}},
         {0.0,
          1372.0,
          {-0.176004136860E-01, 0.389212049750E-01, 0.185587700320E-04, -0.994575928740E-07, 0.318409457190E-09,
           -0.560728448890E-12, 0.560750590590E-15, -0.320207200030E-18, 0.971511471520E-22, -0.121047212750E-25}}},
        true};
    static const Curve kN{
        {{-270.0,
          0.0,
          {0.0, 0.261591059620E-01, 0.109574842280E-04, -0.938411115540E-07, -0.464120397590E-10, -0.263033577160E-11,
           -0.226534380030E-13, -0.760893007910E-16, -0.934196678350E-19}},
         {0.0,
          1300.0,
          {0.0, 0.259293946010E-01, 0.157101418800E-04, 0.438256272370E-07, -0.252611697940E-09, 0.643118193390E-12,
           -0.100634715190E-14, 0.997453389920E-18, -0.608632456070E-21, 0.208492293390E-24, -0.306821961510E-28}}}};
    static const Curve kR{
        {{-50.0,
          1064.18,
          {0.0, 0.528961729765E-02, 0.139166589782E-04, -0.238855693017E-07, 0.356916001063E-10, -0.462347666298E-13,
           0.500777441034E-16, -0.373105886191E-19, 0.157716482367E-22, -0.281038625251E-26}},
         {1064.18,
          1664.5,
          {0.295157925316E+01, -0.252061251332E-02, 0.159564501865E-04, -0.764085947576E-08, 0.205305291024E-11,
           -0.293359668173E-15}},
         {1664.5,
          1768.1,
          {0.152232118209E+03, -0.268819888545E+00, 0.171280280471E-03, -0.345895706453E-07, -0.934633971046E-14}}}};
    static const Curve kS{
        {{-50.0,
          1064.18,
          {0.0, 0.540313308631E-02, 0.125934289740E-04, -0.232477968689E-07, 0.322028823036E-10, -0.331465196389E-13,
           0.255744251786E-16, -0.125068871393E-19, 0.271443176145E-23}},
         {1064.18,
          1664.5,
          {0.132900444085E+01, 0.334509311344E-02, 0.654805192818E-05, -0.164856259209E-08, 0.129989605174E-13}},
         {1664.5,
          1768.1,
          {0.146628232636E+03, -0.258430516752E+00, 0.163693574641E-03, -0.330439046987E-07, -0.943223690612E-14}}}};
    static const Curve kT{
        {{-270.0,
          0.0,
          {0.0, 0.387481063640E-01, 0.441944343470E-04, 0.118443231050E-06, 0.200329735540E-07, 0.901380195590E-09,
           0.226511565930E-10, 0.360711542050E-12, 0.384939398830E-14, 0.282135219250E-16, 0.142515947790E-18,
           0.487686622860E-21, 0.107955392700E-23, 0.139450270620E-26, 0.797951539270E-30}},
         {0.0,
          400.0,
          {0.0, 0.387481063640E-01, 0.332922278800E-04, 0.206182434040E-06, -0.218822568460E-08, 0.109968809280E-10,
           -0.308157587720E-13, 0.454791352900E-16, -0.275129016730E-19}}}};
    switch (type) {
        case Thermocouple::B: return kB;
        case Thermocouple::E: return kE;
        case Thermocouple::J: return kJ;
        case Thermocouple::K: return kK;
        case Thermocouple::N: return kN;
        case Thermocouple::R: return kR;
        case Thermocouple::S: return kS;
        // T leaves the switch to the return below it, which also gives every path a result if the
        // value is outside the enumeration.
        case Thermocouple::T: break;
    }
    return kT;
}

// Resistance at 0 C in ohms, and the limits in degrees C within which rtdOhms() gives a value.
struct RtdSpec {
    double r0, low, high;
};
RtdSpec rtdSpec(Rtd type) {
    switch (type) {
        case Rtd::Pt100: return {100.0, -200.0, 850.0};
        case Rtd::Pt1000: return {1000.0, -200.0, 850.0};
        case Rtd::Jpt100: return {100.0, -200.0, 630.0};
        case Rtd::Ni100: return {100.0, -60.0, 250.0};
        case Rtd::Ni120: break;
    }
    return {120.0, -60.0, 250.0};
}

// Callendar-Van Dusen: R0 (1 + A t + B t^2 + C (t - 100) t^3), C only below 0 C.
double callendar(double r0, double a, double b, double c, double t) {
    // With the Pt100 constants, 100 C gives 100 * (1 + 0.39083 - 0.005775), about 138.51 ohms. At
    // -100 C the C term takes off a further 0.08 ohms and the result is about 60.26.
    return r0 * (1.0 + a * t + b * t * t + (t < 0.0 ? c * (t - 100.0) * t * t * t : 0.0));
}

}  // namespace

// The voltage with the reference junction at 0 C. For a reference at another temperature the
// caller subtracts the value at that temperature, as both voltages come from the same curve.
std::optional<double> thermocoupleMillivolts(Thermocouple type, double t) {
    const Curve& c = curve(type);
    for (const Segment& s : c.segments) {
        // Both ends are included and the first match wins, so a shared boundary is computed by the
        // lower segment. A NaN fails both comparisons and ends as nullopt.
        if (t >= s.low && t <= s.high) {
            double v = poly(s.c, t);
            // The type K polynomial above 0 C starts from a constant of -0.0176 mV, which this
            // term cancels at the bottom: near 0 C the exponent is about -1.908 and the term about
            // +0.0176 mV. Exactly 0 C belongs to the lower segment, whose polynomial is already 0
            // there, so the term must stay out.
            if (c.kExponential && t > 0.0)
                v += 0.118597600000 * std::exp(-0.118343200000E-03 * (t - 126.9686) * (t - 126.9686));
            return v;
        }
    }
    return std::nullopt;
}

std::optional<double> rtdOhms(Rtd type, double t) {
    const RtdSpec s = rtdSpec(type);
    if (t < s.low || t > s.high) return std::nullopt;
    switch (type) {
        // Both platinum types share their coefficients and differ only in r0, so a Pt1000 reads
        // ten times a Pt100.
        case Rtd::Pt100:
        case Rtd::Pt1000: return callendar(s.r0, 3.9083E-3, -5.775E-7, -4.183E-12, t);
        // A slightly steeper curve than Pt100: 100 C gives about 139.15 ohms, so the two types
        // can't stand in for each other.
        case Rtd::Jpt100: return callendar(s.r0, 3.9739E-3, -5.870E-7, -4.4E-12, t);
        case Rtd::Ni100:
        case Rtd::Ni120: break;
    }
    // Squaring once gives the fourth and sixth powers as products of t2. At 100 C the bracket is 1
    // + 0.5485 + 0.0665 + 0.002805 - 0.00002 = 1.617785, so Ni100 is about 161.78 ohms and Ni120
    // about 194.13.
    const double t2 = t * t;
    return s.r0 * (1.0 + 5.485E-3 * t + 6.65E-6 * t2 + 2.805E-11 * t2 * t2 - 2.0E-17 * t2 * t2 * t2);
}

// Correct only while the segments are in ascending order; type K gives -270 here and 1372 from
// thermocoupleHigh().
double thermocoupleLow(Thermocouple type) { return curve(type).segments.front().low; }
double thermocoupleHigh(Thermocouple type) { return curve(type).segments.back().high; }
double rtdLow(Rtd type) { return rtdSpec(type).low; }
double rtdHigh(Rtd type) { return rtdSpec(type).high; }

// The match is exact and case-sensitive: "K" is found, "k" gives nullopt.
std::optional<Thermocouple> thermocoupleByName(std::string_view name) {
    static constexpr std::pair<std::string_view, Thermocouple> kNames[] = {
        {"B", Thermocouple::B}, {"E", Thermocouple::E}, {"J", Thermocouple::J}, {"K", Thermocouple::K},
        {"N", Thermocouple::N}, {"R", Thermocouple::R}, {"S", Thermocouple::S}, {"T", Thermocouple::T}};
    for (const auto& [n, t] : kNames) {
        if (n == name) return t;
    }
    return std::nullopt;
}

// These names are lower case, unlike the thermocouple letters, so "Pt100" gives nullopt.
std::optional<Rtd> rtdByName(std::string_view name) {
    static constexpr std::pair<std::string_view, Rtd> kNames[] = {{"pt100", Rtd::Pt100},
                                                                  {"pt1000", Rtd::Pt1000},
                                                                  {"jpt100", Rtd::Jpt100},
                                                                  {"ni100", Rtd::Ni100},
                                                                  {"ni120", Rtd::Ni120}};
    for (const auto& [n, t] : kNames) {
        if (n == name) return t;
    }
    return std::nullopt;
}

}  // namespace hw::sensors
