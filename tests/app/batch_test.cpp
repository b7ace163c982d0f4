// Batches end to end: a Modbus master starts and stops batch 1 by its registers and finds the
// batch records and messages in group 1's history; a batch survives SIGKILL still timed from its
// start; a 121 degree steriliser cycle on an analogue input passes and files a batch by its tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "recorded_history.h"

namespace {

using apptest::awaited;
using apptest::awaitedWithin;
using apptest::joined;
using apptest::qmMaster;
using apptest::recordedEvents;

const std::string kPassword = "secret42";
const std::string kAi2 = "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 122\"\n";
constexpr const char* kGroupPoint1 = "0xE700020C";
constexpr const char* kBatchScope = "0xE8000B00";
constexpr const char* kBatch1Mode = "0xF1000005";
constexpr const char* kBatch1Active = "0xF1000004";
constexpr const char* kBatch1Duration = "0xF100001D";
constexpr const char* kBatch1FileByName = "0xF100001E";
constexpr const char* kBatch1StartTime = "0xF1000021";
constexpr const char* kBatch1StopRequest = "0xF1000003";
constexpr const char* kEnableSteriliser = "0xE8000319";
constexpr std::uint32_t kAiPv = 0x8E000105;
// Wiring Mode: Reset empties the wire table and leaves it Loading; Valid? checks it and runs it.
constexpr const char* kWiringMode = "0xE8000500";
constexpr const char* kWiringReset = "2";
constexpr const char* kWiringLoading = "3";
constexpr const char* kWiringValidate = "4";
constexpr const char* kWiringRun = "1";
constexpr const char* kWire1Source = "0x09000100";
constexpr const char* kWire1Destination = "0x09000101";
constexpr const char* kSterPv1 = "0xF0000001";
constexpr std::uint32_t kSterPv1Address = 0xF0000001;
constexpr const char* kSterCycleStatus = "0xF000000C";
constexpr const char* kSterAutoCounter = "0xF0000013";
constexpr const char* kSterStart121 = "0xF000001D";
constexpr const char* kSterInputTypes[] = {"0xF0000023", "0xF0000024", "0xF0000025"};  // inputs 2..4
constexpr const char* kSterFileByTag = "0xF0000026";
constexpr const char* kSter121Time = "0xF0000028";
constexpr const char* kPassed = "4";
constexpr const char* kWaitStart = "0";
constexpr const char* kStartStop = "1";
constexpr const char* kBatch1Start = "17921";
constexpr const char* kBatch1Stop = "17922";
// A stop waits until the history takes it, after the recording task's first flush (about a
// minute after each start).
constexpr std::chrono::seconds kHistoryReady{180};

// The board with the history server on a free port of its own: a stop waits until it serves.
std::string board(const std::string& sections) {
    return "history = " + std::to_string(apptest::freeLoopbackPort()) + "\n" + sections;
}

// A parameter address as the 32-bit value a wire end holds ("i32" takes it signed).
std::string wireEnd(std::uint32_t cisp) { return std::to_string(static_cast<std::int32_t>(cisp)); }

bool has(const std::vector<std::string>& events, const std::string& line) { return apptest::countOf(events, line) > 0; }

bool hasBatchHeader(const std::vector<std::string>& events, const std::string& fields) {
    for (const std::string& e : events) {
        if (e.rfind("batch header ", 0) == 0 && e.size() >= fields.size() &&
            e.compare(e.size() - fields.size(), fields.size(), fields) == 0)
            return true;
    }
    return false;
}

// Claimed, point 1.1 in group 1, a batch per group and batch 1 in Start/Stop mode.
void setUpBatch1(const std::string& port) {
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupPoint1, "257", "int"}).code, 0) << "point 1.1 in group 1";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatchScope, "1", "int"}).code, 0) << "a batch per group";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatch1Mode, kStartStop, "int"}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
}

// With File By Name No the batch stays in the group's file: its start and stop records and the
// start and stop logs with the user who gave them.
TEST(Batches, AStartAndAStopByRegistersAreRecordedWithTheirMessages) {
    apptest::RunningInstrument q(board(kAi2));
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_NO_FATAL_FAILURE(setUpBatch1(port));
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatch1FileByName, "0", "int"}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    // A stop is handed over only once the history serves, also while no batch runs: once this one
    // has gone, the start record is written before the start log.
    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch1Stop, "1"}).code, 0);
    ASSERT_EQ(awaitedWithin(kHistoryReady, {"get", port, kPassword, kBatch1StopRequest}, apptest::is("0")), "0");

    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch1Start, "1"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "1"), "1");
    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch1Stop, "1"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "0"), "0");

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = recordedEvents(q);
    const auto start = std::find(events.begin(), events.end(), "batch start name=Engineer names=Field 1 values=Data 1");
    ASSERT_NE(start, events.end()) << joined(events);
    // The stop log hands the initiator back to "Automatic" in the cycle the recorder takes the stop.
    EXPECT_NE(std::find(start, events.end(), "batch stop name=Automatic"), events.end()) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Batch Start Engineer")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Config Revision: 3 : Security Revision: 3")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Field 1 Data 1")) << joined(events);
    EXPECT_GE(apptest::countOf(events, "message 16 Batch Stop Engineer"), 2u) << joined(events);
    EXPECT_FALSE(hasBatchHeader(events, "values=Data 1")) << joined(events);
}

TEST(Batches, AStartByRegisterIsRecordedAndSurvivesSigkill) {
    apptest::RunningInstrument q(board(kAi2));
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_NO_FATAL_FAILURE(setUpBatch1(port));

    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch1Start, "1"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "1"), "1");
    const std::string before = qmMaster({"get", port, kPassword, kBatch1Duration}).out;
    const std::string startTime = qmMaster({"get", port, kPassword, kBatch1StartTime, "i32"}).out;
    EXPECT_EQ(q.stop(SIGKILL), -1);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "1"), "1") << "still active";
    const std::string after = qmMaster({"get", port, kPassword, kBatch1Duration}).out;
    EXPECT_GE(std::stod(after), std::stod(before)) << "counted from its start: " << before << " then " << after;
    EXPECT_EQ(qmMaster({"get", port, kPassword, kBatch1StartTime, "i32"}).out, startTime) << "the same start";

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = recordedEvents(q);
    // File By Name (Yes from the cold start): the batch begins a file of its own with its header,
    // and each file after the restart repeats it.
    EXPECT_TRUE(hasBatchHeader(events, "names=Field 1 values=Data 1")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Batch Start Engineer")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Field 1 Data 1")) << joined(events);
}

// Enable Steriliser locks batch 1 to the steriliser; PV 1 of steriliser 1 is wired from AI point
// 1.1 at 122 degrees, its other inputs are off. A 121 degree cycle of two seconds passes, ends when
// Start 121°C is released, and its batch carries the cycle's tag.
TEST(Steriliser, A121DegreeCyclePassesAndFilesItsBatchByTag) {
    apptest::RunningInstrument q(board(kAi2));
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupPoint1, "257", "int"}).code, 0) << "point 1.1 in group 1";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatchScope, "1", "int"}).code, 0) << "a batch per group";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kEnableSteriliser, "1", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kSterFileByTag, "1", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kSterAutoCounter, "1", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kSter121Time, "2000", "i32"}).code, 0);
    for (const char* type : kSterInputTypes) EXPECT_EQ(qmMaster({"set", port, kPassword, type, "0", "int"}).code, 0);
    // The wiring is loaded as the configuration tool loads it: reset, write the ends, validate.
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWiringMode, kWiringReset, "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kWiringMode}, kWiringLoading), kWiringLoading);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWire1Source, wireEnd(kAiPv), "i32"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWire1Destination, wireEnd(kSterPv1Address), "i32"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kWiringMode, kWiringValidate, "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kWiringMode}, kWiringRun), kWiringRun);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kSterPv1}, "122"), "122") << "the wire carries the input";

    ASSERT_EQ(qmMaster({"set", port, kPassword, kSterStart121, "1", "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kSterCycleStatus}, kPassed), kPassed);
    EXPECT_EQ(qmMaster({"get", port, kPassword, kBatch1Active}).out, "1") << "the cycle's batch";
    ASSERT_EQ(qmMaster({"set", port, kPassword, kSterStart121, "0", "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kSterCycleStatus}, kWaitStart), kWaitStart);
    EXPECT_EQ(awaitedWithin(kHistoryReady, {"get", port, kPassword, kBatch1Active}, apptest::is("0")), "0");

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = recordedEvents(q);
    EXPECT_TRUE(has(events, "message 8 Steriliser Cycle (121°C) Start (1)")) << joined(events);
    EXPECT_TRUE(has(events, "message 8 Sterilisation Passed")) << joined(events);
    EXPECT_TRUE(has(events, "message 8 Steriliser Cycle Stop (1)")) << joined(events);
    // Steriliser mode files by name: the cycle's batch begins a file whose header carries the tag.
    EXPECT_TRUE(has(events, "batch header byname=1 name=Automatic names=Field 1 values=Ster-1")) << joined(events);
    EXPECT_TRUE(has(events, "batch stop name=Automatic")) << joined(events);
    // The steriliser's batches log no start or stop messages of their own.
    EXPECT_FALSE(has(events, "message 16 Batch Start Automatic")) << joined(events);
}

}  // namespace
