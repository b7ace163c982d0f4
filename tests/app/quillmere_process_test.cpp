// The quillmere binary as a process: state directory, start line, start-up to "INIT COMPLETE",
// clean stop on SIGINT/SIGTERM, a restart on the same state, and refusal of a bad command line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace {

// A child running quillmere with its stdout and stderr on one pipe.
class QuillmereProcess {
public:
    explicit QuillmereProcess(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(QUILLMERE_BINARY));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(QUILLMERE_BINARY, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~QuillmereProcess() {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ != nullptr) fclose(out_);
    }

    // The next line of output ("" at the end).
    std::string readLine() {
        char line[512];
        if (out_ == nullptr || std::fgets(line, sizeof line, out_) == nullptr) return "";
        return line;
    }
    // Reads lines until one contains the text; answers everything read ("" when the output ended
    // first, so a missing line fails the caller's check instead of hanging).
    std::string readUntil(const std::string& text) {
        std::string all;
        for (;;) {
            const std::string line = readLine();
            if (line.empty()) return "";
            all += line;
            if (line.find(text) != std::string::npos) return all;
        }
    }
    void signal(int signo) { kill(pid_, signo); }
    // The exit code, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid_ > 0 && out_ != nullptr; }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    bool waited_ = false;
};

class QuillmereStop : public ::testing::TestWithParam<int> {};

TEST_P(QuillmereStop, CreatesStateDirectoryAndStopsCleanly) {
    testsupport::TempDir tmp;
    const auto state = tmp.path() / "new" / "state";
    QuillmereProcess q({"--state", state.string()});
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

// Runs quillmere on the state directory up to the end of its start-up, stops it, and answers its
// output.
std::string startAndStop(const std::filesystem::path& state) {
    QuillmereProcess q({"--state", state.string()});
    if (!q.started()) return "";
    std::string out = q.readUntil("INIT COMPLETE");
    q.signal(SIGTERM);
    out += q.readUntil("quillmere: stopping");
    return q.wait() == 0 ? out : "";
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

TEST(QuillmereCommandLine, BadArgumentsAreRefusedWithUsage) {
    const std::vector<std::vector<std::string>> cases = {{"--bogus"}, {"--state"}, {"--state="}};
    for (const auto& args : cases) {
        QuillmereProcess q(args);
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
    QuillmereProcess q({"--state=" + (file / "state").string()});
    ASSERT_TRUE(q.started());
    EXPECT_NE(q.readLine().find("cannot create state directory"), std::string::npos);
    EXPECT_EQ(q.wait(), 1);
}

}  // namespace
