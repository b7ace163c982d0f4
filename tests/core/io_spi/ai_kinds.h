#pragma once
// The analogue input module kinds that tables of cases run through, each wired with a few signals
// and its points configured, and what each point then reads.
#include <gtest/gtest.h>

#include <string>

#include "ai2_fixture.h"
#include "hw/sensors.h"
#include "io_spi/io_functions.h"

namespace iotest {

inline double emfK(double t) { return hw::sensors::thermocoupleMillivolts(hw::sensors::Thermocouple::K, t).value(); }

// One point's reading as its module is wired: value and, when checked, its second value; and
// another signal it may be given, which reads otherwise.
struct Want {
    u8 point;
    double value, tolerance;
    bool junction;  // second status good, second value the terminals' 30 C
    const char* other;
};

struct ModuleRow {
    const char* name;
    u8 ident;
    QioModuleType type;
    void (*wire)(u32 filterUs);  // the signals, and the points configured with that filter
    Want want[3];
    int wanted;
};

// The fixture's signal and configuration setters, for the rows' wiring.
struct Wiring : Ai2Test {
    using Ai2Test::measured;
    using Ai2Test::signal;
    using Ai2Test::terminal;
    static void configure(u8 p, u32 type, u32 breakResponse, f64 low, f64 high, u32 filterUs, u32 cj = 0) {
        qioQ5100AISetConfiguration(kSys, slot_, p, type, breakResponse, filterUs, 1, cj, low, high, 0.0);
    }
};

inline void wireAi2(u32 filterUs) {
    Wiring::terminal(30.0);
    Wiring::signal(0, "tc K 500");
    Wiring::signal(1, "mV -3.5");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -10, 60, filterUs, 1);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 0, -10, 10, filterUs);
}

inline void wireAi4(u32 filterUs) {
    Wiring::terminal(30.0);
    Wiring::signal(0, "tc K 500");
    Wiring::signal(1, "mV 7.5");
    Wiring::signal(2, "mA 12");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -10, 60, filterUs, 1);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 1, -100, 100, filterUs);  // a pair's second point breaks upscale
    Wiring::configure(2, QIO_AI_MILLIAMPS, 0, 4, 20, filterUs);
}

inline void wireAi3(u32 filterUs) {
    Wiring::signal(0, "mA 4");
    Wiring::signal(1, "mA 12");
    Wiring::signal(2, "mA 16");
    for (u8 p = 0; p < 3; ++p) Wiring::configure(p, QIO_AI_MILLIAMPS, 0, 0, 20, filterUs);
}

inline void wireZi2(u32 filterUs) {
    Wiring::terminal(30.0);
    Wiring::signal(0, "mV 20");
    Wiring::signal(1, "mV 1000");
    Wiring::configure(0, QIO_AI_MILLIVOLTS, 0, -150, 150, filterUs, 1);
    Wiring::configure(1, QIO_AI_MILLIVOLTS, 0, 0, 1800, filterUs);
}

// The kinds with the two-modulator filter chip.
inline const double kTc500 = emfK(500) - emfK(30);
inline const ModuleRow kFilterChipModules[] = {
    {"AI2", 64, QIO_MODULE_AI2, wireAi2, {{0, kTc500, 0.002, true, "tc K 100"}, {1, -3.5, 0.001, false, "mV 2"}}, 2},
    {"AI4",
     69,
     QIO_MODULE_AI4,
     wireAi4,
     {{0, kTc500, 0.002, true, "tc K 100"}, {1, 7.5, 0.001, false, "mV 2"}, {2, 12, 0.001, false, "mA 5"}},
     3},
    {"AI3",
     67,
     QIO_MODULE_AI3,
     wireAi3,
     {{0, 4, 0.001, false, "mA 9"}, {1, 12, 0.001, false, "mA 2"}, {2, 16, 0.001, false, "mA 7"}},
     3},
    {"ZI2", 66, QIO_MODULE_ZI, wireZi2, {{0, 20, 0.001, true, "mV -40"}, {1, 1000, 0.01, false, "mV 300"}}, 2},
};

// Every point of the row as wired, Ok and right; a point whose status mayShow allows (when given)
// passes whatever its value.
inline void checkRow(const ModuleRow& row, const std::string& when, bool (*mayShow)(u32 status) = nullptr) {
    for (int i = 0; i < row.wanted; ++i) {
        const Want& w = row.want[i];
        const QioAIMeasuredValue v = Wiring::measured(w.point);
        const std::string where = when + ", point " + std::to_string(w.point);
        if (mayShow != nullptr && mayShow(v.status)) continue;
        ASSERT_EQ(v.status, QIO_AI_GOOD) << where;
        ASSERT_NEAR(v.value, w.value, w.tolerance) << where;
        if (w.junction) {
            ASSERT_EQ(v.secondStatus, QIO_AI2_GOOD) << where;
            ASSERT_NEAR(v.secondValue, 30.0, 0.1) << where;
        }
    }
}

}  // namespace iotest
