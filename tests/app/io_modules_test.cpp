// Plug-in modules seen through the real instrument: an AI2, DI16, AO2 and RLY8 fitted in slots 0-3
// of a new instrument become its I/O points, outputs follow their inputs, and a module pulled from
// board.toml (SIGUSR2) shows its points failed.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace {

using apptest::awaited;
using apptest::qmMaster;

const std::string kSlots =
    "[slot_0]\nident = 64\nversion = 203\n"   // AI2 2.03
    "[slot_1]\nident = 8\nversion = 200\n"    // DI16
    "[slot_2]\nident = 80\nversion = 200\n"   // AO2
    "[slot_3]\nident = 34\nversion = 200\n";  // RLY8
const std::string kPassword = "secret42";

TEST(IoModules, FittedModulesBecomePointsAndOutputsFollowTheirInputs) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    for (const char* line :
         {"IO MODULE : 0 Type : 2", "IO MODULE : 1 Type : 8", "IO MODULE : 2 Type : 6", "IO MODULE : 3 Type : 26"}) {
        EXPECT_NE(q.startOutput().find(line), std::string::npos) << line;
    }
    const auto claimed = qmMaster({"claim", port, kPassword});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    // "Module Expected" of each slot's first point, adopted from what is fitted.
    const std::pair<const char*, const char*> expected[] = {
        {"0x8E000100", "1"}, {"0x8F000100", "6"}, {"0x90000100", "4"}, {"0x91000100", "5"}};
    for (const auto& [cisp, kind] : expected) EXPECT_EQ(awaited({"get", port, kPassword, cisp}, kind), kind) << cisp;
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xE8000424"}).out, "203") << "Mod 1 Software Version";

    // AO point 3.1: "PV" input 40.0 on a 0..100 scale gives 4.0 V.
    std::string read;  // what the instrument printed while the test waited
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x90000107", "40.0"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, "0x90000120", "float"}, "4"), "4") << "Measured Value";
    // RLY8 point 4.1: input 1.0 switches the relay on.
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x91000107", "1.0"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, "0x91000127"}, "1"), "1") << "Output";

    // The DI16 pulled from board.toml: point 2.1 reports a hardware error with -9999.
    q.writeBoard(
        "[slot_0]\nident = 64\nversion = 203\n[slot_2]\nident = 80\nversion = 200\n"
        "[slot_3]\nident = 34\nversion = 200\n");
    q.process().signal(SIGUSR2);
    EXPECT_EQ(awaited({"regs", port, "2304", "1"}, "4"), "4") << "status of point 2.1";
    EXPECT_EQ(awaited({"float", port, "272"}, "-9999"), "-9999");
}

// The control: a board.toml that does not read changes nothing, and the console says why.
TEST(IoModules, ABoardFileThatDoesNotReadFitsNothingNew) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(qmMaster({"claim", q.portText(), kPassword}).code, 0);
    EXPECT_EQ(awaited({"get", q.portText(), kPassword, "0x8F000100"}, "6"), "6");
    q.writeBoard(kSlots + "[slot_1\n");
    q.process().signal(SIGUSR2);
    EXPECT_NE(q.process().readUntil("hw: modules not refitted"), "");
    EXPECT_EQ(qmMaster({"regs", q.portText(), "2304", "1"}).out, "0") << "DI16 still fitted: its point reads good";
}

// Lines of the instrument's output, in any order; false when the output ended before all came.
bool sawLines(apptest::ChildProcess& process, std::vector<std::string> wanted, std::string* read) {
    while (!wanted.empty()) {
        const std::string line = process.readLine();
        if (line.empty()) return false;
        *read += line;
        std::erase_if(wanted, [&](const std::string& w) { return line.find(w) != std::string::npos; });
    }
    return true;
}

// A DI16 in slot 1 and an AO2 in slot 2: inputs read through the register map follow the module,
// and the outputs the module drives follow their points' inputs and the instrument's mode.
TEST(IoModules, DigitalInputsAndAnalogueOutputsEndToEnd) {
    const std::string slots = "[slot_2]\nident = 80\nversion = 200\n";
    apptest::RunningInstrument q("[slot_1]\nident = 8\nversion = 200\ninputs = 0x0005\n" + slots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    EXPECT_EQ(awaited({"regs", port, "272", "3"}, "1 0 1"), "1 0 1");
    q.writeBoard("[slot_1]\nident = 8\nversion = 200\ninputs = 0x0002\n" + slots);
    q.process().signal(SIGUSR2);
    EXPECT_EQ(awaited({"regs", port, "272", "3"}, "0 1 0"), "0 1 0");

    // Point 3.2 becomes a 4..20 mA output while the instrument is in configuration.
    const std::string im = "0xE8000405";
    ASSERT_EQ(qmMaster({"set", port, kPassword, im, "2", "int"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x90010103", "1", "int"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x90010114", "4.0", "float"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x90010115", "20.0", "float"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, im, "0", "int"}).code, 0);

    std::string read;  // what the instrument printed while the test waited
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x90000107", "40.0"}).code, 0);
    EXPECT_TRUE(sawLines(q.process(), {"SIM slot_2 point_0: 4.000 V"}, &read)) << read;
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x90010107", "50.0"}).code, 0);
    EXPECT_TRUE(sawLines(q.process(), {"SIM slot_2 point_1: 12.000 mA"}, &read)) << read;
    ASSERT_EQ(qmMaster({"set", port, kPassword, im, "2", "int"}).code, 0);
    EXPECT_TRUE(sawLines(q.process(), {"SIM slot_2 point_0: 0.000 V", "SIM slot_2 point_1: 0.000 mA"}, &read)) << read;
    ASSERT_EQ(qmMaster({"set", port, kPassword, im, "0", "int"}).code, 0);
    EXPECT_TRUE(sawLines(q.process(), {"SIM slot_2 point_0: 4.000 V", "SIM slot_2 point_1: 12.000 mA"}, &read)) << read;
}

}  // namespace

// An RLY8 in slot 3: relays follow their points' inputs, all drop in configuration and come back
// after it, and a pulled module shows its points' outputs off.
TEST(IoModules, RelaysEndToEnd) {
    apptest::RunningInstrument q(kSlots);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    std::string read;  // what the instrument printed while the test waited
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x91000107", "1.0"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x91020107", "1.0"}).code, 0);
    EXPECT_TRUE(sawLines(q.process(), {"SIM slot_3 on: 0 2"}, &read)) << read;
    const std::string im = "0xE8000405";
    ASSERT_EQ(qmMaster({"set", port, kPassword, im, "2", "int"}).code, 0);
    EXPECT_TRUE(sawLines(q.process(), {"SIM slot_3 on: -"}, &read)) << read;
    ASSERT_EQ(qmMaster({"set", port, kPassword, im, "0", "int"}).code, 0);
    EXPECT_TRUE(sawLines(q.process(), {"SIM slot_3 on: 0 2"}, &read)) << read;
    EXPECT_EQ(awaited({"get", port, kPassword, "0x91000127"}, "1"), "1") << "Output";

    q.writeBoard(
        "[slot_0]\nident = 64\nversion = 203\n[slot_1]\nident = 8\nversion = 200\n"
        "[slot_2]\nident = 80\nversion = 200\n");
    q.process().signal(SIGUSR2);
    EXPECT_EQ(awaited({"get", port, kPassword, "0x91000127"}, "0"), "0") << "Output of a pulled relay module";
}
