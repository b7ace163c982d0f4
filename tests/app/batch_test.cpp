// Batches end to end: a Modbus master starts batch 1 by its register, the batch survives SIGKILL
// still timed from its start, and group 1's history holds its start record and start log.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace {

using apptest::awaited;
using apptest::qmMaster;

const std::string kPassword = "secret42";
const std::string kAi2 = "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 122\"\n";
constexpr const char* kGroupPoint1 = "0xE700020C";
constexpr const char* kBatchScope = "0xE8000B00";
constexpr const char* kBatch1Mode = "0xF1000005";
constexpr const char* kBatch1Active = "0xF1000004";
constexpr const char* kBatch1Duration = "0xF100001D";
constexpr const char* kStartStop = "1";
constexpr const char* kBatch1Start = "17921";

// Reads the history from the instrument's state on disk, so the test calls it only after the
// instrument has stopped and nothing more is being written.
std::vector<std::string> recordedEvents(const apptest::RunningInstrument& q) {
    return apptest::recorded(q, HISTORY_TOOL, RECORDED_EVENTS_SCRIPT);
}

// Puts one event on each line, so that a failed check prints the whole record it searched.
std::string joined(const std::vector<std::string>& events) {
    std::string s;
    for (const std::string& e : events) s += e + "\n";
    return s;
}

// Compares whole lines: an event with one more word than the expected text does not count.
bool has(const std::vector<std::string>& events, const std::string& line) {
    for (const std::string& e : events) {
        if (e == line) return true;
    }
    return false;
}

// Matches only the beginning and the end of a header line, so whatever stands between them may
// differ from run to run.
bool hasBatchHeader(const std::vector<std::string>& events, const std::string& fields) {
    for (const std::string& e : events) {
        // The size check must come before the subtraction, which is unsigned: a bare "batch header
        // " has 13 characters against the 27 of the fields used below, so 13 - 27 would wrap and
        // compare would throw. rfind from position 0 is a test for the prefix alone.
        if (e.rfind("batch header ", 0) == 0 && e.size() >= fields.size() &&
            e.compare(e.size() - fields.size(), fields.size(), fields) == 0)
            return true;
    }
    return false;
}

TEST(Batches, AStartByRegisterIsRecordedAndSurvivesSigkill) {
    apptest::RunningInstrument q(kAi2);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    // The three settings below are made between configuration on and off. Entering and leaving are
    // asserted because the rest depends on them, while the settings use EXPECT so that one run
    // reports each that was refused.
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupPoint1, "257", "int"}).code, 0) << "point 1.1 in group 1";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatchScope, "1", "int"}).code, 0) << "a batch per group";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kBatch1Mode, kStartStop, "int"}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    ASSERT_EQ(qmMaster({"write", port, kPassword, kBatch1Start, "1"}).code, 0);
    // Awaited instead of read once, since the answer to the write does not prove that the batch is
    // already active.
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "1"), "1");
    const std::string before = qmMaster({"get", port, kPassword, kBatch1Duration}).out;
    // SIGKILL cannot be caught, so no shutdown code runs and what the restart finds was stored
    // while the batch ran. The -1 stands for an end by signal, not an exit code.
    EXPECT_EQ(q.stop(SIGKILL), -1);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    EXPECT_EQ(awaited({"get", port, kPassword, kBatch1Active}, "1"), "1") << "still active";
    const std::string after = qmMaster({"get", port, kPassword, kBatch1Duration}).out;
    // Equal values pass, as both reads may fall within one step of the duration. A count begun
    // again at the restart would show as a smaller value: 3 before and 0 after fails.
    EXPECT_GE(std::stod(after), std::stod(before)) << "counted from its start: " << before << " then " << after;

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = recordedEvents(q);
    // File By Name (Yes from the cold start): the batch begins a file of its own with its header,
    // and each file after the restart repeats it.
    EXPECT_TRUE(hasBatchHeader(events, "names=Field 1 values=Data 1")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Batch Start Engineer")) << joined(events);
    EXPECT_TRUE(has(events, "message 16 Field 1 Data 1")) << joined(events);
}

}  // namespace
