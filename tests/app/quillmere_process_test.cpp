// The quillmere binary as a process: state directory, start line, start-up to "INIT COMPLETE"
// (without the directory client's libraries), clean stop on SIGINT/SIGTERM, a restart on the same
// state, a console that reaches a pipe line by line and whose reader may go away, and refusal of a
// bad command line, and board signals that come before the board can take them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

using apptest::ChildProcess;
using apptest::startAndStop;

class QuillmereStop : public ::testing::TestWithParam<int> {};

TEST_P(QuillmereStop, CreatesStateDirectoryAndStopsCleanly) {
    testsupport::TempDir tmp;
    const auto state = tmp.path() / "new" / "state";
    ChildProcess q(QUILLMERE_BINARY, {"--state", state.string()});
    ASSERT_TRUE(q.started());
    const std::string first = q.readLine();
    EXPECT_EQ(first, "quillmere: started on state directory " + state.string() + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(state));
    EXPECT_NE(q.readUntil("INIT COMPLETE"), "");
    q.signal(GetParam());
    EXPECT_NE(q.readUntil("quillmere: stopping (signal " + std::to_string(GetParam()) + ")"), "");
    EXPECT_EQ(q.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuillmereStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// A refit request (SIGUSR2) or a power failure (SIGUSR1) that comes while the board is still being
// built, before it has handlers for them, finds no rack and no supply yet: it is dropped, not the
// signal's default end of the process.
TEST(QuillmereStart, BoardSignalsDuringTheStartAreDropped) {
    for (const int signo : {SIGUSR2, SIGUSR1}) {
        testsupport::TempDir tmp;
        ChildProcess q(QUILLMERE_BINARY, {"--state", (tmp.path() / "state").string()});
        ASSERT_TRUE(q.started());
        ASSERT_NE(q.readLine().find("started on state directory"), std::string::npos);
        q.signal(signo);
        EXPECT_NE(q.readUntil("INIT COMPLETE"), "") << "signal " << signo << ": " << q.unmatched();
        q.signal(SIGTERM);
        EXPECT_EQ(q.wait(), 0) << "signal " << signo;
    }
}

// The directory client, and the TLS stack and libraries it brings, are loaded at the first
// directory login, not with the program: an instrument whose users log in locally never maps them.
TEST(QuillmereStart, TheDirectoryClientIsNotLoadedByTheStartUp) {
    testsupport::TempDir tmp;
    ChildProcess q(QUILLMERE_BINARY, {"--state", (tmp.path() / "state").string()});
    ASSERT_TRUE(q.started());
    ASSERT_NE(q.readUntil("INIT COMPLETE"), "");
    const std::string maps = apptest::readFile("/proc/" + std::to_string(q.pid()) + "/maps");
    EXPECT_NE(maps.find("/libssl.so"), std::string::npos) << maps;  // the libraries it links are listed
    for (const char* library : {"/libldap", "/libgnutls", "/libsasl2"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    }
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0);
}

TEST(QuillmereRestart, AFreshInstrumentColdStartsOnceAndThenLoadsItsDatabase) {
    testsupport::TempDir tmp;
    const auto state = tmp.path() / "state";
    const std::string first = startAndStop(state);
    ASSERT_NE(first, "");
    EXPECT_NE(first.find("POST COMPLETE"), std::string::npos);
    EXPECT_NE(first.find("Performing coldstart (Virgin instrument)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(state / "system" / "eeprom.bin.zip"));

    const std::string second = startAndStop(state);
    ASSERT_NE(second, "");
    EXPECT_EQ(second.find("Performing coldstart"), std::string::npos) << second;
    EXPECT_NE(second.find("Loading eeprom database"), std::string::npos) << second;
}

// A new instrument, and the same one started again, pass the parameter storage check: no warning
// and no claim that the start was prevented.
TEST(QuillmereRestart, AHealthyInstrumentPassesTheParameterStorageCheck) {
    testsupport::TempDir tmp;
    const auto state = tmp.path() / "state";
    for (const char* start : {"new", "again"}) {
        SCOPED_TRACE(start);
        const std::string out = startAndStop(state);
        ASSERT_NE(out, "");
        for (const char* line : {"INVALID NVOL PARAMETER STORAGE", "INSTRUMENT PREVENTED FROM STARTING",
                                 "is a runtime EEPROM parameter"}) {
            EXPECT_EQ(out.find(line), std::string::npos) << out.substr(0, 3000);
        }
    }
}

// Sets the board's clock battery in board.toml (the default file names the key once).
void setClockBatteryRemoved(const std::filesystem::path& state, bool removed) {
    std::string text = apptest::readFile(state / "board.toml");
    const std::string key = "rtc_battery_removed = ";
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = text.find_first_of(" \n", at + key.size());
    text.replace(at + key.size(), end - at - key.size(), removed ? "true" : "false");
    apptest::writeFile(state / "board.toml", text);
}

// A clock chip that lost its time while unpowered is defaulted and reported; the instrument starts
// all the same, and starts again once the battery is back.
TEST(QuillmereRestart, AClockThatLostItsTimeIsDefaultedAndTheInstrumentStarts) {
    testsupport::TempDir tmp;
    const auto state = tmp.path() / "state";
    ASSERT_NE(startAndStop(state), "");

    setClockBatteryRemoved(state, true);
    const std::string removed = startAndStop(state);
    ASSERT_NE(removed, "");
    EXPECT_NE(removed.find("\nDefault Time: 0:0:0 1/1/2000\n"), std::string::npos) << removed;
    EXPECT_NE(removed.find("\nINIT COMPLETE\n"), std::string::npos) << removed;

    setClockBatteryRemoved(state, false);
    const std::string back = startAndStop(state);
    ASSERT_NE(back, "");
    EXPECT_NE(back.find("\nCurrent Time: "), std::string::npos) << back;
    EXPECT_NE(back.find("/1/2000\n"), std::string::npos) << back;
    EXPECT_NE(back.find("\nINIT COMPLETE\n"), std::string::npos) << back;
}

// The control of the check above: on a state directory that cannot be made (a plain file is in its
// way) the binary must fail, and startAndStop must report that as a failure, not as a start.
TEST(QuillmereRestart, ControlABrokenStateDirectoryFailsTheStartCheck) {
    testsupport::TempDir tmp;
    const auto blocker = tmp.path() / "plainfile";
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(startAndStop(blocker / "state"), "");
    EXPECT_FALSE(std::filesystem::exists(blocker / "state"));
}

// A pipe (a log collector, a service manager) gets each console line when it is printed, not when
// a buffer fills or the process ends; a killed instrument has lost nothing it said. The listener's
// line comes from a task of its own, after the start-up's last explicit flush.
TEST(QuillmereConsole, LinesReachAPipeAsTheyArePrintedAndSurviveAKill) {
    testsupport::TempDir tmp;
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(tmp.path() / "state"), {}, [] { apptest::ownNetwork(false); });
    ASSERT_TRUE(q.started());
    const std::string first = q.readLine();
    if (first.find(apptest::kNoOwnNetwork) != std::string::npos) GTEST_SKIP() << first;
    EXPECT_NE(q.readUntil("Modbus/TCP listening on port"), "");
    q.signal(SIGKILL);
    EXPECT_EQ(q.wait(), -1);
}

// A console whose reader has gone (`quillmere | tee log`, the tee ended) is no reason to stop, as a
// network peer that has gone is not: what it prints is lost, the instrument goes on. Typed at the
// console, setTelnetConsole() opens the telnet port and prints, on the closed pipe, that it listens
// and the command's value.
TEST(QuillmereConsole, AReaderThatGoesAwayDoesNotStopTheInstrument) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string board = apptest::readFile(q.state() / "board.toml");
    const std::size_t at = board.find("\ntelnet = ");
    ASSERT_NE(at, std::string::npos) << board;
    const int telnet = std::stoi(board.substr(at + 10));
    q.process().closeOutput();
    q.process().writeInput("setTelnetConsole()\n");
    const pid_t pid = q.process().pid();
    ASSERT_TRUE(apptest::waitUntil(std::chrono::seconds(60),
                                   [&] { return apptest::loopbackPortAccepts(telnet) || apptest::ended(pid, 0); }));
    const apptest::MasterReply identity = apptest::qmMaster({"regs", q.portText(), "121", "2"});
    EXPECT_EQ(identity.code, 0) << identity.out;
    EXPECT_EQ(identity.out, "3125 1");
    EXPECT_FALSE(apptest::ended(pid, 0)) << "the instrument ended";
    EXPECT_EQ(q.stop(SIGTERM), 0);
}

// Started with its console's output closed (`quillmere >&- 2>&-`, as a service manager or a
// careless script may), the instrument must not take the files it opens next for its console: the
// state directory's lock (or worse, a memory file or a peer's socket) would receive every line it
// prints. What it prints goes nowhere; the lock holds only its process id.
TEST(QuillmereConsole, ClosedStandardStreamsTakeNoFileOfTheInstrument) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(q.stop(SIGTERM), 0);
    ChildProcess closed("/bin/sh", {"-c", "exec \"$0\" --state \"$1\" >&- 2>&-", QUILLMERE_BINARY, q.state().string()});
    ASSERT_TRUE(closed.started());
    const pid_t pid = closed.pid();
    ASSERT_TRUE(apptest::waitUntil(std::chrono::seconds(60),
                                   [&] { return apptest::loopbackPortAccepts(q.port()) || apptest::ended(pid, 0); }));
    const apptest::MasterReply identity = apptest::qmMaster({"regs", q.portText(), "121", "2"});
    EXPECT_EQ(identity.out, "3125 1");
    EXPECT_EQ(apptest::readFile(q.state() / "quillmere.lock"), std::to_string(pid) + "\n");
    closed.signal(SIGTERM);
    EXPECT_EQ(closed.wait(), 0);
    EXPECT_EQ(apptest::readFile(q.state() / "quillmere.lock"), std::to_string(pid) + "\n");
}

TEST(QuillmereCommandLine, BadArgumentsAreRefusedWithUsage) {
    const std::vector<std::vector<std::string>> cases = {{"--bogus"}, {"--state"}, {"--state="}};
    for (const auto& args : cases) {
        ChildProcess q(QUILLMERE_BINARY, args);
        ASSERT_TRUE(q.started());
        std::string out = q.readLine();
        EXPECT_EQ(out.rfind("quillmere: ", 0), 0u) << out;
        EXPECT_NE(q.readLine().find("usage: quillmere"), std::string::npos);
        EXPECT_EQ(q.wait(), 2) << args[0];
    }
}

TEST(QuillmereCommandLine, UnusableStateDirectoryIsAnError) {
    testsupport::TempDir tmp;
    const auto file = tmp.path() / "plainfile";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ChildProcess q(QUILLMERE_BINARY, {"--state=" + (file / "state").string()});
    ASSERT_TRUE(q.started());
    EXPECT_NE(q.readLine().find("cannot create state directory"), std::string::npos);
    EXPECT_EQ(q.wait(), 1);
}

}  // namespace
