// An AI8_TC in slot 2 and a relay module in slot 1 of a new instrument: a Modbus master reads the
// AI8's point while a calibration started at the instrument's console, then one started by the
// calibration parameters in configuration mode and the factory sub-mode, shows it calibrating and its abort brings the
// reading back; then the I/O test commands drive the modules, and the instrument
// keeps running in test mode.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "running_instrument.h"

namespace {

using apptest::awaited;
using apptest::is;
using apptest::near;
using apptest::qmMaster;

const std::string kPassword = "secret42";
constexpr const char* kCalMod3 = "0xE8000E02";     // AI8 Calibration: Cal Mod 3
constexpr const char* kCalCommand = "0xE8000E25";  // Cal Command: 1 Start, 6 Abort
const std::string kBoard =
    "[slot_1]\nident = 34\nversion = 203\n[slot_2]\nident = 70\nversion = 203\npoint_0 = \"mV 4.25\"\n";

// Pairs of a first-version output module and its second version: this instrument's system kind
// supports only the second; a configured second version takes its first-version twin only when
// older modules are allowed (task 1), a configured first version takes its twin always.
std::string ioTestSupportGolden() {
    std::string s;
    for (int t = 0; t < 2; ++t) {
        for (const auto& pair : {std::pair{16, 17}, std::pair{18, 19}, std::pair{24, 25}}) {
            for (const int fitted : {pair.first, pair.second}) {
                for (const int configured : {pair.first, pair.second}) {
                    const bool olderFitted = configured == pair.second && fitted == pair.first;
                    s += "ActType=" + std::to_string(fitted) + ", ConfType=" + std::to_string(configured) +
                         ", Task=" + std::to_string(t) + ", Supported=" + (configured == pair.second ? "1" : "0") +
                         ", Compatible=" + std::to_string(olderFitted ? t : 1) + "\n";
                }
            }
        }
    }
    return s;
}

TEST(Ai8Console, MeasuresCalibratesAndAnswersTheTestCommands) {
    apptest::RunningInstrument q(kBoard);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    const std::string pv = awaited({"float", port, "288"}, near(4.25, 0.01));
    ASSERT_TRUE(near(4.25, 0.01)(pv)) << pv;

    // A calibration started at the console: point 3.1 calibrating; aborted: measuring again.
    apptest::ChildProcess& p = q.process();
    if (q.startOutput().find("INIT COMPLETE") == std::string::npos) ASSERT_NE(p.readUntil("INIT COMPLETE"), "");
    p.writeInput("ioTestCalibStart 2,0\n");
    EXPECT_EQ(awaited({"regs", port, "2560", "1"}, is("9")), "9") << "calibrating";
    p.writeInput("ioTestCalibAbort 2,0\n");
    EXPECT_EQ(awaited({"regs", port, "2560", "1"}, is("0")), "0");
    const std::string back = awaited({"float", port, "288"}, near(4.25, 0.01));
    EXPECT_TRUE(near(4.25, 0.01)(back)) << back;

    // The same through the instrument's calibration parameters, as a factory tool drives them: they
    // are written in configuration mode and offered only within the factory sub-mode of a logged-in
    // master's connection.
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_NE(qmMaster({"set", port, kPassword, kCalMod3, "1", "int"}).code, 0) << "outside the factory sub-mode";
    const auto factory =
        qmMaster({"factory", port, kPassword, std::string(kCalMod3) + "=1", std::string(kCalCommand) + "=1", "2560?9",
                  std::string(kCalCommand) + "=6", "2560?0"});
    EXPECT_EQ(factory.code, 0) << factory.out;
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    const std::string again = awaited({"float", port, "288"}, near(4.25, 0.01));
    EXPECT_TRUE(near(4.25, 0.01)(again)) << again;

    p.writeInput("ioTestSupport\n");
    const std::string support = p.readUntil("ActType=25, ConfType=25, Task=1");
    std::string seen;
    for (std::size_t at = support.find("ActType="); at != std::string::npos; at = support.find("ActType=", at + 1)) {
        seen += support.substr(at, support.find_first_of("\r\n", at) - at) + "\n";
    }
    EXPECT_EQ(seen, ioTestSupportGolden()) << support;

    p.writeInput("ioTestModuleGetNumberOfPoints 26,3\n");
    EXPECT_NE(p.readUntil("value = 8 = 0x8"), "");

    p.writeInput("ioTest 2,40\n");
    EXPECT_NE(p.readUntil("I/O test mode: block engine stopped until restart"), "");
    EXPECT_NE(p.readUntil("00 4.2"), "") << "point 0's line";

    p.writeInput("ioTest 1,26\nioSetDoMode 1,0,0\nioSetDoOnOff 1,0,1\n");
    EXPECT_NE(p.readUntil("SIM slot_1 on: 0"), "");

    // Fifteen seconds of the instrument's own cycles in test mode: the display's lines.
    p.writeInput("ioTest 2,40\n");
    int cycles = 0;
    for (std::string line = p.readLine(); !line.empty() && cycles < 120; line = p.readLine()) {
        if (line.rfind("00 4.2", 0) == 0) ++cycles;
    }
    EXPECT_EQ(cycles, 120);
    const std::string still = awaited({"float", port, "288"}, near(4.25, 0.01));
    EXPECT_TRUE(near(4.25, 0.01)(still)) << "still answering: " << still;
    EXPECT_EQ(q.stop(SIGTERM), 0) << "no restart in between";
}

}  // namespace
