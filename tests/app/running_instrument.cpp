#include "running_instrument.h"

#include <csignal>
#include <filesystem>

namespace apptest {

namespace fs = std::filesystem;

RunningInstrument::RunningInstrument(const std::string& boardSections) : port_(freeLoopbackPort()) {
    for (const char* service : {"http", "http_alt", "https", "ftp", "telnet", "history", "ethernetip", "ethernetip_io",
                                "ethernetip_broadcast"}) {
        otherPorts_.emplace_back(service, freeLoopbackPort());
    }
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
    writeFile(tmp_.path() / "state" / "board.toml", "[identity]\nmac = \"02:10:20:30:40:50\"\n[ports]\nmodbus = " +
                                                        portText() + "\n" + otherPorts(boardSections) + boardSections);
}

std::string RunningInstrument::otherPorts(const std::string& boardSections) const {
    // The [ports] lines the test gave come before its first section.
    const std::string given = "\n" + boardSections.substr(0, boardSections.find('['));
    std::string lines;
    for (const auto& [service, port] : otherPorts_) {
        if (given.find("\n" + service + " = ") == std::string::npos) {
            lines += service + " = " + std::to_string(port) + "\n";
        }
    }
    return lines;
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
