#include "running_instrument.h"
#include "testsupport/build_paths.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace apptest {

namespace fs = std::filesystem;

RunningInstrument::RunningInstrument(const std::string& boardSections, std::filesystem::path launcher)
    : launcher_(launcher.empty() ? std::filesystem::path(QUILLMERE_BINARY) : std::move(launcher)),
      port_(freeLoopbackPort()) {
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
    process_ = std::make_unique<ChildProcess>(launcher_.string(), stateArgs(state()));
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

fs::path runScriptTree(const fs::path& root) {
    fs::create_directories(root / "tools");
    fs::create_directories(root / "build" / "app");
    fs::copy_file(RUN_SCRIPT, root / "tools" / "run.sh");
    writeFile(root / "tools" / "install-deps.sh", "#!/bin/sh\necho checked >> \"$(dirname \"$0\")/../deps.log\"\n");
    fs::permissions(root / "tools" / "install-deps.sh", fs::perms::owner_all);
    writeFile(root / "build" / "build.ninja", "build quillmere: phony\n");
    fs::create_symlink(QUILLMERE_BINARY, root / "build" / "app" / "quillmere");
    // A git checkout, as a clone is: the script looks only at the files git tracks.
    writeFile(root / "CMakeLists.txt", "# the tree's sources\n");
    writeFile(root / ".gitignore", "/build/\n");
    const std::string git = "git -C '" + root.string() + "' -c user.name=test -c user.email=test@localhost ";
    if (std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm tree").c_str()) != 0) return {};
    return root / "tools" / "run.sh";
}

namespace {

// The arguments as the master reads a command: one line, a JSON array of strings.
std::string commandLine(const std::vector<std::string>& args) {
    std::string line = "[";
    for (const std::string& arg : args) {
        line += line.size() > 1 ? ",\"" : "\"";
        for (const char c : arg) {
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                line += '\\';
                line += c;
            } else if (byte < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                line += escaped;
            } else {
                line += c;
            }
        }
        line += '"';
    }
    return line + "]\n";
}

// A polled ask at least this long after the previous command ended, about as a run of its own would
// start: a wait's first ask at once could still read what the command before it is about to change.
constexpr std::chrono::milliseconds kCommandSpacing{500};

// The master holds none of the test's descriptors: a listening socket the test has closed must not
// stay open in it.
void closeInherited() { ::close_range(3, ~0U, 0); }

// One command to the master (started when there is none); a master that has ended or hangs is let
// go, and the next command gets a new one.
MasterReply ask(std::unique_ptr<ChildProcess>& master, const std::vector<std::string>& args) {
    if (!master) {
        master = std::make_unique<ChildProcess>("/usr/bin/python3", std::vector<std::string>{QM_MASTER_SCRIPT, "serve"},
                                                fs::path{}, closeInherited);
    }
    master->writeInput(commandLine(args));
    MasterReply reply;
    const std::string head = master->readLine();
    std::size_t length = 0;
    if (std::sscanf(head.c_str(), "reply %d %zu", &reply.code, &length) != 2) {
        reply.code = -1;
        reply.out = head.empty() ? head : head + master->readAll();  // what it said as it ended
        master.reset();
        return reply;
    }
    while (reply.out.size() < length) {
        const std::string line = master->readLine();
        if (line.empty()) {
            reply.code = -1;
            master.reset();
            break;
        }
        reply.out += line;
    }
    while (!reply.out.empty() && reply.out.back() == '\n') reply.out.pop_back();
    return reply;
}

std::chrono::steady_clock::time_point lastEnded;  // of the last command, either way

}  // namespace

std::string startAndStop(const std::filesystem::path& state) {
    ChildProcess q(QUILLMERE_BINARY, {"--state", state.string()});
    if (!q.started()) return "";
    std::string out = q.readUntil("INIT COMPLETE");
    std::string said = out.empty() ? q.unmatched() : out;
    q.signal(SIGTERM);
    const std::string stopping = q.readUntil("quillmere: stopping");
    out += stopping;
    said += stopping.empty() ? q.unmatched() : stopping;
    const int code = q.wait();
    if (code == 0) return out;
    // The test sees only "", so the log keeps why.
    std::fprintf(stderr, "quillmere on %s exited with %d; its output:\n%s%s\n", state.c_str(), code, said.c_str(),
                 q.drained().c_str());
    return "";
}

MasterReply pythonScript(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all{script};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child("/usr/bin/python3", all);
    MasterReply reply;
    reply.out = child.readAll();
    reply.code = child.wait();
    while (!reply.out.empty() && reply.out.back() == '\n') reply.out.pop_back();
    return reply;
}

MasterReply qmMaster(const std::vector<std::string>& args) {
    MasterReply reply = pythonScript(QM_MASTER_SCRIPT, args);
    lastEnded = std::chrono::steady_clock::now();
    return reply;
}

MasterReply polledMaster(const std::vector<std::string>& args) {
    static std::unique_ptr<ChildProcess> master;
    std::this_thread::sleep_until(lastEnded + kCommandSpacing);
    MasterReply reply = ask(master, args);
    lastEnded = std::chrono::steady_clock::now();
    return reply;
}

}  // namespace apptest
