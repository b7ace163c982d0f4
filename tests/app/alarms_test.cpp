// Alarms end to end: a Modbus master sets up an alarm on an analogue input, watches it raise and
// wait for acknowledgement through the alarm summary, acknowledges it globally, and finds the
// alarm messages and records in the group's history; a flat battery shows as a system alarm and a
// flashing LED 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace {

using apptest::awaited;
using apptest::qmMaster;

const std::string kPassword = "secret42";
const std::string kAi2 = "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 50\"\n";
constexpr const char* kGroupPoint1 = "0xE700020C";
constexpr const char* kGroupAlarmMessages = "0xE7000302";
constexpr const char* kAlarmType = "0x8E000300";
constexpr const char* kAlarmLatch = "0x8E000301";
constexpr const char* kAlarmThreshold = "0x8E000303";
constexpr const char* kAlarmStatus = "0x8E00030D";
constexpr const char* kGlobalAck = "0xE9000000";
constexpr const char* kAbsHigh = "1";
constexpr const char* kManual = "2";

// The group messages and alarm records of the stopped instrument's history, one line each.
std::vector<std::string> recordedEvents(const apptest::RunningInstrument& q) {
    return apptest::recorded(q, HISTORY_TOOL, RECORDED_EVENTS_SCRIPT);
}

std::size_t countOf(const std::vector<std::string>& events, const std::string& line) {
    std::size_t n = 0;
    for (const std::string& e : events) n += e == line ? 1 : 0;
    return n;
}

// The console's LED pictures in order: the LEDs lit steadily and those flashing.
struct LedPicture {
    std::vector<int> on, flashing;
};
std::vector<LedPicture> ledPictures(const std::string& console) {
    std::vector<LedPicture> out;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("LEDS on:", 0) != 0) continue;
        LedPicture p;
        std::istringstream words(line.substr(8));
        std::vector<int>* list = &p.on;
        for (std::string w; words >> w;) {
            if (w == "flashing:") {
                list = &p.flashing;
            } else if (w != "-") {
                list->push_back(std::stoi(w));
            }
        }
        out.push_back(p);
    }
    return out;
}
bool holds(const std::vector<int>& leds, int led) { return std::find(leds.begin(), leds.end(), led) != leds.end(); }

std::string joined(const std::vector<std::string>& events) {
    std::string s;
    for (const std::string& e : events) s += e + "\n";
    return s;
}

TEST(Alarms, AManualAlarmRaisesWaitsForAcknowledgementAndIsRecorded) {
    apptest::RunningInstrument q(kAi2);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupPoint1, "257", "int"}).code, 0) << "point 1.1 in group 1";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupAlarmMessages, "1", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kAlarmType, kAbsHigh, "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kAlarmLatch, kManual, "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kAlarmThreshold, "40.0", "float"}).code, 0);
    // A Type beyond the analogue channel's limits is refused and changes nothing.
    EXPECT_NE(qmMaster({"set", port, kPassword, kAlarmType, "11", "int"}).code, 0);
    EXPECT_EQ(qmMaster({"get", port, kPassword, kAlarmType}).out, kAbsHigh);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    EXPECT_EQ(awaited({"get", port, kPassword, kAlarmStatus}, "3"), "3") << "Active Not Ackd";
    EXPECT_EQ(awaited({"alarms", port}, "channel 2 unack 1 system 0 any 1 list"),
              "channel 2 unack 1 system 0 any 1 list");

    // A Manual alarm ignores acknowledgement while its condition lasts.
    ASSERT_EQ(qmMaster({"set", port, kPassword, kGlobalAck, "1", "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kGlobalAck}, "0"), "0") << "Global Ack falls back";
    EXPECT_EQ(qmMaster({"get", port, kPassword, kAlarmStatus}).out, "3");

    EXPECT_EQ(qmMaster({"set", port, kPassword, kAlarmThreshold, "60.0", "float"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kAlarmStatus}, "2"), "2") << "Safe Not Ackd";
    ASSERT_EQ(qmMaster({"set", port, kPassword, kGlobalAck, "1", "int"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, kAlarmStatus}, "0"), "0");
    EXPECT_EQ(awaited({"alarms", port}, "channel 0 unack 0 system 0 any 0 list"),
              "channel 0 unack 0 system 0 any 0 list");

    EXPECT_EQ(q.stop(SIGTERM), 0);
    // Claimed and every module as expected: no Fault LED; a good battery: LED 2 steady.
    const std::vector<LedPicture> leds = ledPictures(q.startOutput() + q.process().drained());
    ASSERT_FALSE(leds.empty()) << q.process().drained();
    EXPECT_FALSE(holds(leds.back().on, 1));
    EXPECT_TRUE(holds(leds.back().on, 2));
    const std::vector<std::string> events = recordedEvents(q);
    // Raised (at the default Threshold while in configuration), raised again when it went from
    // safe to high, cleared once acknowledged; history keeps waiting-for-acknowledgement and off.
    EXPECT_EQ(countOf(events, "message 2 Active: Ch1.1(Al1)"), 2u) << joined(events);
    EXPECT_EQ(countOf(events, "message 2 Inactive: Ch1.1(Al1)"), 1u) << joined(events);
    EXPECT_GE(countOf(events, "alarms 1,0"), 1u) << joined(events);
    EXPECT_GE(countOf(events, "alarms 0,0"), 1u) << joined(events);
}

TEST(Alarms, AFlatBatteryIsASystemAlarmAndOneMessage) {
    apptest::RunningInstrument q(kAi2 + "[power]\nbattery_good = false\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    EXPECT_EQ(awaited({"alarms", port}, "channel 0 unack 0 system 1 any 1 list 2"),
              "channel 0 unack 0 system 1 any 1 list 2");
    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<LedPicture> leds = ledPictures(q.startOutput() + q.process().drained());
    ASSERT_FALSE(leds.empty()) << q.process().drained();
    EXPECT_TRUE(holds(leds.back().flashing, 2)) << q.process().drained();
    const std::vector<std::string> events = recordedEvents(q);
    EXPECT_EQ(countOf(events, "message 1 Battery flat, less than 10% remaining"), 1u) << joined(events);
    EXPECT_EQ(countOf(events, "message 4 System power up"), 1u) << joined(events);
}

}  // namespace
