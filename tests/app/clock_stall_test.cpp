// A host that stops the instrument now and then and is busy meanwhile: ten stops of 0.3 s (SIGSTOP,
// well within the watchdog's period), 1 s apart, beside busy loops, cost the instrument's clock no
// time against the host's, and its thermocouple no false module fault. A stop of 20 s is one late
// cycle: the clock is right at once after it, and the record holds no sample for its moments.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recorded_history.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::awaited;
using apptest::is;
using apptest::near;
using apptest::qmMaster;

const std::string kPassword = "secret42";

struct StallResult {
    long beforeMs = 0;
    long afterMs = 0;
    int hwErrors = -1;
    int statusReads = 0;
};

// Input 1 of slot 0 a type K thermocouple, 0 to 1000 C, as the worked example makes it.
void makeThermocouple(const std::string& port) {
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "2"}).code, 0) << "configuration";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x8E000102", "2", "int"}).code, 0) << "Type Thermocouple";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x8E000112", "1000.0", "float"}).code, 0) << "Range High";
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "0"}).code, 0) << "operation";
}

StallResult stopRepeatedly(apptest::RunningInstrument& q, int stops) {
    apptest::ChildProcess script("/usr/bin/python3", {CLOCK_STALL_SCRIPT, q.portText(), kPassword,
                                                      std::to_string(q.process().pid()), std::to_string(stops)});
    const std::string out = script.readAll();
    EXPECT_EQ(script.wait(), 0) << out;
    StallResult r;
    const std::size_t at = out.find("before_ms");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "before_ms %ld after_ms %ld hw_errors %d status_reads %d", &r.beforeMs,
                    &r.afterMs, &r.hwErrors, &r.statusReads) != 4) {
        ADD_FAILURE() << out;
    }
    return r;
}

const std::string kSlot0At500 = "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"tc K 500\"\nterminal = \"25\"\n";
const std::string kSlot0At600 = "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"tc K 600\"\nterminal = \"25\"\n";

// Group 1 records input 1 of slot 0 every 0.125 s.
void recordEveryEighth(const apptest::RunningInstrument& q) {
    apptest::ChildProcess record(
        "/usr/bin/python3", {INSTRUMENT_TOOL_SCRIPT, "--state", q.state().string(), "--password", kPassword, "record",
                             "1", "0.0", "--interval", "0.125 sec"});
    const std::string said = record.readAll();
    ASSERT_EQ(record.wait(), 0) << said;
}

struct Sample {
    double at = 0;  // seconds since 1970 on the instrument's clock
    double value = 0;
    int status = 0;
};

// Group 1's samples as the independent decoder reads them from the stopped instrument's history.
std::vector<Sample> recordedSamples(const apptest::RunningInstrument& q) {
    std::vector<Sample> samples;
    for (const std::string& line : apptest::recordedLines(q, RECORDED_SAMPLES_SCRIPT)) {
        std::istringstream in(line);
        std::string kind;
        double ticks = 0;   // of 125 ms
        std::string value;  // strtod reads the decoder's nan too
        Sample s;
        if (!(in >> kind >> ticks >> value >> s.status) || kind != "sample") continue;
        s.at = ticks / 8;
        s.value = std::strtod(value.c_str(), nullptr);
        samples.push_back(s);
    }
    return samples;
}

int hwErrorsRecorded(const std::vector<Sample>& samples) {
    int errors = 0;
    for (const Sample& s : samples) errors += s.status == 4 ? 1 : 0;
    return errors;
}

// The record is checked as well as the status register: a missed exchange used to be recorded as a
// pair of H/W Error samples that a master polling the register every 50 ms never saw.
TEST(ClockStall, TenStopsBesideBusyProcessesCostTheClockNoTimeAndTheThermocoupleNoFault) {
    apptest::RunningInstrument q(kSlot0At500);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    makeThermocouple(port);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(near(500.0, 1.0)(awaited({"float", port, "256"}, near(500.0, 1.0))));
    ASSERT_EQ(awaited({"regs", port, "2048", "1"}, is("0")), "0");
    recordEveryEighth(q);
    if (HasFatalFailure()) return;

    const StallResult r = stopRepeatedly(q, 10);
    // Each stop used to cost the clock most of its 0.3 s; the start-up used to lose up to a second.
    EXPECT_LE(std::labs(r.beforeMs), 500) << "ms the clock was off the host's after the start-up";
    EXPECT_LE(std::labs(r.afterMs), 500) << "ms the clock was off the host's after the stops";
    EXPECT_EQ(r.hwErrors, 0) << "of " << r.statusReads << " status reads";
    EXPECT_GT(r.statusReads, 100);
    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<Sample> samples = recordedSamples(q);
    EXPECT_GT(samples.size(), 40u);
    EXPECT_EQ(hwErrorsRecorded(samples), 0) << "H/W Error samples of " << samples.size() << " recorded";
}

double hostSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A 20 s stop, then the thermocouple's input changed 1.2 s after the resume, with group 1 recording
// it every 0.125 s: the clock is right at the first second that turns half a second after the
// resume, no sample is stamped inside the stop (it used to hold the stop's 160 grid points, measured
// after it), and the rise is stamped after the change, not before it.
TEST(ClockStall, ATwentySecondStopIsOneLateCycleAndTheRecordHoldsNoSampleForIt) {
    apptest::RunningInstrument q(kSlot0At500);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    makeThermocouple(port);
    if (HasFatalFailure()) return;
    recordEveryEighth(q);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(near(500.0, 1.0)(awaited({"float", port, "256"}, near(500.0, 1.0))));
    // Recording: long enough for a few samples before the stop even where a loaded host makes
    // cycles late and so skips grid points.
    std::this_thread::sleep_for(std::chrono::seconds(4));

    apptest::ChildProcess clock("/usr/bin/python3", {CLOCK_STALL_SCRIPT, port, kPassword, "offset-at"});
    ASSERT_NE(clock.readUntil("ready"), "") << clock.unmatched();
    const double stoppedAt = hostSeconds();
    ASSERT_EQ(::kill(q.process().pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ASSERT_EQ(::kill(q.process().pid(), SIGCONT), 0);
    const double resumedAt = hostSeconds();
    clock.writeInput(std::to_string(resumedAt + 0.5) + "\n");
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(resumedAt + 1.2))));
    q.writeBoard(kSlot0At600);
    q.process().signal(SIGUSR2);
    const double changedAt = hostSeconds();
    const std::string said = clock.readAll();
    ASSERT_EQ(clock.wait(), 0) << said;
    long offsetMs = 0;
    double turnedAt = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "offset_ms %ld turned_at %lf", &offsetMs, &turnedAt), 2) << said;
    EXPECT_LE(std::labs(offsetMs), 500) << "ms the clock was off the host's " << turnedAt - resumedAt
                                        << " s after the resume";
    // Reads 50 ms apart from half a second on: a second turns within the next; a loaded host may
    // answer them late. A clock still catching up would be seconds off here.
    EXPECT_LE(turnedAt - resumedAt, 2.0) << "the first second that turned after half a second";
    ASSERT_TRUE(near(600.0, 1.0)(awaited({"float", port, "256"}, near(600.0, 1.0))));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(q.stop(SIGTERM), 0);

    // Group 1's samples on the instrument's clock, which is within 0.5 s of the host's.
    const std::vector<Sample> samples = recordedSamples(q);
    int inStop = 0, beforeStop = 0, afterResume = 0, risenEarly = 0;
    for (const Sample& s : samples) {
        if (s.at < stoppedAt - 0.5) ++beforeStop;
        if (s.at > stoppedAt + 0.5 && s.at < resumedAt - 0.5) ++inStop;
        if (s.at > resumedAt + 0.5) ++afterResume;
        if (s.value > 550.0 && s.at < changedAt - 0.5) ++risenEarly;
    }
    EXPECT_GT(beforeStop, 8);
    EXPECT_GT(afterResume, 8);
    EXPECT_EQ(inStop, 0) << "samples stamped inside the stop";
    EXPECT_EQ(risenEarly, 0) << "samples that show the change before it was made";
    EXPECT_EQ(hwErrorsRecorded(samples), 0) << "H/W Error samples of " << samples.size() << " recorded";
}

}  // namespace
