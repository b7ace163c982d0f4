#pragma once
// The real instrument on a new state directory with its Modbus/TCP slave on a free loopback port,
// and the test kit's Modbus master (tests/support/qm_master.py) to talk to it.
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "testsupport/temp_dir.h"

namespace apptest {

class RunningInstrument {
public:
    // boardSections: board.toml text after [identity] and [ports] (for example [slot_N] sections).
    explicit RunningInstrument(const std::string& boardSections = "");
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
    testsupport::TempDir tmp_;
    int port_ = 0;
    bool up_ = false;
    bool stopped_ = false;
    std::string startOutput_;
    std::unique_ptr<ChildProcess> process_;
};

// The instrument's recorded group messages and alarm records, one line each as
// tests/app/recorded_events.py prints them, from its history extracted by the history tool
// (stop the instrument first); a line "extraction failed: ..." when the tool or the script fails.
std::vector<std::string> recordedEvents(const RunningInstrument& q, const std::string& historyTool,
                                        const std::string& eventsScript);

struct MasterReply {
    int code = -1;
    std::string out;  // the output without its last line end
};
// Runs qm_master.py with the arguments.
MasterReply qmMaster(const std::vector<std::string>& args);

// Asks until the answer passes the check (the drivers and the engine take some cycles); the last
// answer.
template <typename Check>
requires std::invocable<Check, const std::string&> std::string awaited(const std::vector<std::string>& args,
                                                                       Check check) {
    std::string out;
    for (int attempt = 0; attempt < 200; ++attempt) {
        out = qmMaster(args).out;
        if (check(out)) break;
    }
    return out;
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
