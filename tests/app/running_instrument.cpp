#include "running_instrument.h"

#include <csignal>
#include <filesystem>
#include <sstream>

namespace apptest {

namespace fs = std::filesystem;

RunningInstrument::RunningInstrument(const std::string& boardSections) : port_(freeLoopbackPort()) {
    fs::create_directories(state());
    writeBoard(boardSections);
    restart();
}

RunningInstrument::~RunningInstrument() {
    if (!stopped_) stop(SIGTERM);
}

int RunningInstrument::stop(int signo) {
    stopped_ = true;
    process_->signal(signo);
    return process_->wait();
}

bool RunningInstrument::restart() {
    stopped_ = false;
    process_ = std::make_unique<ChildProcess>(QUILLMERE_BINARY, stateArgs(state()));
    startOutput_ = process_->readUntil("Modbus/TCP listening on port " + portText() + "\n");
    up_ = port_ != 0 && !startOutput_.empty();
    return up_;
}

void RunningInstrument::writeBoard(const std::string& boardSections) const {
    writeFile(tmp_.path() / "state" / "board.toml",
              "[identity]\nmac = \"02:10:20:30:40:50\"\n[ports]\nmodbus = " + portText() + "\n" + boardSections);
}

std::vector<std::string> recordedEvents(const RunningInstrument& q, const std::string& historyTool,
                                        const std::string& eventsScript) {
    const fs::path out = q.state().parent_path() / "extracted";
    fs::remove_all(out);
    ChildProcess tool(historyTool, {"extract", q.state().string(), out.string()});
    const std::string said = tool.readAll();
    if (tool.wait() != 0) return {"extraction failed: " + said};
    ChildProcess reader("/usr/bin/python3", {eventsScript, out.string()});
    std::istringstream lines(reader.readAll());
    if (reader.wait() != 0) return {"extraction failed: " + eventsScript};
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);) events.push_back(line);
    return events;
}

MasterReply qmMaster(const std::vector<std::string>& args) {
    std::vector<std::string> all{QM_MASTER_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess master("/usr/bin/python3", all);
    MasterReply reply;
    reply.out = master.readAll();
    reply.code = master.wait();
    while (!reply.out.empty() && reply.out.back() == '\n') reply.out.pop_back();
    return reply;
}

}  // namespace apptest
