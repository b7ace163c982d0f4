// The ports of a new instrument as an ordinary user meets them: a user who may not open ports below
// 1024 gets a board.toml that moves them above it, so the instrument answers at once; the console
// names the port each interface listens on, or says once why one cannot open and where it is set.
// Each instrument runs in a network of its own, so no other instrument holds its ports.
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

// The console of an instrument started on state up to the end of its start-up and its listener's
// line, then stopped; "" when the test cannot give it a network of its own.
std::string run(const fs::path& state, bool unprivileged, const std::string& listenerLine) {
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state), {},
                   [unprivileged] { apptest::ownNetwork(unprivileged); });
    std::string out = q.readLine();
    if (out.find(apptest::kNoOwnNetwork) != std::string::npos) return "";
    out += q.readUntil("INIT COMPLETE");
    if (out.find(listenerLine) == std::string::npos) out += q.readUntil(listenerLine);
    q.signal(SIGTERM);
    const int status = q.wait();
    out += q.drained();
    EXPECT_EQ(status, 0) << out;
    return out;
}

TEST(NewInstrumentPorts, AnUnprivilegedUserGetsPortsAboveTheLowRangeAndTheFileIsKept) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    const std::string first = run(state, true, "Modbus/TCP listening on port 1502\n");
    if (first.empty()) GTEST_SKIP() << apptest::kNoOwnNetwork;
    EXPECT_NE(first.find("Modbus/TCP listening on port 1502\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("cannot listen"), std::string::npos) << first;
    const std::string board = apptest::readFile(state / "board.toml");
    EXPECT_NE(board.find("\nmodbus = 1502\n"), std::string::npos) << board;
    EXPECT_NE(board.find("502 to 1502"), std::string::npos) << board;  // the comment says why

    // Whoever starts it later, the file stays as it was written.
    const std::string again = run(state, false, "Modbus/TCP listening on port 1502\n");
    EXPECT_NE(again.find("Modbus/TCP listening on port 1502\n"), std::string::npos) << again;
    EXPECT_EQ(apptest::readFile(state / "board.toml"), board);
}

// An existing board.toml on the standard port, started by a user who may not open it: one line
// names the port, where it is set and why, however often the listener tries again.
TEST(NewInstrumentPorts, APortThatCannotOpenIsNamedOnceWithItsSetting) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    fs::create_directories(state);
    apptest::writeFile(state / "board.toml", "[identity]\nmac = \"02:10:20:30:40:50\"\n");
    const std::string line = "Modbus/TCP cannot listen on port 502 (board.toml [ports] modbus): Permission denied\n";
    const std::string out = run(state, true, line);
    if (out.empty()) GTEST_SKIP() << apptest::kNoOwnNetwork;
    const std::size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("Permission denied", at + line.size()), std::string::npos) << out;
    EXPECT_EQ(out.find("Modbus/TCP listening"), std::string::npos) << out;
}

// A new instrument's console names where each face listens: Modbus, FTP, the history server (on
// loopback alone), the telnet console once it is asked for at the console, and the RS-485 port's
// pseudo-terminal with the link to it in the state directory.
TEST(NewInstrumentPorts, TheConsoleNamesWhereEachFaceListens) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state), {}, [] { apptest::ownNetwork(true); });
    std::string out = q.readLine();
    if (out.find(apptest::kNoOwnNetwork) != std::string::npos) GTEST_SKIP() << apptest::kNoOwnNetwork;
    out += q.readUntil("INIT COMPLETE");
    q.writeInput("setTelnetConsole()\n");
    // The services' own tasks say it when they listen, in no fixed order.
    for (const char* line :
         {"Modbus/TCP listening on port 1502\n", "FTP server listening on port 2121\n",
          "UHH history server listening on 127.0.0.1 port 50010\n", "Telnet console listening on port 2323\n"}) {
        if (out.find(line) == std::string::npos) out += q.readUntil(line);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    const std::string serial = "serial port: ";
    const std::string linked = " (the RS-485 port, linked as " + (state / "tyCo0").string() + ")\n";
    const std::size_t at = out.find(serial);
    const std::size_t end = out.find(linked, at);
    ASSERT_NE(end, std::string::npos) << out;
    const std::string terminal = out.substr(at + serial.size(), end - at - serial.size());
    EXPECT_EQ(fs::read_symlink(state / "tyCo0").string(), terminal) << out;
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0) << q.drained();
}

}  // namespace
