#pragma once
// A program started as a child process with its stdout and stderr on one pipe, read line by line.
// Every read gives up after a bound (a hung child fails the test instead of hanging it). A
// sanitizer's report in the output (the instrument is built with one) or an uncaught exception
// fails the running test, with what the child printed of it, also when the test does not look at
// the output or the exit status.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace apptest {

class ChildProcess {
public:
    // Runs program with args in the working directory cwd (empty: the test's own); inChild runs in
    // the child just before the program (limits, signal dispositions).
    ChildProcess(const std::string& program, std::vector<std::string> args, const std::filesystem::path& cwd = {},
                 const std::function<void()>& inChild = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0 && fd_ >= 0; }
    pid_t pid() const { return pid_; }

    // The next line of output ("" at the end of the output or after the bound).
    std::string readLine();
    // Reads lines until one contains the text; answers everything read, or "" when the output
    // ended first (what it read is then kept in unmatched).
    std::string readUntil(const std::string& text);
    const std::string& unmatched() const { return unmatched_; }
    // Everything up to the end of the output.
    std::string readAll();
    void closeInput();
    // Closes the reading end of the output pipe, as a reader that goes away (`quillmere | tee log`
    // whose tee ended): the child's next write to it fails; nothing more is read.
    void closeOutput();
    void signal(int signo);
    // Writes text to the child's standard input (a pipe the child reads as its console).
    void writeInput(const std::string& text);
    // Reads the rest of the output (see drained), then answers the exit code; -1 when it ended by
    // a signal or did not end within the bound (it is then killed).
    int wait();
    // What wait read after the last readLine/readUntil.
    const std::string& drained() const { return drained_; }

private:
    // Collects a report line by line; a whole one fails the test.
    void noteReportLine(const std::string& line);
    void failOnReport();
    // What a killed child left in the pipe, read without waiting.
    void readWhatIsLeft();

    std::string program_;
    std::string report_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int input_ = -1;
    std::string buffered_;
    std::string drained_;
    std::string unmatched_;
    bool waited_ = false;
};

// For inChild: the program gets a network namespace of its own, so that its ports collide with no
// other instrument's (nothing outside reaches them), and with unprivileged it may not open ports
// below 1024, as an ordinary user, even when the test runs as root. When that cannot be arranged
// the child prints kNoOwnNetwork and ends with 125 instead of running the program.
void ownNetwork(bool unprivileged);
inline constexpr const char* kNoOwnNetwork = "test: cannot give the program a network of its own";

// Waits until the process (a child or any other) has ended, at most boundMs; false when it has not.
bool ended(pid_t pid, int boundMs);

// The quillmere binary under test on a state directory, with extra arguments.
std::vector<std::string> stateArgs(const std::filesystem::path& state);

// A loopback port nobody holds now, outside the kernel's range for outgoing connections, and held
// for this test program against every other until it ends (0 when none could be found).
int freeLoopbackPort();
// Whether something listens on the loopback port (a connection to it is accepted).
bool loopbackPortAccepts(int port);

// Writes text to path (replacing it).
void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);

}  // namespace apptest
