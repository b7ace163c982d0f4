// Stopping the quillmere binary at any moment: during a new instrument's first start, during its
// cold start, and while halted after a power failure under watchdog policy "log". Each stop ends
// the process promptly with exit code 0 (a leak in the sanitizer build fails it), prints no flood
// of errors, and leaves a state directory that the next start loads without a cold start.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;

// Lines that must never show in a clean stop.
void expectNoErrors(const std::string& out) {
    for (const char* bad : {"FAILED", "EXCEEDED", "ERROR", "error", "did not end", "failed"}) {
        EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in\n" << out;
    }
}

// The next start finds the configuration the first one saved.
void expectLoadsItsDatabase(const fs::path& state) {
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    const std::string out = q.readUntil("INIT COMPLETE");
    EXPECT_NE(out, "");
    EXPECT_EQ(out.find("Performing coldstart"), std::string::npos) << out;
    EXPECT_NE(out.find("Loading eeprom database"), std::string::npos) << out;
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0) << q.drained();
    expectNoErrors(out + q.drained());
}

// The stop is sent the moment the first start prints the line: a point in the board's start-up,
// in the application's, or in the cold start.
struct StopPoint {
    const char* name;
    const char* line;
    int signo;
};

class FirstStartStop : public ::testing::TestWithParam<StopPoint> {};

TEST_P(FirstStartStop, StopsCleanlyAndTheNextStartLoads) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    std::string out = q.readUntil(GetParam().line);
    ASSERT_NE(out, "");
    q.signal(GetParam().signo);
    EXPECT_EQ(q.wait(), 0) << out << q.drained();
    out += q.drained();
    EXPECT_NE(out.find("quillmere: stopping (signal " + std::to_string(GetParam().signo) + ")"), std::string::npos);
    expectNoErrors(out);
    expectLoadsItsDatabase(state);
}

INSTANTIATE_TEST_SUITE_P(Points, FirstStartStop,
                         ::testing::Values(StopPoint{"StartLine", "quillmere: started", SIGINT},
                                           StopPoint{"BoardSelfTest", "POST 137 LED", SIGINT},
                                           StopPoint{"BoardStartDone", "POST 163 BATTERY", SIGTERM},
                                           StopPoint{"ApplicationStart", "Start NV ram", SIGINT},
                                           StopPoint{"ColdStart", "Performing coldstart", SIGINT},
                                           StopPoint{"ConfigWrite", "Write config to file", SIGTERM},
                                           StopPoint{"Complete", "INIT COMPLETE", SIGINT},
                                           StopPoint{"TerminalClosed", "INIT COMPLETE", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// Creates an instrument whose board.toml has the watchdog policy given.
fs::path instrumentWithPolicy(const testsupport::TempDir& tmp, const char* policy) {
    const fs::path state = tmp.path() / "state";
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    EXPECT_NE(q.readUntil("INIT COMPLETE"), "");
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0);
    std::string text = apptest::readFile(state / "board.toml");
    const std::string from = "policy = \"reset\"";
    text.replace(text.find(from), from.size(), std::string("policy = \"") + policy + "\"");
    apptest::writeFile(state / "board.toml", text);
    return state;
}

TEST(PowerFailure, UnderPolicyLogTheHaltedInstrumentStillStopsCleanly) {
    testsupport::TempDir tmp;
    const fs::path state = instrumentWithPolicy(tmp, "log");
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_NE(q.readUntil("INIT COMPLETE"), "");
    q.signal(SIGUSR1);
    std::string out = q.readUntil("power failure: processor halted");
    ASSERT_NE(out, "");
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0) << out << q.drained();
    out += q.drained();
    expectNoErrors(out);
    expectLoadsItsDatabase(state);
}

TEST(PowerFailure, UnderPolicyResetTheBoardRestartsSayingSo) {
    testsupport::TempDir tmp;
    const fs::path state = instrumentWithPolicy(tmp, "reset");
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_NE(q.readUntil("INIT COMPLETE"), "");
    q.signal(SIGUSR1);
    EXPECT_EQ(q.wait(), 75);
    EXPECT_NE(q.drained().find("board reset: power failure"), std::string::npos) << q.drained();
    EXPECT_EQ(q.drained().find("watchdog"), std::string::npos) << q.drained();
}

TEST(Console, HelpPrintsTheUsageAndSucceeds) {
    for (const char* arg : {"--help", "-h"}) {
        ChildProcess q(QUILLMERE_BINARY, {arg});
        const std::string out = q.readAll();
        EXPECT_EQ(q.wait(), 0) << arg;
        EXPECT_EQ(out.rfind("usage: quillmere", 0), 0u) << out;
    }
}

TEST(Console, StartPrintsNoHostAddress) {
    testsupport::TempDir tmp;
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(tmp.path() / "state"));
    const std::string out = q.readUntil("INIT COMPLETE");
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0);
    // The non-volatile window starts 256 bytes into the SRAM, wherever the host mapped the file.
    EXPECT_NE(out.find("Start NV ram start 100 size 4194048\n"), std::string::npos) << out;
}

// With its fieldbuses at work in a network namespace on the standard ports (fieldbus_stop.py), the
// stop ends every task when asked, within 2.5 s however busy the host: none waits out the kernel's 5 s
// bound.
TEST(FieldbusStop, SigtermWithTheFieldbusesAtWorkEndsEveryTask) {
    testsupport::TempDir work;
    ChildProcess peers("/usr/bin/python3",
                       {FIELDBUS_STOP_SCRIPT, QUILLMERE_BINARY, QM_MASTER_SCRIPT, work.path().string()});
    const std::string out = peers.readAll();
    const int code = peers.wait();
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
}

}  // namespace
