// Analogue input modules re-seated for a moment, faster than the rack sees their slot empty, or
// their supply dipped (re-seated for no time), with the filter the points have by default: the
// driver sees only failed readings (or none), and the module fitted again starts from its power-on
// state. No reading is shown Ok that is not a measurement of its input, and the module reads well
// again soon after.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "ai_kinds.h"

namespace {

using iotest::Ai2Test;
using iotest::ModuleRow;
using iotest::Wiring;

// The points' default Filter, 1.6 s.
constexpr u32 kFilterUs = 1600000;

void wireAi8Tc(u32 filterUs) {
    Wiring::signal(0, "mV 3");
    Wiring::signal(1, "mV -42.5");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -80, 80, filterUs);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 0, -80, 80, filterUs);
}

void wireAi8Ma(u32 filterUs) {
    Wiring::signal(0, "mA 12");
    Wiring::signal(1, "mA 4.5");
    Wiring::configure(0, QIO_AI_MILLIAMPS, 0, 4, 20, filterUs);
    Wiring::configure(1, QIO_AI_MILLIAMPS, 0, 4, 20, filterUs);
}

void wireAi8Rt(u32 filterUs) {
    Wiring::signal(0, "pt100 25.7");
    Wiring::configure(0, QIO_AI_OHMS_3WIRE, 1, 0, 500, filterUs);  // resistance breaks upscale
}

const double kPt100At25_7 = hw::sensors::rtdOhms(hw::sensors::Rtd::Pt100, 25.7).value();

// Every kind: the filter-chip modules, and the eight-channel modules, whose own processor converts
// (the short-format AI8_FMA driver runs an AI8_TC module, as in the driver's own tests).
const std::vector<ModuleRow> kKinds = [] {
    std::vector<ModuleRow> kinds(std::begin(iotest::kFilterChipModules), std::end(iotest::kFilterChipModules));
    kinds.push_back({"AI8TC",
                     70,
                     QIO_MODULE_AI8_TC,
                     wireAi8Tc,
                     {{0, 3, 0.001, false, nullptr}, {1, -42.5, 0.001, false, nullptr}},
                     2});
    kinds.push_back({"AI8MA",
                     71,
                     QIO_MODULE_AI8_MA,
                     wireAi8Ma,
                     {{0, 12, 0.001, false, nullptr}, {1, 4.5, 0.001, false, nullptr}},
                     2});
    kinds.push_back({"AI8RT", 72, QIO_MODULE_AI8_RT, wireAi8Rt, {{0, kPt100At25_7, 0.01, false, nullptr}}, 1});
    kinds.push_back({"AI8FMA",
                     70,
                     QIO_MODULE_AI8_FMA,
                     wireAi8Ma,
                     {{0, 12, 0.001, false, nullptr}, {1, 4.5, 0.001, false, nullptr}},
                     2});
    return kinds;
}();

class Reseat : public Ai2Test, public ::testing::WithParamInterface<std::tuple<ModuleRow, int>> {
protected:
    static const ModuleRow& kind() { return std::get<0>(GetParam()); }
    // The module in slot 10, clear of the cycle's signals, measuring well.
    void startKind() {
        slot_ = 10;
        start("", kind().ident, kind().type);
        kind().wire(kFilterUs);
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
        iotest::checkRow(
            kind(), when, measured ? nullptr : +[](u32 s) { return s != QIO_AI_GOOD; });
    }
};

TEST_P(Reseat, NoReadingIsShownOkThatIsNotTheInputs) {
    const int pulledMs = std::get<1>(GetParam());
    startKind();
    check("before", true);
    // Pulled four times, each at another phase of the cycle (a watch is a whole number of cycles).
    for (const int phase : {0, 37, 64, 101}) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(static_cast<std::uint64_t>(phase)));
        hw::boardBackplane().refit(rack(false));
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(static_cast<std::uint64_t>(pulledMs) * 1024 / 1000));
        hw::boardBackplane().refit(rack(true));
        const std::string after =
            "pulled " + std::to_string(pulledMs) + " ms, " + std::to_string(phase) + " ticks after the last watch";
        // Watched every quarter cycle for two seconds, by which time it reads well again.
        for (int quarter = 0; quarter < 4 * 8 * 2; ++quarter) {
            ASSERT_TRUE(kernel::clockAdvanceTicks1024(32));
            check(after + ", quarter " + std::to_string(quarter), false);
            ASSERT_FALSE(HasFatalFailure());
        }
        check(after + ", two seconds later", true);
        ASSERT_FALSE(HasFatalFailure());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Reseat,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Values(0, 100, 200, 500)),
                         [](const ::testing::TestParamInfo<std::tuple<ModuleRow, int>>& i) {
                             return std::string(std::get<0>(i.param).name) + "For" +
                                    std::to_string(std::get<1>(i.param)) + "ms";
                         });

}  // namespace
