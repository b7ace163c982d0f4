// The sensors' reference equations against published values, and the analogue signals as
// board.toml names them.
#include <gtest/gtest.h>

#include <string>

#include "base/module_wire.h"
#include "hw/analogue_signals.h"
#include "hw/board_config.h"
#include "hw/sensors.h"

namespace {

using hw::sensors::Rtd;
using hw::sensors::Thermocouple;

// One table entry: the voltage in millivolts that a thermocouple gives at t degrees Celsius.
struct Published {
    Thermocouple type;
    double t, mv;
};

// NIST ITS-90 table values (mV, three decimals).
const Published kThermocouples[] = {
    {Thermocouple::K, 1000.0, 41.276}, {Thermocouple::K, -200.0, -5.891}, {Thermocouple::K, 100.0, 4.096},
    {Thermocouple::J, 500.0, 27.393},  {Thermocouple::J, 1000.0, 57.953}, {Thermocouple::T, 200.0, 9.288},
    {Thermocouple::T, -200.0, -5.603}, {Thermocouple::E, 500.0, 37.005},  {Thermocouple::N, 1000.0, 36.256},
    {Thermocouple::R, 1000.0, 10.506}, {Thermocouple::S, 1000.0, 9.587},  {Thermocouple::B, 1000.0, 4.834},
};

// The table is rounded to three decimals and may itself be off by 0.0005 mV, so the tolerance of
// 0.0015 leaves 0.001 for the equation.
TEST(SensorReference, ThermocouplesMatchThePublishedTables) {
    for (const Published& p : kThermocouples) {
        const auto mv = hw::sensors::thermocoupleMillivolts(p.type, p.t);
        ASSERT_TRUE(mv.has_value()) << p.t;
        EXPECT_NEAR(*mv, p.mv, 0.0015) << static_cast<int>(p.type) << " at " << p.t;
    }
    // Temperatures outside a type's range give no value, not an extrapolated one. Type K is tried
    // above its range and type B below.
    EXPECT_FALSE(hw::sensors::thermocoupleMillivolts(Thermocouple::K, 1400.0).has_value());
    EXPECT_FALSE(hw::sensors::thermocoupleMillivolts(Thermocouple::B, -1.0).has_value());
}

TEST(SensorReference, ResistanceThermometersMatchThePublishedTables) {
    // Worked through: 100 x (1 + 0.39083 - 0.005775) = 138.5055 ohms.
    EXPECT_NEAR(*hw::sensors::rtdOhms(Rtd::Pt100, 100.0), 138.5055, 0.0005);
    // Below zero the standard platinum equation has a further term, so this point covers a part of
    // the calculation that the positive ones do not.
    EXPECT_NEAR(*hw::sensors::rtdOhms(Rtd::Pt100, -100.0), 60.2558, 0.0005);
    EXPECT_NEAR(*hw::sensors::rtdOhms(Rtd::Pt100, 0.0), 100.0, 1e-9);
    // Ten times the resistance of the Pt100, with the tolerance scaled likewise.
    EXPECT_NEAR(*hw::sensors::rtdOhms(Rtd::Pt1000, 100.0), 1385.055, 0.005);
    EXPECT_NEAR(*hw::sensors::rtdOhms(Rtd::Ni100, 100.0), 161.8, 0.05);
    // Compared with the Ni100 result and not with a table: the Ni120 curve is the same one times
    // 1.2.
    EXPECT_NEAR(*hw::sensors::rtdOhms(Rtd::Ni120, 100.0), 1.2 * *hw::sensors::rtdOhms(Rtd::Ni100, 100.0), 1e-9);
    EXPECT_FALSE(hw::sensors::rtdOhms(Rtd::Pt100, 900.0).has_value());
}

TEST(AnalogueSignal, ParsesEveryKindAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        hw::AnalogueSignal::Kind kind;
        double value;
    };
    using K = hw::AnalogueSignal::Kind;
    // For refused texts the kind and value columns are not looked at. Besides spelling, the parser
    // must check ranges: 5000 degrees is beyond type K, a resistance cannot be negative, and nan
    // is refused although number readers commonly accept it. A word too many is refused as well,
    // also after open, which takes no value.
    const Case cases[] = {
        {"mV 4.25", true, K::Millivolts, 4.25},
        {"V 2.5", true, K::Volts, 2.5},
        {"mA 12", true, K::Milliamps, 12},
        {"ohm 138.5", true, K::Ohms, 138.5},
        {"pt100 100", true, K::Rtd, 100},
        {"tc K 500", true, K::Thermocouple, 500},
        {"pot 40", true, K::Pot, 40},
        {"open", true, K::Open, 0},
        {"mV", false, K::None, 0},
        {"mV four", false, K::None, 0},
        {"tc X 500", false, K::None, 0},
        {"tc K 5000", false, K::None, 0},
        {"kV 1", false, K::None, 0},
        {"mV 1 2", false, K::None, 0},
        {"ohm -1", false, K::None, 0},
        {"mV nan", false, K::None, 0},
        {"open 1", false, K::None, 0},
        {"", false, K::None, 0},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto s = hw::parseAnalogueSignal(c.text, &why);
        ASSERT_EQ(s.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s->kind, c.kind) << c.text;
            EXPECT_EQ(s->value, c.value) << c.text;
        } else {
            // A refusal must give a reason, because the board file's error message depends on it.
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(AnalogueSignal, BoardTomlRefusesAnUnreadableSignalNamingLineAndKey) {
    const std::string head = "[identity]\nmac = \"02:11:22:33:44:55\"\n[backplane]\nsize = 2\n[slot_0]\nident = 64\n";
    std::string error;
    const auto good =
        hw::parseBoardConfig(head + "point_0 = \"tc K 500\"\nterminal = \"25\"\ncalibration = \"erased\"\n", &error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->modules[0].points[0].kind, hw::AnalogueSignal::Kind::Thermocouple);
    EXPECT_TRUE(good->modules[0].calibrationErased);
    // The signal for point_8 is valid in itself. It is refused for its key, so the message must
    // name the key and not complain about the value.
    const struct {
        const char* line;
        const char* key;
    } bad[] = {{"point_1 = \"mV x\"\n", "slot_0.point_1"},
               {"terminal = \"hot\"\n", "slot_0.terminal"},
               {"calibration = \"lost\"\n", "slot_0.calibration"},
               {"point_8 = \"mV 1\"\n", "point_8"}};
    for (const auto& b : bad) {
        // Cleared so that the message of the previous case cannot satisfy the checks of this one.
        error.clear();
        EXPECT_FALSE(hw::parseBoardConfig(head + b.line, &error)) << b.line;
        EXPECT_NE(error.find("board.toml"), std::string::npos) << error;
        EXPECT_NE(error.find("line 7"), std::string::npos) << error;
        EXPECT_NE(error.find(b.key), std::string::npos) << error;
    }
}

TEST(AnalogueFrontEnd, FactoryWordsCarryTheirCheckNibble) {
    for (const double ref : {20.0, 80.0, 2000.0}) {
        const std::uint32_t w = hw::analogue::factoryWord(false, ref, 5);
        // The low 28 bits hold 200 x reference x counts per millivolt, cut to a whole number. The
        // top four bits are the check nibble, masked out here and tested below.
        EXPECT_EQ(w & 0x0FFFFFFF,
                  static_cast<std::uint32_t>(200.0 * ref * hw::analogue::countsPerMillivolt(5)) & 0x0FFFFFFF);
        // Most significant byte first, so the check nibble is the upper half of b[0].
        std::uint8_t b[4] = {static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                             static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
        EXPECT_EQ(b[0] >> 4, module_wire::calibrationCheckBits(b));
    }
}

// The milliamp module: input 1 carries the current over the input resistance plus the
// zero-current offset, input 0 is the reference; beyond the chip's span either side saturates.
TEST(AnalogueFrontEnd, MilliampInputsAndTheirSaturation) {
    struct Case {
        const char* signal;
        bool saturated;
        double difference;  // input 1 less input 0, counts
    };
    // Milliamps times ohms give millivolts, and those times counts per millivolt give counts for
    // one milliamp.
    const double perMa =
        hw::analogue::kMilliampInputOhm * hw::analogue::countsPerMillivolt(hw::analogue::kMilliampGain);
    // An open input reads like 0 mA, with the zero offset alone. For the saturated cases the
    // difference is not compared, so its 0 has no meaning.
    const Case kCases[] = {
        {"mA 0", false, hw::analogue::kMilliampZeroOffset},
        {"mA 12", false, hw::analogue::kMilliampZeroOffset + 12 * perMa},
        {"mA -12", false, hw::analogue::kMilliampZeroOffset - 12 * perMa},
        {"open", false, hw::analogue::kMilliampZeroOffset},
        {"mA 40", true, 0},
        {"mA -40", true, 0},
    };
    for (const Case& c : kCases) {
        // No reason is asked for, hence the null pointer. A signal that fails to parse makes
        // value() throw, which fails the test.
        const hw::AnalogueSignal s = hw::parseAnalogueSignal(c.signal, nullptr).value();
        const hw::analogue::Reading in0 = hw::analogue::milliampInput(s, 0), in1 = hw::analogue::milliampInput(s, 1);
        // The reference input must stay in range even when the current drives input 1 beyond it.
        EXPECT_FALSE(in0.saturated) << c.signal;
        EXPECT_EQ(in1.saturated, c.saturated) << c.signal;
        if (!c.saturated) {
            // One count of tolerance allows for the rounding of the two readings.
            EXPECT_NEAR(static_cast<double>(in1.count) - in0.count, c.difference, 1.0) << c.signal;
        }
    }
}

// The zirconia junction: inputs 2 and 3 stand in the ratio of the thermometer to thermometer plus
// reference resistor.
TEST(AnalogueFrontEnd, ZirconiaJunctionAgainstItsReferenceResistor) {
    for (const double t : {0.0, 25.0, 60.0}) {
        // The expected result is the thermometer's own resistance, for instance about 109.73 ohms
        // at 25 degrees.
        const double rcj = hw::sensors::rtdOhms(Rtd::Pt100, t).value();
        const double zero = hw::analogue::kZeroCount;
        // Input 2 carries the thermometer alone, once the count that stands for zero is taken off.
        const double p = hw::analogue::zirconiaJunction(t, 2).count - zero;
        // Input 3 carries thermometer and reference resistor in series. Taking off the zero count
        // and p leaves the reference resistor's share.
        const double q = hw::analogue::zirconiaJunction(t, 3).count - zero - p;
        // Both shares scale alike with excitation and gain, so these cancel in the quotient and
        // the known resistor gives the unknown one: p x reference / q.
        EXPECT_NEAR(p * hw::analogue::kZirconiaReferenceOhm / q, rcj, 0.01) << t;
    }
}

}  // namespace
