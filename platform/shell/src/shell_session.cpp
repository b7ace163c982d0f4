// Shell sessions: a line reader over one descriptor, the local console's task.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ios/ios.h"
#include "ios/serial_dev.h"
#include "kernel/task_table.h"
#include "net/socket_wait.h"
#include "shell/console_out.h"
#include "shell/shell.h"

namespace shell {
namespace {

constexpr std::size_t kMaxLine = 256;

struct SessionMark {
    bool network = false;
    std::uint32_t peer = 0;
};
// One copy per thread, so sessions running at once keep their own peer, and a command sees the
// session that called it.
thread_local SessionMark t_session;

// The console line gives whole lines (its line mode); the shell ends with its input.
void localShellEntry(std::intptr_t) {
    const int fd = ios::iosOpen(ios::kConsoleDevice, O_RDWR);
    if (fd < 0) return;
    ios::iosIoctl(fd, ios::kFioSetOptions, ios::kOptTerminal);
    std::string line;
    char buffer[kMaxLine + 1];
    for (;;) {
        // An empty line buffer means a new line begins; no prompt appears between the pieces of a
        // long one.
        if (line.empty()) consolePrintf("-> ");
        const long n = ios::iosRead(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
        const bool whole = line.back() == '\n';
        if (whole) line.pop_back();
        // Cut after every piece, so an endless line cannot grow the buffer. The line end is
        // removed first and does not count towards the 256.
        if (line.size() > kMaxLine) line.resize(kMaxLine);
        if (!whole) continue;  // the rest of an overlong line follows
        runLine(line, false);
        line.clear();
    }
    ios::iosClose(fd);
}

}  // namespace

// Reads one byte at a time, so nothing after the line end is taken from the descriptor. On End or
// TimedOut, line holds whatever had arrived.
LineRead readLine(int fd, net::SocketWait& wait, int timeoutTicks, std::string* line) {
    line->clear();
    const std::uint32_t start = tickGet();
    for (;;) {
        int left = WAIT_FOREVER;
        if (timeoutTicks != WAIT_FOREVER) {
            // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to
            // 0x10 it gives 32.
            const std::uint32_t spent = tickGet() - start;
            if (spent >= static_cast<std::uint32_t>(timeoutTicks)) return LineRead::TimedOut;
            left = timeoutTicks - static_cast<int>(spent);
        }
        // Waits before every read, so a descriptor in blocking mode never blocks the task unseen.
        const net::SocketReady ready = wait.wait(fd, POLLIN, left);
        if (ready == net::SocketReady::TimedOut) return LineRead::TimedOut;
        if (ready != net::SocketReady::Ready) return LineRead::End;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return LineRead::End;
        if (c == '\n') return LineRead::Line;
        // Characters past the limit are still read and dropped, so the tail of an overlong line is
        // not run as the next command.
        if (c != '\r' && line->size() < kMaxLine) line->push_back(c);
    }
}

void runSession(int fd, bool network, std::uint32_t peer) {
    net::SocketWait wait;
    t_session = SessionMark{network, peer};
    std::string line;
    for (;;) {
        consolePrintf("-> ");
        if (readLine(fd, wait, WAIT_FOREVER, &line) != LineRead::Line) break;
        runLine(line, network);
    }
    // The task may go on to other work after the session, and inNetworkSession must then answer
    // false.
    t_session = SessionMark{};
}

bool inNetworkSession(std::uint32_t* peer) {
    // The peer is written only during a network session; otherwise the caller's variable keeps its
    // value.
    if (t_session.network && peer != nullptr) *peer = t_session.peer;
    return t_session.network;
}

void startLocalShell() { taskSpawn(task_table::kShell, localShellEntry, 0); }

}  // namespace shell
