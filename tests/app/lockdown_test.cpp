// A new instrument is locked down until its Engineer has a password. `tools/instrument.py
// leave-lockdown`, the procedure the README gives, logs in as Engineer with the empty password over Modbus/TCP and
// gives the Engineer a password through the security table, as the PC tool does; the password
// stays across a restart.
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

// Runs the command against the instrument on port; answers its exit code, its output in *out.
int engineerPassword(int port, const std::string& password, std::string* out) {
    ChildProcess script("/usr/bin/python3",
                        {INSTRUMENT_TOOL_SCRIPT, "--port", std::to_string(port), "leave-lockdown", password});
    *out = script.readAll();
    return script.wait();
}

TEST(NewInstrumentLockdown, TheEngineerGetsAPasswordThroughTheSecurityTable) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    const int port = apptest::freeLoopbackPort();
    ASSERT_NE(port, 0);
    fs::create_directories(state);
    apptest::writeFile(state / "board.toml",
                       "[identity]\nmac = \"02:10:20:30:40:50\"\n[ports]\nmodbus = " + std::to_string(port) + "\n");
    const std::string listening = "Modbus/TCP listening on port " + std::to_string(port) + "\n";
    std::string out;
    {
        ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
        ASSERT_NE(q.readUntil(listening), "");
        EXPECT_EQ(engineerPassword(port, "secret42", &out), 0) << out;
        EXPECT_NE(out.find("has left lockdown"), std::string::npos) << out;
        q.signal(SIGTERM);
        EXPECT_EQ(q.wait(), 0) << q.drained();
    }
    // After a restart the Engineer still has it: the empty password no longer opens the instrument.
    ChildProcess q(QUILLMERE_BINARY, apptest::stateArgs(state));
    ASSERT_NE(q.readUntil(listening), "");
    EXPECT_EQ(engineerPassword(port, "other", &out), 1) << out;
    EXPECT_NE(out.find("has a password already"), std::string::npos) << out;
    q.signal(SIGTERM);
    EXPECT_EQ(q.wait(), 0) << q.drained();
}

}  // namespace
