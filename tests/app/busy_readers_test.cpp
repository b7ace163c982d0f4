// Masters reading back to back beside two busy loops on the instrument's cores, for a minute: the
// engine keeps its cycles (each is seen as a new value of a totaliser), nothing restarts the
// instrument, and every request is answered, if later.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::qmMaster;

const std::string kEngineerPassword = "secret42";
constexpr const char* kVc3Type = "0xE6020101";
constexpr const char* kVc3Operation = "0xE6020102";
constexpr const char* kVc3Pv = "0xE6020103";
constexpr const char* kVc3Input1 = "0xE602010B";
constexpr int kSeconds = 60;
constexpr int kReaders = 2;
// The stall check's window: an engine with no cycle for that long restarts the board.
constexpr double kCheckWindowSeconds = 5.0;

// The starting values make an unread result fail the test: cycles at -1 and reads at 0 miss their
// lower bounds, and failed at -1 is not 0.
struct Watched {
    int cycles = -1;
    double seconds = 0;
    double longestGap = 0;
    long reads = 0;
    long failed = -1;
};

// Runs the reader script against the port for kSeconds with kReaders readers, then takes the
// figures from its last "cycles " line. It returns a Watched even after a failure, so the caller's
// checks still run.
Watched readBesideBusyLoops(const std::string& port) {
    apptest::ChildProcess script("/usr/bin/python3", {BUSY_READERS_SCRIPT, port, kEngineerPassword,
                                                      std::to_string(kSeconds), std::to_string(kReaders)});
    // Read before wait, which would otherwise take the output into drained and leave nothing here
    // to parse.
    const std::string out = script.readAll();
    EXPECT_EQ(script.wait(), 0) << out;
    Watched w;
    // The last match is used, so earlier output containing the word does no harm. All five fields
    // must convert: a line cut off after longest_gap gives 3 and is reported with the full output.
    const std::size_t at = out.rfind("cycles ");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "cycles %d seconds %lf longest_gap %lf reads %ld failed %ld", &w.cycles,
                    &w.seconds, &w.longestGap, &w.reads, &w.failed) != 5) {
        ADD_FAILURE() << out;
    }
    return w;
}

TEST(BusyReaders, TheEngineKeepsItsCyclesBesideReadersAtFullSpeedAndNothingRestartsTheInstrument) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kEngineerPassword}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kEngineerPassword, "on"}).code, 0);
    // Type and operation are set in configuration mode; the input follows once that mode is off.
    ASSERT_EQ(qmMaster({"set", port, kEngineerPassword, kVc3Type, "2", "int"}).code, 0) << "Totaliser";
    ASSERT_EQ(qmMaster({"set", port, kEngineerPassword, kVc3Operation, "65", "int"}).code, 0) << "On";
    ASSERT_EQ(qmMaster({"config", port, kEngineerPassword, "off"}).code, 0);
    // The input must not be zero: a totaliser adds its input over time, so 8.0 moves the total
    // with each cycle, while 0 would leave it still and hide the cycles from the readers.
    ASSERT_EQ(qmMaster({"set", port, kEngineerPassword, kVc3Input1, "8.0", "float"}).code, 0);
    // The total must have begun to rise before the measurement, or the wait for its first value
    // could count as a gap. strtof gives 0 for text that is no number, so a failed poll only means
    // another try.
    ASSERT_TRUE(apptest::waitUntil(apptest::kAwaitBound, [&] {
        return std::strtof(apptest::polledMaster({"get", port, kEngineerPassword, kVc3Pv}).out.c_str(), nullptr) > 0.0f;
    }));

    const Watched w = readBesideBusyLoops(port);
    // Printed on success too, so the log keeps the measured rate. The division is in floating
    // point, so 0 seconds from an unparsed result does not trap.
    std::cout << "engine cycles beside " << kReaders << " readers and two busy loops: " << w.cycles << " in "
              << w.seconds << " s (" << w.cycles / w.seconds << " a second), longest gap " << w.longestGap << " s; "
              << w.reads << " requests answered" << std::endl;
    EXPECT_GT(w.cycles, 0);
    EXPECT_LT(w.longestGap, kCheckWindowSeconds) << "s without an engine cycle";
    EXPECT_GT(w.reads, 0);
    EXPECT_EQ(w.failed, 0) << "requests without an answer";
    // An exit code of 0 needs the process to be still there to handle SIGTERM.
    EXPECT_EQ(q.stop(SIGTERM), 0) << "the instrument ended before it was stopped";
    // Checked after the stop because drained is filled only when the process is waited for.
    EXPECT_EQ(q.process().drained().find("fbexec"), std::string::npos) << q.process().drained();
}

}  // namespace
