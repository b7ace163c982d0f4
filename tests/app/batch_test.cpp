// Batches and the steriliser end to end: a Modbus master starts and stops batch 1 by its registers
// and finds the batch records and messages in group 1's history; a 121 degree steriliser cycle on
// an analogue input passes and files a batch by its tag; a batch survives SIGKILL still timed
// from its start.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";
const std::string kAi2 = "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 122\"\n";
constexpr const char* kGroupPoint1 = "0xE700020C";
constexpr const char* kBatchScope = "0xE8000B00";
constexpr const char* kEnableSteriliser = "0xE8000319";
constexpr const char* kBatch1Mode = "0xF1000005";
constexpr const char* kBatch1Active = "0xF1000004";
constexpr const char* kBatch3Active = "0xF1020004";
constexpr const char* kBatch3Duration = "0xF102001D";
constexpr const char* kAiPv = "0x8E000105";
constexpr const char* kWiringMode = "0xE8000500";
constexpr const char* kWiringClear = "2";
constexpr const char* kWiringLoad = "3";
constexpr const char* kWiringValidate = "4";
constexpr const char* kWiringValid = "1";
constexpr const char* kWireSource = "0x09000100";
constexpr const char* kWireDestination = "0x09000101";
constexpr const char* kSterPv1 = "0xF0000001";
constexpr const char* kSterCycleStatus = "0xF000000C";
constexpr const char* kSterAutoCounter = "0xF0000013";
constexpr const char* kSterStart121 = "0xF000001D";
constexpr const char* kSterFileByTag = "0xF0000026";
constexpr const char* kSter121Time = "0xF0000028";
constexpr const char* kStartStop = "1";
constexpr const char* kBatch1Start = "17921";
constexpr const char* kBatch1Stop = "17922";
constexpr const char* kBatch3Start = "17953";

std::string awaited(const std::vector<std::string>& args, const std::string& wanted) {
    std::string out;
    for (int attempt = 0; attempt < 200; ++attempt) {
        out = qmMaster(args).out;
        if (out == wanted) break;
    }
    return out;
}

std::vector<std::string> recordedEvents(const apptest::RunningInstrument& q) {
    const std::filesystem::path out = q.state().parent_path() / "extracted";
    std::filesystem::remove_all(out);
    apptest::ChildProcess tool(HISTORY_TOOL, {"extract", q.state().string(), out.string()});
    const std::string said = tool.readAll();
    EXPECT_EQ(tool.wait(), 0) << said;
    apptest::ChildProcess reader("/usr/bin/python3", {RECORDED_EVENTS_SCRIPT, out.string()});
    std::istringstream lines(reader.readAll());
    EXPECT_EQ(reader.wait(), 0);
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);) events.push_back(line);
    return events;
}

std::string joined(const std::vector<std::string>& events) {
    std::string s;
    for (const std::string& e : events) s += e + "\n";
    return s;
}

bool has(const std::vector<std::string>& events, const std::string& line) {
    for (const std::string& e : events) {
        if (e == line) return true;
    }
    return false;
}

TEST(Batches, StartStopSterilisationAndARestart) {
    apptest::RunningInstrument q(kAi2);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupPoint1, "257", "int"}).code, 0) << "point 1.1 in group 1";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatchScope, "1", "int"}).code, 0) << "a batch per group";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatch1Mode, kStartStop, "int"}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    // Batch 1 by its registers.
    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch1Start, "1"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "1"), "1");
    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch1Stop, "1"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "0"), "0");

    // A 121 degree cycle on PV 1, wired from the analogue input.
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kEnableSteriliser, "1", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kSterFileByTag, "1", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kSterAutoCounter, "1", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kSter121Time, "2000", "i32"}).code, 0);
    // The wiring is loaded as the configuration tool loads it: clear, write the ends, validate.
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWiringMode, kWiringClear, "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kWiringMode}, kWiringLoad), kWiringLoad);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWireSource, kAiPv, "i32"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWireDestination, kSterPv1, "i32"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWiringMode, kWiringValidate, "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kWiringMode}, kWiringValid), kWiringValid);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kSterPv1}, "122"), "122") << "the wire carries the input";
    ASSERT_EQ(qmMaster({"set", port, kPassword, kSterStart121, "1", "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kSterCycleStatus}, "4"), "4") << "Passed";
    ASSERT_EQ(qmMaster({"set", port, kPassword, kSterStart121, "0", "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kSterCycleStatus}, "0"), "0");
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "0"), "0");

    // Batch 3 runs through a SIGKILL and goes on timed from its start.
    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch3Start, "1"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch3Active}, "1"), "1");
    const std::string before = qmMaster({"get", port, kPassword, kBatch3Duration}).out;
    EXPECT_EQ(q.stop(SIGKILL), -1);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch3Active}, "1"), "1");
    const std::string after = qmMaster({"get", port, kPassword, kBatch3Duration}).out;
    EXPECT_GE(std::stod(after), std::stod(before)) << before << " then " << after;

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = recordedEvents(q);
    EXPECT_TRUE(has(events, "batch start name=Engineer names=Field 1 values=Data 1")) << joined(events);
    EXPECT_TRUE(has(events, "batch stop name=Engineer")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Batch Start Engineer")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Field 1 Data 1")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Batch Stop Engineer")) << joined(events);
    EXPECT_TRUE(has(events, "message 8 Sterilisation Passed")) << joined(events);
    EXPECT_TRUE(has(events, "message 8 Steriliser Cycle Stop (1)")) << joined(events);
    EXPECT_TRUE(has(events, "batch start name=Automatic names=Field 1 values=Ster-1")) << joined(events);
}

}  // namespace
