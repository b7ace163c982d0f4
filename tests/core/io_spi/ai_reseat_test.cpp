// Analogue input modules re-seated for a moment, faster than the rack sees their slot empty, with
// the filter the points have by default: the driver sees only failed readings (or none), and the
// module fitted again starts from its power-on state. No reading is shown Ok that is not a
// measurement of its input, and the module reads well again soon after.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ai2_fixture.h"
#include "hw/sensors.h"
#include "io_spi/io_functions.h"

namespace {

using iotest::Ai2Test;

// The points' default Filter, 1.6 s.
constexpr u32 kFilterUs = 1600000;

double emfK(double t) { return hw::sensors::thermocoupleMillivolts(hw::sensors::Thermocouple::K, t).value(); }

struct Wiring : Ai2Test {
    using Ai2Test::signal;
    using Ai2Test::terminal;
    static void configure(u8 p, u32 type, u32 breakResponse, f64 low, f64 high, u32 cj = 0) {
        qioQ5100AISetConfiguration(kSys, slot_, p, type, breakResponse, kFilterUs, 1, cj, low, high, 0.0);
    }
};

// A point's reading as wired: within tolerance of value (its junction at the terminals' 30 C).
struct Want {
    u8 point;
    double value, tolerance;
    bool junction;
};

struct Kind {
    const char* name;
    u8 ident;
    QioModuleType type;
    void (*wire)();
    std::array<Want, 3> want;
    int wanted;
};

void wireAi2() {
    Wiring::terminal(30.0);
    Wiring::signal(0, "tc K 500");
    Wiring::signal(1, "mV -3.5");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -10, 60, 1);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 0, -10, 10);
}

void wireAi3() {
    Wiring::signal(0, "mA 8");
    Wiring::signal(1, "mA 12");
    Wiring::signal(2, "mA 16");
    for (u8 p = 0; p < 3; ++p) Wiring::configure(p, QIO_AI_MILLIAMPS, 0, 4, 20);
}

void wireAi4() {
    Wiring::terminal(30.0);
    Wiring::signal(0, "tc K 500");
    Wiring::signal(1, "mV 7.5");
    Wiring::signal(2, "mA 12");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -10, 60, 1);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 1, -100, 100);  // a pair's second point breaks upscale
    Wiring::configure(2, QIO_AI_MILLIAMPS, 0, 4, 20);
}

void wireZi2() {
    Wiring::terminal(30.0);
    Wiring::signal(0, "mV 20");
    Wiring::signal(1, "mV 1000");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -150, 150, 1);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 0, 0, 1800);
}

void wireAi8Tc() {
    Wiring::signal(0, "mV 3");
    Wiring::signal(1, "mV -42.5");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -80, 80);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 0, -80, 80);
}

void wireAi8Ma() {
    Wiring::signal(0, "mA 12");
    Wiring::signal(1, "mA 4.5");
    Wiring::configure(0, QIO_AI_MILLIAMPS, 0, 4, 20);
    Wiring::configure(1, QIO_AI_MILLIAMPS, 0, 4, 20);
}

void wireAi8Rt() {
    Wiring::signal(0, "pt100 25.7");
    Wiring::configure(0, QIO_AI_OHMS_3WIRE, 1, 0, 500);  // resistance breaks upscale
}

const double kTc500 = emfK(500) - emfK(30);
const double kPt100At25_7 = hw::sensors::rtdOhms(hw::sensors::Rtd::Pt100, 25.7).value();

const Kind kKinds[] = {
    {"AI2", 64, QIO_MODULE_AI2, wireAi2, {{{0, kTc500, 0.002, true}, {1, -3.5, 0.001, false}}}, 2},
    {"AI3", 67, QIO_MODULE_AI3, wireAi3, {{{0, 8, 0.001, false}, {1, 12, 0.001, false}, {2, 16, 0.001, false}}}, 3},
    {"AI4",
     69,
     QIO_MODULE_AI4,
     wireAi4,
     {{{0, kTc500, 0.002, true}, {1, 7.5, 0.001, false}, {2, 12, 0.001, false}}},
     3},
    {"ZI2", 66, QIO_MODULE_ZI, wireZi2, {{{0, 20, 0.001, true}, {1, 1000, 0.01, false}}}, 2},
    {"AI8TC", 70, QIO_MODULE_AI8_TC, wireAi8Tc, {{{0, 3, 0.001, false}, {1, -42.5, 0.001, false}}}, 2},
    {"AI8MA", 71, QIO_MODULE_AI8_MA, wireAi8Ma, {{{0, 12, 0.001, false}, {1, 4.5, 0.001, false}}}, 2},
    {"AI8RT", 72, QIO_MODULE_AI8_RT, wireAi8Rt, {{{0, kPt100At25_7, 0.01, false}}}, 1},
    {"AI8FMA", 70, QIO_MODULE_AI8_FMA, wireAi8Ma, {{{0, 12, 0.001, false}, {1, 4.5, 0.001, false}}}, 2},
};

class Reseat : public Ai2Test, public ::testing::WithParamInterface<std::tuple<Kind, int>> {
protected:
    static const Kind& kind() { return std::get<0>(GetParam()); }
    // The module in slot 10, clear of the cycle's signals, measuring well.
    void startKind() {
        slot_ = 10;
        start("", kind().ident, kind().type);
        kind().wire();
        cycles(40);
    }
    // The rack with the module in its slot, wired as now, or with the slot empty.
    static std::array<hw::ModuleConfig, 16> rack(bool fitted) {
        std::array<hw::ModuleConfig, 16> r{};
        hw::ModuleConfig& m = r[slot_];
        m.fitted = fitted;
        m.ident = kind().ident;
        m.version = 203;
        m.points = signals_;
        m.terminalC = terminal_;
        return r;
    }
    // Every Ok reading right; with measured, every point Ok and right.
    static void check(const std::string& when, bool measured) {
        for (int i = 0; i < kind().wanted; ++i) {
            const Want& w = kind().want[static_cast<std::size_t>(i)];
            const QioAIMeasuredValue v = Ai2Test::measured(w.point);
            const std::string where = when + ", point " + std::to_string(w.point);
            if (!measured && v.status != QIO_AI_GOOD) continue;
            ASSERT_EQ(v.status, QIO_AI_GOOD) << where;
            ASSERT_NEAR(v.value, w.value, w.tolerance) << where;
            if (w.junction) {
                ASSERT_EQ(v.secondStatus, QIO_AI2_GOOD) << where;
                ASSERT_NEAR(v.secondValue, 30.0, 0.1) << where;
            }
        }
    }
};

TEST_P(Reseat, NoReadingIsShownOkThatIsNotTheInputs) {
    const int pulledMs = std::get<1>(GetParam());
    startKind();
    check("before", true);
    // Pulled at a few phases of the cycle.
    for (const int phase : {0, 37, 64, 101}) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(static_cast<std::uint64_t>(phase)));
        hw::boardBackplane().refit(rack(false));
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(static_cast<std::uint64_t>(pulledMs) * 1024 / 1000));
        hw::boardBackplane().refit(rack(true));
        const std::string after = "pulled " + std::to_string(pulledMs) + " ms at tick " + std::to_string(phase);
        // Watched every quarter cycle for three seconds, by which time it reads well again.
        for (int quarter = 0; quarter < 4 * 8 * 3; ++quarter) {
            ASSERT_TRUE(kernel::clockAdvanceTicks1024(32));
            check(after + ", quarter " + std::to_string(quarter), false);
            ASSERT_FALSE(HasFatalFailure());
        }
        check(after + ", three seconds later", true);
        ASSERT_FALSE(HasFatalFailure());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Reseat,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Values(100, 200, 500)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, int>>& i) {
                             return std::string(std::get<0>(i.param).name) + "For" +
                                    std::to_string(std::get<1>(i.param)) + "ms";
                         });

}  // namespace
