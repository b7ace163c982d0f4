// Virtual channels end to end: a Modbus master feeds a channel through its Modbus Input register
// and sees the value, its status and its alarm; a division by zero raises system alarm 12; a
// totaliser counts up and continues from its PV after a restart; a value the limits refuse gets the
// protocol's exception; the group's history holds the channel's samples and alarm messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "recorded_history.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";
// Virtual channel n is instance n - 1: parameter addresses 0xE6ii01pp (Main), 0xE6ii03pp (Alarm1).
constexpr const char* kVc1Operation = "0xE6000102";
constexpr const char* kVc1AlarmType = "0xE6000300";
constexpr const char* kVc1AlarmThreshold = "0xE6000303";
constexpr const char* kVc21Operation = "0xE6140102";
constexpr const char* kVc21Pv = "0xE6140103";
constexpr const char* kVc21Status = "0xE6140104";
constexpr const char* kVc21Input1 = "0xE614010B";
constexpr const char* kVc21Input2 = "0xE614010C";
constexpr const char* kVc3Type = "0xE6020101";
constexpr const char* kVc3Operation = "0xE6020102";
constexpr const char* kVc3Pv = "0xE6020103";
constexpr const char* kVc3Input1 = "0xE602010B";
constexpr const char* kGroupIntervalA = "0xE7000205";
constexpr const char* kGroupPoint1 = "0xE700020C";
constexpr const char* kGroupAlarmMessages = "0xE7000302";
constexpr const char* kVirtualChannel1Point = "8449";  // source 33, channel 1

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(VirtualChannels, ModbusInputDivisionAndTotaliserOnTheRealInstrument) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc1Operation, "9", "int"}).code, 0) << "Modbus Input";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc1AlarmType, "1", "int"}).code, 0) << "Abs. High";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc1AlarmThreshold, "100.0", "float"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc21Operation, "5", "int"}).code, 0) << "Divide";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc3Type, "2", "int"}).code, 0) << "Totaliser";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc3Operation, "65", "int"}).code, 0) << "On";
    // Every cycle a sample, so the value the master writes is recorded however slowly the test runs.
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupIntervalA, "0", "i32"}).code, 0) << "0.125 sec";
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupPoint1, kVirtualChannel1Point, "int"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kGroupAlarmMessages, "1", "int"}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    // The master feeds channel 1 through its Modbus Input register; the PV and Status registers follow.
    ASSERT_EQ(qmMaster({"write", port, kPassword, "1280", "120"}).code, 0);
    EXPECT_EQ(apptest::awaited({"regs", port, "512", "1"}, "120"), "120");
    EXPECT_EQ(qmMaster({"regs", port, "6144", "1"}).out, "0");

    // A value the limits refuse, through the IEEE image of the Modbus Input register, gets the
    // exception and changes nothing.
    for (const char* refused : {"nan", "inf", "-inf"}) {
        const apptest::MasterReply r = qmMaster({"ieee", port, kPassword, "1280", refused});
        EXPECT_EQ(r.code, 1) << refused;
        EXPECT_EQ(r.out, "exception 6") << refused;
    }
    EXPECT_EQ(qmMaster({"float", port, "1280"}).out, "120");
    EXPECT_EQ(qmMaster({"ieee", port, kPassword, "1280", "120.0"}).code, 0) << "the control: a finite value";
    EXPECT_EQ(qmMaster({"regs", port, "512", "1"}).out, "120");
    EXPECT_TRUE(apptest::waitUntil(apptest::kAwaitBound, [&] {
        const std::vector<std::string> w = words(apptest::polledMaster({"alarms", port}).out);
        return w.size() >= 2 && w[0] == "channel" && w[1] != "0";
    })) << qmMaster({"alarms", port}).out;

    // Channel 21 divides by zero: F with Error, and system alarm 12 in the summary's list.
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc21Input1, "5.0", "float"}).code, 0);
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc21Input2, "0.0", "float"}).code, 0);
    EXPECT_EQ(apptest::awaited({"get", port, kPassword, kVc21Pv}, "-9999"), "-9999");
    EXPECT_EQ(qmMaster({"get", port, kPassword, kVc21Status}).out, "7");
    EXPECT_TRUE(apptest::waitUntil(apptest::kAwaitBound, [&] {
        const std::vector<std::string> w = words(apptest::polledMaster({"alarms", port}).out);
        return std::find(w.begin(), w.end(), "12") != w.end();
    })) << qmMaster({"alarms", port}).out;

    // Channel 3 totals 8 per second.
    EXPECT_EQ(qmMaster({"set", port, kPassword, kVc3Input1, "8.0", "float"}).code, 0);
    EXPECT_TRUE(apptest::waitUntil(apptest::kAwaitBound, [&] {
        return std::stof(apptest::polledMaster({"get", port, kPassword, kVc3Pv}).out) >= 8.0f;
    }));

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = apptest::recordedEvents(q);
    EXPECT_NE(std::find(events.begin(), events.end(), "message 2 Active: VCh1(Al1)"), events.end());
    // Group 1 records channel 1 alone: its samples carry the value the master wrote, status Ok.
    const std::vector<std::string> samples = apptest::recordedLines(q, RECORDED_SAMPLES_SCRIPT);
    const auto fed = std::find_if(samples.begin(), samples.end(), [](const std::string& line) {
        const std::vector<std::string> w = words(line);
        return w.size() == 4 && w[0] == "sample" && w[2] == "120" && w[3] == "0";
    });
    EXPECT_NE(fed, samples.end()) << (samples.empty() ? "no history" : samples.back());

    // A restart continues the total from its PV.
    ASSERT_TRUE(q.restart()) << q.startOutput();
    const float before = std::stof(qmMaster({"get", port, kPassword, kVc3Pv}).out);
    EXPECT_GE(before, 8.0f);
    EXPECT_TRUE(apptest::waitUntil(apptest::kAwaitBound, [&] {
        return std::stof(apptest::polledMaster({"get", port, kPassword, kVc3Pv}).out) > before;
    }));
    EXPECT_EQ(q.stop(SIGTERM), 0);
}

}  // namespace
