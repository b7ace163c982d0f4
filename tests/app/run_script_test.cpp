// tools/run.sh as the user runs it, on a copy of the script in a scratch tree whose build folder
// already holds the instrument (so nothing is built here): signals reach the instrument, none is
// left running, a relative --state is taken from the caller's directory, and a second start goes
// straight to the binary, also when the state directory lies inside the tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;

class RunScript : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work());
        ASSERT_FALSE(apptest::runScriptTree(root()).empty());
    }
    fs::path root() const { return tmp.path() / "repo"; }
    fs::path work() const { return tmp.path() / "work"; }
    // run.sh started from work/ on the relative state directory "mine".
    std::unique_ptr<ChildProcess> run() const { return run(work(), {"--state", "mine"}); }
    std::unique_ptr<ChildProcess> run(const fs::path& cwd, const std::vector<std::string>& args,
                                      const std::function<void()>& inChild = {}) const {
        return std::make_unique<ChildProcess>((root() / "tools" / "run.sh").string(), args, cwd, inChild);
    }
    // The instrument's process id, from its lock file.
    pid_t instrumentPid() const { return std::stoi(apptest::readFile(work() / "mine" / "quillmere.lock")); }
    // True once the process has ended, waiting for it a bounded while: its output closes a moment
    // before it is gone.
    static bool gone(pid_t pid) { return apptest::ended(pid, 60000); }
    testsupport::TempDir tmp;
};

TEST_F(RunScript, StopSignalsReachTheInstrumentAndNoneIsLeft) {
    for (const int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        auto script = run();
        ASSERT_NE(script->readUntil("INIT COMPLETE"), "");
        EXPECT_TRUE(fs::is_directory(work() / "mine"));  // relative to the caller, not the tree
        EXPECT_FALSE(fs::exists(root() / "mine"));
        const pid_t instrument = instrumentPid();
        script->signal(signo);
        EXPECT_EQ(script->wait(), 0);
        EXPECT_NE(script->drained().find("quillmere: stopping (signal " + std::to_string(signo) + ")"),
                  std::string::npos)
            << script->drained();
        EXPECT_TRUE(gone(instrument));
    }
}

TEST_F(RunScript, PowerFailureIsPassedOnAndTheBoardRestarts) {
    auto script = run();
    ASSERT_NE(script->readUntil("INIT COMPLETE"), "");
    const pid_t first = instrumentPid();
    script->signal(SIGUSR1);
    const std::string out = script->readUntil("INIT COMPLETE");
    EXPECT_NE(out.find("board reset: power failure"), std::string::npos) << out;
    EXPECT_NE(out.find("quillmere: board restart"), std::string::npos) << out;
    EXPECT_NE(instrumentPid(), first);
    script->signal(SIGTERM);
    EXPECT_EQ(script->wait(), 0);
}

TEST_F(RunScript, KilledScriptTakesTheInstrumentWithIt) {
    auto script = run();
    ASSERT_NE(script->readUntil("INIT COMPLETE"), "");
    const pid_t instrument = instrumentPid();
    script->signal(SIGKILL);
    // The instrument holds the output open until it has stopped.
    EXPECT_NE(script->readUntil("quillmere: stopping (signal 15)"), "");
    script->wait();
    EXPECT_TRUE(gone(instrument));
}

TEST_F(RunScript, SecondStartSkipsThePackageCheck) {
    for (int start = 0; start < 2; ++start) {
        auto script = run();
        ASSERT_NE(script->readUntil("INIT COMPLETE"), "");
        script->signal(SIGTERM);
        EXPECT_EQ(script->wait(), 0);
    }
    EXPECT_EQ(apptest::readFile(root() / "deps.log"), "checked\n");
}

// The instrument writes to its state directory all the time; one inside the tree must not look
// like a changed source, or every start would run the build again.
TEST_F(RunScript, AStateDirectoryInsideTheTreeDoesNotTriggerARebuild) {
    // A ninja that only notes each time it is asked to build.
    fs::create_directories(tmp.path() / "bin");
    apptest::writeFile(tmp.path() / "bin" / "ninja",
                       "#!/bin/sh\necho built >> \"" + (tmp.path() / "ninja.log").string() + "\"\n");
    fs::permissions(tmp.path() / "bin" / "ninja", fs::perms::owner_all);
    const std::string path = (tmp.path() / "bin").string() + ":" + std::getenv("PATH");
    const auto withFakeNinja = [path] { setenv("PATH", path.c_str(), 1); };
    const std::vector<std::vector<std::string>> cases = {
        {"--state", "state"}, {"--state=" + (root() / "other").string()}, {}};  // the last one: state/
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "default" : args[0]);
        apptest::writeFile(root() / "CMakeLists.txt", "# a changed source\n");
        fs::remove(tmp.path() / "ninja.log");
        for (int start = 0; start < 2; ++start) {
            auto script = run(root(), args, withFakeNinja);
            ASSERT_NE(script->readUntil("INIT COMPLETE"), "");
            script->signal(SIGTERM);
            EXPECT_EQ(script->wait(), 0);
        }
        EXPECT_EQ(apptest::readFile(tmp.path() / "ninja.log"), "built\n");  // for the changed source only
    }
    EXPECT_TRUE(fs::is_directory(root() / "state"));
    EXPECT_TRUE(fs::is_directory(root() / "other"));
}

}  // namespace
