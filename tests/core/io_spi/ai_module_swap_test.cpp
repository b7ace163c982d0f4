// An analogue input module swapped for another faster than the rack sees its slot empty (about 13
// cycles): the drivers see only failed readings, and must then measure the new module with its own
// calibration, never with the constants they read from the one before. A single garbled reply,
// which restarts a driver the same way, must stay as short a fault as it was.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ai2_fixture.h"
#include "io_spi/io_functions.h"

namespace {

using iotest::Ai2Test;

// A module kind and point 0's configuration and signal.
struct Kind {
    const char* name;
    u8 ident;
    QioModuleType type;
    u32 input;
    f64 low, high;
    const char* signal;
    f64 value;
    int garbledFaultCycles;  // cycles a garbled reply shows as a fault (the restart and its countdown)
};

const Kind kAi2Millivolts{"Ai2Millivolts", 64, QIO_MODULE_AI2, QIO_AI_MILLIVOLTS, -10, 10, "mV 4.25", 4.25, 5};
const Kind kAi2Milliamps{"Ai2Milliamps", 64, QIO_MODULE_AI2, QIO_AI_MILLIAMPS, 4, 20, "mA 12", 12, 4};
const Kind kAi3{"Ai3", 67, QIO_MODULE_AI3, QIO_AI_MILLIAMPS, 4, 20, "mA 12", 12, 4};
const Kind kAi4{"Ai4", 69, QIO_MODULE_AI4, QIO_AI_MILLIVOLTS, -10, 10, "mV 4.25", 4.25, 5};

class SwapTest : public Ai2Test {
protected:
    void startKind(const Kind& k, bool erased) {
        start(erased ? "calibration = \"erased\"\n" : "", k.ident, k.type);
        signal(0, k.signal);
        configure(0, k.input, 0, k.low, k.high);
        cycles(20);
    }
    static std::array<hw::ModuleConfig, 16> rack(const Kind& k, bool erased) {
        std::array<hw::ModuleConfig, 16> r{};
        r[0].fitted = true;
        r[0].ident = k.ident;
        r[0].version = 203;
        r[0].calibrationErased = erased;
        r[0].points[0] = hw::parseAnalogueSignal(k.signal, nullptr).value();
        return r;
    }
    static u32 status() { return measured(0).status; }
};

// How the second module gets into the slot.
enum class Way {
    PulledAndFitted,  // pulled, and the next fitted as soon as the point shows no reading
    Swapped,          // one edit of the rack: the slot is empty only while the hand swaps them
};

struct SwapRow {
    const char* name;
    const Kind* kind;
    Way way;
    bool firstErased, secondErased;
    int phase = 0;  // scheduler ticks into the cycle at which the second module goes in
};

void PrintTo(const SwapRow& row, std::ostream* os) { *os << row.name; }

class ModuleSwap : public SwapTest, public ::testing::WithParamInterface<SwapRow> {};

TEST_P(ModuleSwap, TheModuleFittedIsMeasuredWithItsOwnCalibration) {
    const SwapRow& row = GetParam();
    const Kind& k = *row.kind;
    startKind(k, row.firstErased);
    ASSERT_EQ(status(), row.firstErased ? QIO_AI_NOT_CALIBRATED : QIO_AI_GOOD);
    if (row.way == Way::PulledAndFitted) {
        hw::boardBackplane().refit(std::array<hw::ModuleConfig, 16>{});
        for (int i = 0; i < 4 && status() != QIO_AI_NO_READING; ++i) cycles(1);
        ASSERT_EQ(status(), QIO_AI_NO_READING);
        ASSERT_EQ(qioQ5100ModuleGetType(kSys, 0), k.type) << "fitted before the rack sees the slot empty";
    }
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(row.phase));
    hw::boardBackplane().refit(rack(k, row.secondErased));
    // Readings taken before the swap may still be published; once the point has shown the fault,
    // none is Ok until the new module's constants are read.
    bool noticed = false;
    for (int i = 0; i < 30; ++i) {
        cycles(1);
        noticed = noticed || status() != QIO_AI_GOOD;
        if (noticed && row.secondErased) ASSERT_NE(status(), QIO_AI_GOOD) << "cycle " << i << ": " << measured(0).value;
    }
    EXPECT_TRUE(noticed);
    if (row.secondErased) {
        EXPECT_EQ(status(), QIO_AI_NOT_CALIBRATED);
    } else {
        EXPECT_EQ(status(), QIO_AI_GOOD);
        EXPECT_NEAR(measured(0).value, k.value, 0.001);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ModuleSwap,
    ::testing::Values(SwapRow{"Ai2PulledErasedFitted", &kAi2Millivolts, Way::PulledAndFitted, false, true},
                      SwapRow{"Ai2PulledCalibratedFitted", &kAi2Millivolts, Way::PulledAndFitted, true, false},
                      SwapRow{"Ai2PulledAndPutBack", &kAi2Millivolts, Way::PulledAndFitted, false, false},
                      SwapRow{"Ai2SwappedForAnErasedOne", &kAi2Millivolts, Way::Swapped, false, true},
                      SwapRow{"Ai2SwappedForACalibratedOne", &kAi2Millivolts, Way::Swapped, true, false},
                      SwapRow{"Ai2MilliampsPulledErasedFitted", &kAi2Milliamps, Way::PulledAndFitted, false, true},
                      SwapRow{"Ai2MilliampsSwappedForAnErasedOne", &kAi2Milliamps, Way::Swapped, false, true},
                      SwapRow{"Ai3PulledErasedFitted", &kAi3, Way::PulledAndFitted, false, true},
                      SwapRow{"Ai3PulledAndPutBack", &kAi3, Way::PulledAndFitted, false, false},
                      SwapRow{"Ai3SwappedForAnErasedOne", &kAi3, Way::Swapped, false, true},
                      SwapRow{"Ai3SwappedForACalibratedOne", &kAi3, Way::Swapped, true, false},
                      SwapRow{"Ai4PulledErasedFitted", &kAi4, Way::PulledAndFitted, false, true},
                      SwapRow{"Ai4PulledAndPutBack", &kAi4, Way::PulledAndFitted, false, false},
                      SwapRow{"Ai4SwappedForAnErasedOne", &kAi4, Way::Swapped, false, true},
                      SwapRow{"Ai4SwappedForACalibratedOne", &kAi4, Way::Swapped, true, false},
                      // Fitted in a cycle's second half: the driver measures again before its read
                      // of the EEPROM has derived the constants (the milliamp module's is longest).
                      SwapRow{"Ai2SwappedMidCycle", &kAi2Millivolts, Way::Swapped, false, true, 96},
                      SwapRow{"Ai3PulledErasedFittedMidCycle", &kAi3, Way::PulledAndFitted, false, true, 96},
                      SwapRow{"Ai3SwappedMidCycle", &kAi3, Way::Swapped, false, true, 96},
                      SwapRow{"Ai4SwappedMidCycle", &kAi4, Way::Swapped, false, true, 96}),
    [](const ::testing::TestParamInfo<SwapRow>& i) { return std::string(i.param.name); });

class GarbledReply : public SwapTest, public ::testing::WithParamInterface<const Kind*> {};

// The restart reads the module's EEPROM again; the constants are in place before its countdown ends.
TEST_P(GarbledReply, FaultsOnlyForTheRestart) {
    const Kind& k = *GetParam();
    startKind(k, false);
    ASSERT_EQ(status(), QIO_AI_GOOD);
    withModule([](hw::SimModule& m) { m.garbleReplies(1); });
    int fault = 0;
    for (int i = 0; i < 20; ++i) {
        cycles(1);
        if (status() == QIO_AI_GOOD) continue;
        ++fault;
        EXPECT_EQ(status(), QIO_AI_NO_READING) << "cycle " << i;
    }
    EXPECT_GE(fault, 1);
    EXPECT_LE(fault, k.garbledFaultCycles);
    EXPECT_NEAR(measured(0).value, k.value, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GarbledReply, ::testing::Values(&kAi2Millivolts, &kAi2Milliamps, &kAi3, &kAi4),
                         [](const ::testing::TestParamInfo<const Kind*>& i) { return std::string(i.param->name); });

}  // namespace
