// The small blocks end to end: a Modbus master sets the inputs of the humidity, BCD input and
// user linearisation blocks of the real instrument and reads what they give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "running_instrument.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";

// Asks until the answer passes the check (the engine takes some cycles); the last answer.
template <typename Check>
std::string awaited(const std::vector<std::string>& args, Check check) {
    std::string out;
    for (int attempt = 0; attempt < 200; ++attempt) {
        out = qmMaster(args).out;
        if (check(out)) break;
    }
    return out;
}
auto near(double wanted, double tolerance) {
    return [=](const std::string& out) {
        char* end = nullptr;
        const double v = std::strtod(out.c_str(), &end);
        return end != out.c_str() && std::abs(v - wanted) <= tolerance;
    };
}
auto is(const std::string& wanted) {
    return [=](const std::string& out) { return out == wanted; };
}

TEST(SmallBlocks, HumidityBcdInputAndUserLinearisationOnTheRealInstrument) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    const auto claimed = qmMaster({"claim", port, kPassword});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    // Humidity 1: Wet 15.0, Dry 20.0 at the cold-start 1013 mbar and 6.66. The reference is
    // tests/core/blocks/library/humidity/humidity_reference.py.
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xD6000003", "15.0", "float"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xD6000004", "20.0", "float"}).code, 0);
    const std::string rh = awaited({"get", port, kPassword, "0xD6000000"}, near(58.6348, 0.01));
    EXPECT_TRUE(near(58.6348, 0.01)(rh)) << rh;
    const std::string dew = qmMaster({"get", port, kPassword, "0xD6000001"}).out;
    EXPECT_TRUE(near(11.6355, 0.01)(dew)) << dew;

    // BCD input 1: inputs 1 to 4 on.
    for (const char* input : {"0xCD000000", "0xCD000001", "0xCD000002", "0xCD000003"}) {
        ASSERT_EQ(qmMaster({"set", port, kPassword, input, "1", "int"}).code, 0) << input;
    }
    EXPECT_EQ(awaited({"get", port, kPassword, "0xCD000008"}, is("15")), "15") << "Decimal Byte";
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xCD000009"}).out, "9") << "BCD Value";

    // User Lin 1 given a third point that does not rise: stored, refused, and the console says so.
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "2"}).code, 0) << "configuration";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x21000000", "3", "int"}).code, 0) << "Num. Of Points";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x21000006", "2.0", "float"}).code, 0) << "Y3";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x21000005", "0.5", "float"}).code, 0) << "X3";
    EXPECT_NE(q.process().readUntil("USER LIN TABLE NOT MONOTONIC"), "");
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0x21000005"}).out, "0.5") << "the written value stays";
}

}  // namespace
