// The linearisation tables: the built-in ones against the instrument's counts and end points and
// against the sensors' reference equations at every degree; the lookup; the user tables' fill.
#include "io_lin/lin_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hw/sensors.h"

namespace {

using hw::sensors::Rtd;
using hw::sensors::Thermocouple;

struct Shape {
    // The number given to ioLinTable. 17 to 20 are absent from the list because they are the user
    // tables, which are checked apart.
    u8 lin;
    const char* name;
    u8 count;
    // Engineering values are compared exactly, raw values only within a share of the table's span.
    f32 firstRaw, firstEng, lastRaw, lastEng;
};
// Counts and end points as the instrument defines them (type B and the normalised tables start
// with a lead-in point; their second point is checked below).
constexpr Shape kShapes[] = {
    {0, "Type B", 66, -100.0f, -0.0001f, 13.82f, 1820.0f},
    {1, "Type C", 38, 0.0f, 0.1079f, 37.06f, 2313.9f},
    {2, "Type D", 65, 0.0f, 0.0694f, 40.817f, 2494.9f},
    {3, "Type E", 65, -9.835f, -269.97f, 76.373f, 999.97f},
    {4, "Type G2", 65, 0.0f, 0.0665f, 38.556f, 2313.9f},
    {5, "Type J", 65, -8.095f, -209.98f, 69.553f, 1200.0f},
    {6, "Type K", 65, -6.458f, -269.96f, 54.886f, 1372.0f},
    {7, "Type L", 42, -8.15f, -200.0f, 53.14f, 900.0f},
    {8, "Type N", 65, -4.345f, -269.96f, 47.513f, 1300.0f},
    {9, "Type R", 65, -0.226f, -49.872f, 21.089f, 1767.0f},
    {10, "Type S", 52, -0.236f, -49.963f, 18.682f, 1767.0f},
    {11, "Type T", 65, -6.258f, -269.98f, 20.872f, 400.02f},
    {12, "Type U", 29, -5.698f, -199.87f, 34.304f, 599.81f},
    {13, "NiMoNiCo", 32, -1.731f, -49.929f, 74.104f, 1410.0f},
    {14, "Platinel", 65, 0.0f, 0.0268f, 54.535f, 1369.6f},
    {15, "NiNiMo", 23, 0.0f, 0.1387f, 73.95f, 1405.9f},
    {16, "Pt20RhPt40Rh", 64, 0.0f, 0.0664f, 4.968f, 1887.9f},
    {21, "Cu10", 2, 8.269f, -19.9f, 18.674f, 249.9f},
    {22, "Pt100", 35, 18.524f, -200.01f, 390.77f, 850.97f},
    {23, "Pt100a", 15, 17.18f, -199.82f, 327.0f, 629.72f},
    {24, "JPT100", 65, 17.14f, -200.0f, 327.02f, 630.0f},
    {25, "PT1000", 65, 185.32f, -199.91f, 3902.6f, 849.99f},
    {26, "Ni100", 65, 69.545f, -59.904f, 289.09f, 249.9f},
    {27, "Ni120", 65, 83.454f, -59.904f, 346.908f, 249.9f},
    {28, "Cu53", 17, 37.112f, -70.002f, 98.157f, 200.0f},
    {29, "Linear", 2, 0.0f, 0.0f, 1.0f, 1.0f},
    {30, "Sqrt", 62, -1.0e30f, 0.0f, 0.972f, 0.9859f},
    {31, "x 3/2", 63, -1.0e30f, 0.0f, 1.0f, 1.0f},
    {32, "x 5/2", 63, -1.0e30f, 0.0f, 1.0f, 1.0f},
};

TEST(LinTables, CountsEndPointsAndOrder) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        const LinTable* t = ioLinTable(s.lin);
        ASSERT_NE(t, nullptr);
        // Must stop the test on a mismatch, because the end points below are indexed by the
        // expected count.
        ASSERT_EQ(t->count, s.count);
        EXPECT_EQ(t->invalid, 0u);
        // Only the user tables carry change flags, since a built-in table never changes. The null
        // pointer tells the two sorts apart.
        EXPECT_EQ(t->changed, nullptr);
        const std::size_t last = s.count - 1u;
        EXPECT_EQ(t->eng[0], s.firstEng);
        EXPECT_EQ(t->eng[last], s.lastEng);
        // The raw end points follow the reference curve at those temperatures: within 0.2 % of the
        // table's span of the instrument's own values.
        const f32 span = s.lastRaw - (s.firstRaw < -1.0e29f ? 0.0f : s.firstRaw);
        // For type K the span is 54.886 + 6.458 = 61.344, so the raw ends may be off by about
        // 0.123. The tables that begin at -1e30 count their span from 0, or the tolerance would
        // let everything pass.
        EXPECT_NEAR(t->raw[0], s.firstRaw, 0.002f * span);
        EXPECT_NEAR(t->raw[last], s.lastRaw, 0.002f * span);
        // These tables have an extra point in front of the one at 0,0. Its engineering value may
        // equal the next one's, as in the normalised tables (0 and 0), so only that first step is
        // allowed to be flat.
        const bool leadIn = s.lin == 0 || s.lin >= 30;
        for (std::size_t i = 1; i < s.count; ++i) {
            EXPECT_LT(t->raw[i - 1], t->raw[i]) << i;
            if (leadIn && i == 1) {
                EXPECT_LE(t->eng[0], t->eng[1]);
                EXPECT_EQ(t->raw[1], 0.0f);
                EXPECT_EQ(t->eng[1], 0.0f);
            } else {
                EXPECT_LT(t->eng[i - 1], t->eng[i]) << i;
            }
        }
    }
    // Until they are filled, the user tables hold two points, the last of them at 1,1.
    for (const u8 user : {17, 18, 19, 20}) {
        const LinTable* t = ioLinTable(user);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->changed, nullptr);
        EXPECT_EQ(t->count, 2);
        EXPECT_EQ(t->raw[1], 1.0f);
        EXPECT_EQ(t->eng[1], 1.0f);
    }
    EXPECT_EQ(ioLinTable(33), nullptr);
    EXPECT_EQ(ioLinTable(255), nullptr);
}

// Each table read back against the reference at every degree of the curve's published range
// within the table: the temperature the table gives for the reference's raw value.
TEST(LinTables, FollowTheReferenceEquations) {
    // One sensor's reference function, the range it is published for and the errors allowed: loose
    // below from, tight from there on.
    struct Case {
        std::function<std::optional<double>(double)> reference;
        double low, high;  // the published range
        double from;       // the tight tolerance applies from here
        double tight, loose;
    };
    // Thermocouple curves flatten towards the cold end, where a small error in the voltage is a
    // large one in degrees. Hence 2 degrees below -200 C and 0.5 from there up.
    const auto tc = [](Thermocouple t) {
        return Case{[t](double c) { return hw::sensors::thermocoupleMillivolts(t, c); },
                    hw::sensors::thermocoupleLow(t),
                    hw::sensors::thermocoupleHigh(t),
                    -200.0,
                    0.5,
                    2.0};
    };
    // No temperature lies below -1000 C, so the tight limit of 0.1 degree holds over the whole
    // range and loose is never reached.
    const auto rtd = [](Rtd r) {
        return Case{[r](double c) { return hw::sensors::rtdOhms(r, c); },
                    hw::sensors::rtdLow(r),
                    hw::sensors::rtdHigh(r),
                    -1000.0,
                    0.1,
                    0.1};
    };
    std::vector<std::pair<u8, Case>> cases = {
        {0, tc(Thermocouple::B)}, {3, tc(Thermocouple::E)}, {5, tc(Thermocouple::J)},  {6, tc(Thermocouple::K)},
        {8, tc(Thermocouple::N)}, {9, tc(Thermocouple::R)}, {10, tc(Thermocouple::S)}, {11, tc(Thermocouple::T)},
        {22, rtd(Rtd::Pt100)},    {25, rtd(Rtd::Pt1000)},   {24, rtd(Rtd::Jpt100)},    {26, rtd(Rtd::Ni100)},
        {27, rtd(Rtd::Ni120)},
    };
    // Index 0 relies on type B staying first in the list above.
    cases[0].second.from = 250.0;  // type B barely moves below
    for (auto& [lin, c] : cases) {
        const LinTable& t = *ioLinTable(lin);
        SCOPED_TRACE(int{lin});
        // Rounds inwards to whole degrees, so that each step lies both in the published range and
        // in the table; a table start of -269.96 becomes -269. Type B starts from its second
        // point, as the first is only the lead-in.
        const double low = std::ceil(std::max(c.low, static_cast<double>(t.eng[lin == 0 ? 1 : 0])));
        const double high = std::floor(std::min(c.high, static_cast<double>(t.eng[t.count - 1])));
        for (double celsius = low; celsius <= high; celsius += 1.0) {
            // Dereferenced unchecked: low and high keep celsius inside the range for which the
            // reference has a value.
            const double raw = *c.reference(celsius);
            const double error = std::fabs(ioLinCurve(t, true, raw) - celsius);
            if (celsius < c.from) {
                // Type B's flat start is no measurement; everything else holds the loose limit.
                if (lin != 0) EXPECT_LE(error, c.loose) << celsius << " C";
            } else {
                EXPECT_LE(error, c.tight) << celsius << " C";
            }
        }
        // With an empty or very short range the loop would check next to nothing and still pass;
        // this makes that a failure.
        EXPECT_GT(high - low, 100.0);
    }
}

// The tables of the rarer thermocouples against their published functions (emf in mV as a polynomial of
// the temperature in C, one per range), read back at every half degree from the table's first to its
// last temperature. NiNiMo has none of its own and follows NiMo-NiCo's.
TEST(LinTables, RarerThermocouplesFollowTheirPublishedFunctions) {
    struct Range {
        double from;                    // the range applies from here up to the next one
        std::vector<double> highFirst;  // coefficients, highest power first
    };
    struct Case {
        u8 lin;
        std::vector<Range> ranges;
    };
    // Shared by tables 13 and 15. Table 15 begins at 0.1387 C, inside the range that starts at
    // -50.
    const std::vector<Range> nimoNico = {
        {-50.0,
         {-3.394387900e-19, -9.738054601e-17, 1.846977453e-13, -1.025216130e-10, -3.142898226e-08, 4.408522682e-05,
          3.690092195e-02, 0.0}},
        {370.8,
         {1.027600874e-25, -7.864442961e-22, 2.627522669e-18, -5.041679909e-15, 6.145877457e-12, -4.958763813e-09,
          2.650568429e-06, -8.846963426e-04, 2.059913943e-01, -1.145582129e+01}},
    };
    const Case cases[] = {
        {2,
         {{0.0, {-1.4240735e-15, 7.9498033e-12, -1.8464573e-8, 2.0592621e-5, 9.5685256e-3, 0.0}},
          {783.0, {-7.9026726e-16, 5.3743821e-12, -1.4935266e-8, 1.8666488e-5, 9.9109462e-3, 0.0}}}},
        {4,
         {{0.0, {-1.7089202e-15, 4.3850022e-12, -1.1393234e-08, 2.1634754e-05, 1.2792201e-03, 0.0}},
          {630.615,
           {-1.5534591e-25, 1.8120237e-21, -8.9888053e-18, 2.4455012e-14, -3.8615222e-11, 3.1141330e-08, -3.6467516e-06,
            9.4962455e-03, -1.1064412}}}},
        {13, nimoNico},
        {14,
         {{0.0, {-3.6375467e-15, 1.4851327e-11, -3.4878428e-08, 3.5175152e-05, 2.9819716e-02, 0.0}},
          {746.6,
           {-9.3211269e-18, 5.4438760e-14, -1.2855115e-10, 1.5424937e-07, -1.0570233e-04, 8.5377200e-02, -8.9621838}}}},
        {15, nimoNico},
        {16,
         {{0.0,
           {-2.8497160e-22, 1.0033974e-18, -1.5406939e-15, 1.0382985e-12, 4.2594137e-10, 3.9360320e-07, 3.6246289e-04,
            0.0}},
          {951.7,
           {-1.2619640e-20, 1.1516280e-16, -1.0824710e-12, 3.6728697e-09, -3.9077442e-06, 3.5246931e-03,
            -9.1201877e-01}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.lin});
        const LinTable& t = *ioLinTable(c.lin);
        const auto millivolts = [&c](double celsius) {
            // Takes the last range that starts at or below the temperature, so the ranges must be
            // listed in rising order. At 370.8 C exactly, table 13 already uses its second
            // polynomial.
            const Range* range = &c.ranges.front();
            for (const Range& r : c.ranges) {
                if (celsius >= r.from) range = &r;
            }
            double mv = 0.0;
            // Horner's scheme: coefficients 2, 3, 4 at 10 give 2, then 23, then 234. A coefficient
            // left out would shift the power of all those before it, so a missing constant term is
            // written as 0.0.
            for (const double a : range->highFirst) mv = mv * celsius + a;
            return mv;
        };
        // The start is rounded up to the next half degree: -49.929 becomes -49.5 and 0.0694
        // becomes 0.5. The loop therefore never asks for a temperature below the table's first
        // point.
        const double low = std::ceil(t.eng[0] * 2.0) / 2.0, high = t.eng[t.count - 1];
        double worst = 0.0;
        for (double celsius = low; celsius <= high; celsius += 0.5) {
            const double error = std::fabs(ioLinCurve(t, true, millivolts(celsius)) - celsius);
            EXPECT_LE(error, 0.5) << celsius << " C";
            // Kept for the test report only; the limit itself is checked at each step above.
            worst = std::max(worst, error);
        }
        EXPECT_GT(high - low, 1000.0);
        RecordProperty("worst_error_lin_" + std::to_string(c.lin), std::to_string(worst));
    }
}

// The normalised tables against their functions on 0..1 (Sqrt up to its last point, 0.972), and
// negative inputs give 0.
TEST(LinTables, NormalisedCurves) {
    struct Case {
        u8 lin;
        double (*f)(double);
        // Where the comparison with the function stops. Sqrt's table ends before 1, and past its
        // last point the straight continuation is checked on its own below.
        double top;
    };
    const Case cases[] = {
        {29, [](double x) { return x; }, 1.0},
        {30, [](double x) { return std::sqrt(x); }, 0.972},
        {31, [](double x) { return std::pow(x, 1.5); }, 1.0},
        {32, [](double x) { return std::pow(x, 2.5); }, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.lin});
        const LinTable& t = *ioLinTable(c.lin);
        for (double x = 0.0; x <= c.top; x += 0.0005) EXPECT_NEAR(ioLinCurve(t, true, x), c.f(x), 0.005) << x;
        // Linear is left out because its line simply goes on and gives -5 for -5. The other three
        // have a flat segment from -1e30 to 0 whose engineering value is 0 at both ends.
        if (c.lin != 29) EXPECT_NEAR(ioLinCurve(t, true, -5.0), 0.0, 1e-12);
    }
    // Beyond its last point the square root continues along its last segment.
    const LinTable& root = *ioLinTable(30);
    // Points 60 and 61 are the last two of the table's 62, so this is the slope of the final
    // segment. An input of 1.0 lies about 0.028 beyond the end.
    const double slope = (0.9859 - root.eng[60]) / (0.972 - root.raw[60]);
    EXPECT_NEAR(ioLinCurve(root, true, 1.0), 0.9859 + (1.0 - root.raw[61]) * slope, 1e-6);
}

TEST(LinTables, LookupBothWaysAndBeyondTheEnds) {
    // Two segments of different slope, 10 up to raw 10 and 5 after it, so a lookup in the wrong
    // segment gives a wrong number.
    LinTable t{0, nullptr, 3, {0.0f, 10.0f, 30.0f}, {0.0f, 100.0f, 200.0f}};
    struct Case {
        bool toEng;
        double in, out;
    };
    // Raw 20 gives 100 + 10 * 5 = 150, and raw 40, beyond the end, 100 + 30 * 5 = 250. Backwards,
    // 300 gives 10 + 200 / 5 = 50. Below the first point the first segment is extended, so -10
    // gives -100.
    const Case cases[] = {
        {true, 5.0, 50.0},    {true, 20.0, 150.0}, {true, 10.0, 100.0},  {true, -10.0, -100.0}, {true, 40.0, 250.0},
        {false, 150.0, 20.0}, {false, 50.0, 5.0},  {false, 300.0, 50.0}, {false, -50.0, -5.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(ioLinCurve(t, c.toEng, c.in), c.out) << c.in;
}

// The segment search picks what a plain walk over the points picks, to the bit: every table, both
// ways, at each point, just below it, between points, far beyond both ends and for a NaN.
TEST(LinTables, TheSearchAgreesWithAWalkOverThePoints) {
    // The plain version of the lookup: it looks at every inner point and keeps the last one that v
    // is not below.
    const auto walk = [](const LinTable& t, bool toEng, double v) {
        const f32* a = toEng ? t.raw : t.eng;
        const f32* b = toEng ? t.eng : t.raw;
        std::size_t lo = 0;
        // Stops one short of the last point, so that lo + 1 stays inside the table and inputs past
        // the end use the last segment.
        for (std::size_t i = 1; i + 1 < t.count; ++i) {
            // Written as "not below" so that a NaN, for which every comparison is false, ends in
            // the last segment. A value equal to a point belongs to the segment that starts there.
            if (!(v < a[i])) lo = i;
        }
        const double a0 = a[lo], a1 = a[lo + 1], b0 = b[lo], b1 = b[lo + 1];
        // The results are compared exactly, so the order of these operations matters: an
        // algebraically equal form could differ in the last bit.
        return b0 + (b1 - b0) * (v - a0) / (a1 - a0);
    };
    // Goes over all table numbers, the user tables included, so it also depends on ioLinTable
    // having a table for each of them.
    for (u8 lin = 0; lin < kLinTypes; ++lin) {
        const LinTable* t = ioLinTable(lin);
        ASSERT_NE(t, nullptr);
        for (const bool toEng : {true, false}) {
            const f32* a = toEng ? t->raw : t->eng;
            std::vector<double> inputs = {-1e9, 1e9, std::nan("")};
            for (std::size_t i = 0; i < t->count; ++i) {
                inputs.push_back(a[i]);
                // Stepped as a double, the value lies just under the point, far closer than the
                // next f32 would, and must fall in the segment before.
                inputs.push_back(std::nextafter(static_cast<double>(a[i]), -1e300));
                if (i + 1 < t->count) inputs.push_back((static_cast<double>(a[i]) + a[i + 1]) / 2.0);
            }
            for (const double v : inputs) {
                const double got = ioLinCurve(*t, toEng, v), want = walk(*t, toEng, v);
                // A NaN is unequal to itself, so it cannot go through EXPECT_EQ.
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(got)) << int{lin} << " " << toEng << " " << v;
                } else {
                    EXPECT_EQ(got, want) << int{lin} << " " << toEng << " " << v;
                }
            }
        }
    }
}

TEST(UserLinTables, FillTakesOnlyIncreasingPoints) {
    // The user tables are globals shared by the tests of the process, so the test sets its own
    // starting state.
    ioUserLinReset();
    struct Case {
        const char* what;
        std::vector<f32> raw, eng;
        bool taken;
    };
    const Case cases[] = {
        {"three points", {0.0f, 5.0f, 10.0f}, {0.0f, 80.0f, 100.0f}, true},
        {"raw falling", {0.0f, 5.0f, 4.0f}, {0.0f, 80.0f, 100.0f}, false},
        {"engineering equal", {0.0f, 5.0f, 10.0f}, {0.0f, 80.0f, 80.0f}, false},
        {"not a number", {0.0f, NAN, 10.0f}, {0.0f, 80.0f, 100.0f}, false},
        {"one point", {0.0f}, {0.0f}, false},
        {"two points", {-1.0f, 1.0f}, {-5.0f, 5.0f}, true},
        {"all 66", std::vector<f32>(66), std::vector<f32>(66), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<f32> raw = c.raw, eng = c.eng;
        // The full-size case is listed with zeros only, which would be refused as not increasing.
        // Here it gets the points 0 to 65.
        if (raw.size() == kLinPoints) {
            for (std::size_t i = 0; i < kLinPoints; ++i) raw[i] = eng[i] = static_cast<f32>(i);
        }
        // Both are cleared before each case, so that what is found afterwards was set by this fill
        // and not by the one before.
        type_user_lin2.changed[7] = 0;
        type_user_lin2.invalid = 0;
        // The copy has its own points but shares the change flags, which are reached through a
        // pointer. So the flags are compared with 0 below and not with the copy.
        const LinTable before = type_user_lin2;
        EXPECT_EQ(ioUserLinFill(type_user_lin2, raw.data(), eng.data(), static_cast<u8>(raw.size())), c.taken);
        // A refused fill marks the table invalid although its old points stay in place; a good
        // fill clears the mark again.
        EXPECT_EQ(type_user_lin2.invalid, c.taken ? 0u : 1u);
        if (c.taken) {
            EXPECT_EQ(type_user_lin2.count, raw.size());
            EXPECT_EQ(type_user_lin2.raw[raw.size() - 1], raw.back());
            EXPECT_EQ(type_user_lin2.changed[7], 1) << "every channel sees the change";
            // Channel 7 and the last channel stand for the whole list, which shows that the flags
            // are raised up to its end.
            EXPECT_EQ(type_user_lin2.changed[kLinChannels - 1], 1);
        } else {
            EXPECT_EQ(type_user_lin2.count, before.count) << "the points stay";
            EXPECT_EQ(type_user_lin2.raw[1], before.raw[1]);
            EXPECT_EQ(type_user_lin2.changed[7], 0);
        }
    }
    // A 67-point fill is refused without reading past the table.
    std::vector<f32> many(67);
    // The points rise properly, so the count of 67, one more than a table holds, is the only
    // reason left for a refusal.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<f32>(i);
    EXPECT_FALSE(ioUserLinFill(type_user_lin2, many.data(), many.data(), 67));
    EXPECT_EQ(type_user_lin1.count, 2) << "the other tables are untouched";
    // Puts the two-point table back and clears the mark and the flags, so the next test finds
    // nothing of this one.
    ioUserLinReset();
    EXPECT_EQ(type_user_lin2.count, 2);
    EXPECT_EQ(type_user_lin2.invalid, 0u);
    EXPECT_EQ(type_user_lin2.changed[7], 0);
}

}  // namespace
