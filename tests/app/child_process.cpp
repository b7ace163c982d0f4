#include "child_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>

namespace apptest {
namespace {
// Far above any start or stop of the instrument, even under a loaded sanitizer build.
constexpr int kBoundMs = 60000;

// Takes the right to open ports below 1024 out of every capability set, the bounding set too, so
// that a root program started next does not get it back.
void dropLowPortRight() {
    prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const std::uint32_t keep = ~(1u << CAP_NET_BIND_SERVICE);
    data[0].effective &= keep;
    data[0].permitted &= keep;
    data[0].inheritable &= keep;
    syscall(SYS_capset, &header, data);
}

bool lowPortRefused() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21);
    const bool refused = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EACCES;
    close(s);
    return refused;
}
}  // namespace

void ownNetwork(bool unprivileged) {
    bool ok = unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
    if (ok && unprivileged) {
        dropLowPortRight();
        ok = lowPortRefused();
    }
    if (ok) return;
    const std::string line = std::string(kNoOwnNetwork) + "\n";
    [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
    _exit(125);
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args, const std::filesystem::path& cwd,
                           const std::function<void()>& inChild)
    : program_(program) {
    int fds[2];
    int in[2];
    if (pipe(fds) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (inChild) inChild();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    close(in[0]);
    fd_ = fds[0];
    input_ = in[1];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !waited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        readWhatIsLeft();
    }
    failOnReport();
    if (fd_ >= 0) close(fd_);
    if (input_ >= 0) close(input_);
}

std::string ChildProcess::readLine() {
    for (;;) {
        const std::size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end + 1);
            buffered_.erase(0, end + 1);
            noteReportLine(line);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        char chunk[4096];
        const ssize_t n = fd_ >= 0 && poll(&p, 1, kBoundMs) == 1 ? read(fd_, chunk, sizeof chunk) : 0;
        if (n <= 0) {
            std::string rest;
            rest.swap(buffered_);
            noteReportLine(rest);
            return rest;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::readUntil(const std::string& text) {
    std::string all;
    for (;;) {
        const std::string line = readLine();
        if (line.empty()) {
            unmatched_ = std::move(all);
            return "";
        }
        all += line;
        if (line.find(text) != std::string::npos) return all;
    }
}

std::string ChildProcess::readAll() {
    std::string all;
    for (std::string line = readLine(); !line.empty(); line = readLine()) all += line;
    return all;
}

void ChildProcess::closeInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
}

void ChildProcess::closeOutput() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// The console's input stays open across a stop, as a terminal's does.
void ChildProcess::signal(int signo) { kill(pid_, signo); }

void ChildProcess::writeInput(const std::string& text) {
    std::signal(SIGPIPE, SIG_IGN);  // a child that has gone is seen by wait, not by a signal here
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int ChildProcess::wait() {
    // The output ends when the child (and whatever it started) has closed it.
    drained_ += readAll();
    if (!ended(pid_, kBoundMs)) kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = waitpid(pid_, &status, 0) == pid_;
    waited_ = true;
    failOnReport();
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::noteReportLine(const std::string& line) {
    constexpr std::size_t kReportBytes = 16384;  // the stacks; the rest adds nothing
    const auto has = [&line](const char* text) { return line.find(text) != std::string::npos; };
    const bool begins = has("WARNING: ThreadSanitizer:") || has("ERROR: AddressSanitizer:") ||
                        has("ERROR: LeakSanitizer:") || has(": runtime error: ") || has("terminate called");
    if (report_.empty() && !begins) return;
    if (report_.size() < kReportBytes) report_ += line;
    if (has("SUMMARY: ")) failOnReport();
}

void ChildProcess::failOnReport() {
    if (report_.empty()) return;
    ADD_FAILURE() << program_ << " reported:\n" << report_;
    report_.clear();
}

void ChildProcess::readWhatIsLeft() {
    if (fd_ < 0) return;
    char chunk[4096];
    for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
    for (std::size_t end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
        noteReportLine(buffered_.substr(0, end + 1));
        buffered_.erase(0, end + 1);
    }
    noteReportLine(buffered_);
}

bool ended(pid_t pid, int boundMs) {
    // The process's own descriptor turns readable the moment it ends (a zombie has ended).
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool done = poll(&p, 1, boundMs) == 1;
    close(fd);
    return done;
}

namespace {

// Whether a fresh TCP socket can bind (bind) or connect to (connect) the loopback port.
template <typename Use>
bool onLoopbackPort(int port, Use use) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = use(s, reinterpret_cast<const sockaddr*>(&a), static_cast<socklen_t>(sizeof a)) == 0;
    close(s);
    return ok;
}

bool loopbackPortFree(int port) { return onLoopbackPort(port, ::bind); }

// The ports to pick from: outside the kernel's range for outgoing connections, where a port bound
// for a moment and let go would be handed to the next outgoing connection of any process on the
// host (the many loopback clients of a parallel test run) before the instrument opens it. Below
// the range when there is room there, else above it.
struct PortSpan {
    int first;
    int last;
};
PortSpan pickablePorts() {
    constexpr int kLowest = 10000;
    constexpr int kRoom = 4096;  // far more than a parallel test run holds at once
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (!(range >> low >> high)) return {kLowest, 32767};
    if (low - kLowest >= kRoom) return {kLowest, low - 1};
    if (65535 - high >= kRoom) return {high + 1, 65535};
    return {kLowest, 32767};
}

// Held by this test program until it ends, against every other test program on the host: the
// instrument binds a port long after it was picked (HTTPS only once configured, every port again
// after a restart), and a bind check alone would let a parallel test pick it in between.
bool reserveForThisProgram(int port) {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path f = std::filesystem::temp_directory_path() / "quillmere-test-ports";
        std::error_code ignored;
        std::filesystem::create_directories(f, ignored);
        std::filesystem::permissions(f, std::filesystem::perms::all | std::filesystem::perms::sticky_bit, ignored);
        return f;
    }();
    const int fd = open((folder / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock with it, until the program ends
}

}  // namespace

int freeLoopbackPort() {
    static std::mt19937 pick{std::random_device{}()};
    static const PortSpan span = pickablePorts();  // the host's range, read once
    std::uniform_int_distribution<int> port(span.first, span.last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int candidate = port(pick);
        if (loopbackPortFree(candidate) && reserveForThisProgram(candidate)) return candidate;
    }
    return 0;
}

bool loopbackPortAccepts(int port) { return onLoopbackPort(port, ::connect); }

std::vector<std::string> stateArgs(const std::filesystem::path& state) { return {"--state", state.string()}; }

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace apptest
