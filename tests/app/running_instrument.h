#pragma once
// The real instrument on a new state directory with its Modbus/TCP slave on a free loopback port,
// and the test kit's Modbus master (tests/support/qm_master.py) to talk to it. Every other service
// the test does not place itself gets a free port too: instruments running side by side never
// share one (a web page would read another instrument's history).
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "testsupport/temp_dir.h"
#include "waiting.h"

namespace apptest {

class RunningInstrument {
public:
    // boardSections: board.toml text after [identity] and [ports] (for example [slot_N] sections).
    // launcher: a program started in place of the instrument with its arguments, that starts it
    // (runScriptTree's run.sh); empty: the instrument itself.
    explicit RunningInstrument(const std::string& boardSections = "", std::filesystem::path launcher = {});
    ~RunningInstrument();
    RunningInstrument(const RunningInstrument&) = delete;
    RunningInstrument& operator=(const RunningInstrument&) = delete;

    // False when it did not come up listening; startOutput() then tells why.
    bool up() const { return up_; }
    const std::string& startOutput() const { return startOutput_; }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    ChildProcess& process() { return *process_; }
    // Rewrites board.toml with other sections (the simulator reads it again on SIGUSR2).
    void writeBoard(const std::string& boardSections) const;
    // The state directory; stop() ends the instrument with the signal and answers its exit code
    // (-1 after a signal it did not handle); restart() starts it again on the same state.
    std::filesystem::path state() const { return tmp_.path() / "state"; }
    int stop(int signo);
    bool restart();

private:
    // A line for each service port the test's [ports] lines leave out.
    std::string otherPorts(const std::string& boardSections) const;

    testsupport::TempDir tmp_;
    std::filesystem::path launcher_;
    int port_ = 0;
    std::vector<std::pair<std::string, int>> otherPorts_;
    bool up_ = false;
    bool stopped_ = false;
    std::string startOutput_;
    std::unique_ptr<ChildProcess> process_;
};

// A copy of tools/run.sh in a scratch git checkout at root whose build folder already holds the
// instrument, so that the script starts it as a user's run does and builds nothing (its package
// check only appends to root/deps.log). Answers the copy's path.
std::filesystem::path runScriptTree(const std::filesystem::path& root);

struct MasterReply {
    int code = -1;
    std::string out;  // the output without its last line end
};
// Runs quillmere on the state directory up to the end of its start-up and stops it: its output, or
// "" when it did not start or did not stop cleanly.
std::string startAndStop(const std::filesystem::path& state);

// Runs a Python script with the arguments: its exit code and its output.
MasterReply pythonScript(const std::string& script, const std::vector<std::string>& args);
// Runs qm_master.py with the arguments, a run of its own (Python started for it): the pace at which
// commands that change the instrument follow each other.
MasterReply qmMaster(const std::vector<std::string>& args);
// The same answer from one master kept running for the asks of waits (a Python start and its
// imports cost far more than the ask): each command on connections of its own, as a run would make
// them, at least 0.5 s after the previous command ended.
MasterReply polledMaster(const std::vector<std::string>& args);

// How long awaited asks: far beyond the few cycles the drivers and the engine take, even on a
// loaded machine under the sanitizers.
inline constexpr std::chrono::seconds kAwaitBound{180};

// Asks until the answer passes the check or the bound has passed (see waitUntil); the last answer.
template <typename Check>
requires std::invocable<Check, const std::string&> std::string awaitedWithin(std::chrono::seconds bound,
                                                                             const std::vector<std::string>& args,
                                                                             Check check) {
    std::string out;
    waitUntil(bound, [&] {
        out = polledMaster(args).out;
        return check(out);
    });
    return out;
}
// For a change that takes a few of the instrument's cycles. Changes that wait on one of its slow
// steps (the history's first flush, about a minute after each start) use awaitedWithin.
template <typename Check>
requires std::invocable<Check, const std::string&> std::string awaited(const std::vector<std::string>& args,
                                                                       Check check) {
    return awaitedWithin(kAwaitBound, args, check);
}
// Checks for awaited: a number within tolerance of the wanted one; exactly the wanted text.
inline auto near(double wanted, double tolerance) {
    return [=](const std::string& out) {
        char* end = nullptr;
        const double v = std::strtod(out.c_str(), &end);
        return end != out.c_str() && std::abs(v - wanted) <= tolerance;
    };
}
inline auto is(const std::string& wanted) {
    return [=](const std::string& out) { return out == wanted; };
}
inline std::string awaited(const std::vector<std::string>& args, const std::string& wanted) {
    return awaited(args, is(wanted));
}

}  // namespace apptest
