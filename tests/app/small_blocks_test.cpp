// The small blocks end to end: a Modbus master sets the inputs of the humidity, BCD input and
// user linearisation blocks of the real instrument and reads what they give; a custom message
// carries a live value into the group's history; an AI point reads through a user table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "recorded_history.h"

namespace {

using apptest::awaited;
using apptest::is;
using apptest::near;
using apptest::qmMaster;

const std::string kPassword = "secret42";

// Sets each parameter (address, value, type) with the test kit's master.
void setAll(const std::string& port, const std::vector<std::vector<std::string>>& writes) {
    for (const auto& w : writes) {
        const auto r = qmMaster({"set", port, kPassword, w[0], w[1], w[2]});
        ASSERT_EQ(r.code, 0) << w[0] << " " << r.out;
    }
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

// An Every Day event from 09:00 to 11:00 follows the clock as the master sets it into and out of
// its window, while an On Delay timer counts on at its own pace across the jumps.
TEST(SmallBlocks, RealTimeEventFollowsTheClockAndTimersDoNot) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    const auto claimed = qmMaster({"claim", port, kPassword});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "2"}).code, 0) << "configuration";
    const std::vector<std::vector<std::string>> setup = {
        {"0xF9000000", "1", "int"},         // Type: Time And Day
        {"0xF9000003", "9", "int"},         // On Day: Every Day
        {"0xF9000004", "32400000", "i32"},  // On Time 09:00
        {"0xF9000005", "1", "int"},         // Off Type: Time
        {"0xF9000009", "9", "int"},         // Off Day: Every Day
        {"0xF900000A", "39600000", "i32"},  // Off Time 11:00
        {"0x00000004", "2", "int"},         // Timer 1: On Delay
        {"0x00000002", "3600000", "i32"},   // of an hour (times are written in ms)
    };
    ASSERT_NO_FATAL_FAILURE(setAll(port, setup));
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "0"}).code, 0) << "operation";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x00000005", "1", "int"}).code, 0) << "Trigger In";

    // The clock is set in configuration, as the PC tool does.
    // Each step may be answered late on a loaded machine (a changing write waits for the store's
    // commit); repeating it is harmless. A login made just before the engine applies a clock set
    // back is logged out by it ("clock has gone backwards", status 5): a read then logs in again.
    const auto step = [&](const std::vector<std::string>& args) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto r = qmMaster(args);
            if (r.code == 0) return std::optional<std::string>(r.out);
        }
        return std::optional<std::string>();
    };
    const auto elapsed = [&] {
        const auto read = step({"get", port, kPassword, "0x00000000", "i32"});
        return read ? std::atoll(read->c_str()) : -1LL;
    };
    const auto setClock = [&](const std::string& ms) {
        return step({"write", port, kPassword, "199", "2"}) &&
               step({"set", port, kPassword, "0xE8000101", ms, "i32"}) && step({"write", port, kPassword, "199", "0"});
    };
    const long long before = elapsed();
    ASSERT_TRUE(setClock("36000000")) << "Time 10:00";
    EXPECT_EQ(awaited({"get", port, kPassword, "0xF900000B"}, is("1")), "1") << "inside the window";
    ASSERT_TRUE(setClock("43200000")) << "Time 12:00";
    EXPECT_EQ(awaited({"get", port, kPassword, "0xF900000B"}, is("0")), "0") << "after the window";
    ASSERT_TRUE(setClock("3600000")) << "Time 01:00";
    const long long after = elapsed();
    EXPECT_GT(after, before);
    EXPECT_LT(after - before, 3600000) << "the clock's jumps of hours move no timer";
    EXPECT_EQ(step({"get", port, kPassword, "0x00000001"}).value_or("no answer"), "0") << "the hour is far from over";
}

// Virtual channel 1 fed over Modbus at 42.5 (Resolution 1) and custom message 1 "Tank [512] full"
// for group 1: triggered, the message in group 1's history carries the value as shown. A Message
// Group beyond the 30 groups is refused with the protocol's exception and changes nothing.
TEST(SmallBlocks, CustomMessageCarriesALiveValueIntoTheHistory) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    const auto claimed = qmMaster({"claim", port, kPassword});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    const std::vector<std::vector<std::string>> setup = {
        {"0xE6000102", "9", "int"},     // channel 1: Modbus Input
        {"0xE6000105", "1", "int"},     // Resolution 1
        {"0xE700020C", "8449", "int"},  // group 1, point 1: virtual channel 1
        {"0x22000002", "1", "int"},     // Message Group 1
    };
    ASSERT_NO_FATAL_FAILURE(setAll(port, setup));
    ASSERT_EQ(qmMaster({"settext", port, kPassword, "0x22000000", "Tank [512] full"}).code, 0);
    const auto refused = qmMaster({"set", port, kPassword, "0x22000002", "31", "int"});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.out.find("Exception"), std::string::npos) << refused.out;
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0x22000002"}).out, "1");
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    // A write that comes before the channel's first cycle in operation is undone by the channel's
    // initialisation there (a loaded host may run that cycle late): write until it shows.
    std::string shown;
    apptest::waitUntil(apptest::kAwaitBound, [&] {
        if (qmMaster({"ieee", port, kPassword, "1280", "42.5"}).code != 0) return false;
        shown = apptest::polledMaster({"float", port, "512"}).out;
        return shown == "42.5";
    });
    EXPECT_EQ(shown, "42.5");
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x22000001", "1", "int"}).code, 0) << "Trigger";
    // Stopped at once: the message still waiting for the recording block's next cycle is recorded.
    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = apptest::recordedEvents(q);
    bool found = false;
    for (const std::string& line : events) {
        const std::string tail = " Tank 42.5 full";
        found = found || (line.rfind("message ", 0) == 0 && line.size() > tail.size() &&
                          line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    }
    EXPECT_TRUE(found) << apptest::joined(events);
}

// AI point 1.1 at 42.5 (4.25 mV scaled 0..10 to 0..100) and point 1.2 at 4.25 mV, both recorded by
// group 1 and archived as CSV; custom message 1 "Tank [256] full" names point 1.1. The message
// carries the value with the point's Resolution, 1 and then 2; so does every CSV cell of the point,
// and point 1.2's 4.25 mV at Resolution 1 is rounded to 4.3 there.
TEST(SmallBlocks, TextsAndCsvCellsOfAnInputValueCarryThePointsResolution) {
    const std::string ai2 = "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 4.25\"\npoint_1 = \"mV 4.25\"\n";
    apptest::RunningInstrument q(ai2);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    const auto configure = [&](const std::vector<std::vector<std::string>>& writes) {
        ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
        ASSERT_NO_FATAL_FAILURE(setAll(port, writes));
        ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    };
    configure({
        {"0x8E000117", "100.0", "float"},  // point 1.1: Scale High
        {"0x8E00011D", "0.0", "float"},    // Filter off: the value settles on the signal
        {"0x8E01011D", "0.0", "float"},    // point 1.2 likewise
        {"0xE7000205", "0", "i32"},        // group 1: Interval 0.125 s
        {"0xE700020C", "257", "int"},      // point 1: point 1.1
        {"0xE700020D", "258", "int"},      // point 2: point 1.2
        {"0x22000002", "1", "int"},        // custom message 1 to group 1
        {"0xEA000209", "2", "int"},        // archives as history and CSV
        {"0x22000000", "Tank [256] full", "text"},
    });
    EXPECT_EQ(awaited({"float", port, "256"}, is("42.5")), "42.5");
    EXPECT_EQ(awaited({"float", port, "257"}, is("4.25")), "4.25");
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x22000001", "1", "int"}).code, 0) << "Trigger";
    configure({{"0x8E00010B", "2", "int"}});  // point 1.1: Resolution 2
    EXPECT_EQ(awaited({"float", port, "256"}, is("42.5")), "42.5");
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x22000001", "1", "int"}).code, 0) << "Trigger";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xEA000400", "0", "int"}).code, 0) << "to USB";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xEA000403", "5", "int"}).code, 0) << "archive all";
    EXPECT_EQ(awaited({"get", port, kPassword, "0xEA000404"}, is("4")), "4") << "complete";
    EXPECT_EQ(q.stop(SIGTERM), 0);

    const std::vector<std::string> events = apptest::recordedEvents(q);
    for (const std::string text : {" Tank 42.5 full", " Tank 42.50 full"}) {
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [&](const std::string& e) {
                                    return e.rfind("message ", 0) == 0 && e.size() > text.size() &&
                                           e.compare(e.size() - text.size(), std::string::npos, text) == 0;
                                }),
                  1)
            << text << "\n"
            << apptest::joined(events);
    }
    // Every number in the two points' columns of every data row of the CSV files.
    std::map<std::string, int> first, second;
    for (const auto& e : std::filesystem::recursive_directory_iterator(q.state() / "usb0")) {
        if (e.path().extension() != ".csv") continue;
        std::istringstream lines(apptest::readFile(e.path()));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> cells(1);
            for (char c : line) {
                if (c == ',') {
                    cells.emplace_back();
                } else {
                    cells.back().push_back(c);
                }
            }
            const bool row = cells.size() == 4 && cells[0].size() > 1 && std::isdigit(cells[0][1]) != 0;
            if (!row) continue;
            if (cells[2].front() != '"') ++first[cells[2]];
            if (cells[3].front() != '"') ++second[cells[3]];
        }
    }
    EXPECT_EQ(first.size(), 2u) << "42.5 and 42.50 alone";
    EXPECT_GT(first["42.5"], 0);
    EXPECT_GT(first["42.50"], 0);
    EXPECT_EQ(second.size(), 1u) << "4.3 alone";
    EXPECT_GT(second["4.3"], 0);
}

// AI point 1.1 (mV 0..10) with Lin Type "User 1" over a range 0..100: User Lin 1 set to
// (0, 0), (5, 80), (10, 100) maps the input through the table, point by point in a straight line.
TEST(SmallBlocks, AnAiPointReadsThroughUserTable1) {
    const std::string ai2 = "[slot_0]\nident = 64\nversion = 203\n";
    apptest::RunningInstrument q(ai2 + "point_0 = \"mV 2.5\"\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    const auto claimed = qmMaster({"claim", port, kPassword});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    const std::vector<std::vector<std::string>> setup = {
        {"0x21000000", "3", "int"},        // User Lin 1: three points
        {"0x21000003", "5.0", "float"},    // X2
        {"0x21000004", "80.0", "float"},   // Y2
        {"0x21000005", "10.0", "float"},   // X3
        {"0x21000006", "100.0", "float"},  // Y3
        {"0x8E00010D", "0.0", "float"},    // point 1.1: Input Low
        {"0x8E00010E", "10.0", "float"},   // Input High
        {"0x8E000110", "17", "int"},       // Lin Type User 1
        {"0x8E000111", "0.0", "float"},    // Range Low
        {"0x8E000112", "100.0", "float"},  // Range High
        {"0x8E000116", "0.0", "float"},    // Scale Low
        {"0x8E000117", "100.0", "float"},  // Scale High
    };
    ASSERT_NO_FATAL_FAILURE(setAll(port, setup));
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);

    // The table's interpolation: 2.5 mV lies halfway to (5, 80), 7.5 mV halfway from it to (10, 100).
    const std::string low = awaited({"float", port, "256"}, near(40.0, 0.01));
    EXPECT_TRUE(near(40.0, 0.01)(low)) << low;
    EXPECT_EQ(qmMaster({"regs", port, "2048", "1"}).out, "0");
    q.writeBoard(ai2 + "point_0 = \"mV 7.5\"\n");
    q.process().signal(SIGUSR2);
    const std::string high = awaited({"float", port, "256"}, near(90.0, 0.01));
    EXPECT_TRUE(near(90.0, 0.01)(high)) << high;
}

}  // namespace
