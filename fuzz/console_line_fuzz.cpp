// The network console's input: the login's two answers read with its time limit, then the
// session's command lines over the connection, closed behind the bytes. Each line is parsed and run
// against a small table (a network command and a local-only one); every read must end, never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "net/socket_wait.h"
#include "shell/shell.h"

namespace {

long sum(const shell::Args& a) {
    long total = 0;
    for (const long v : a) total += v;
    return total;
}

void setUp() {
    static const bool done = [] {
        // Every answer is printed; the fuzzer's own report would drown in them.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
        kernel::clockStart(kernel::ClockMode::Manual);
        static const shell::Command commands[] = {{"fuzzSum", sum, false}, {"fuzzLocal", sum, true}};
        shell::addCommands(commands, 2);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than the socket holds would block the writer.
    if (size > 65536) return 0;
    setUp();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
    if (write(ends[0], data, size) != static_cast<ssize_t>(size)) std::abort();
    shutdown(ends[0], SHUT_WR);
    net::SocketWait wait;
    std::string line;
    // User and password, as the console's login reads them.
    bool answered = true;
    for (int k = 0; k < 2 && answered; ++k) {
        answered = shell::readLine(ends[1], wait, 60 * sysClkRateGet(), &line) == shell::LineRead::Line;
        if (line.size() > 256) std::abort();
    }
    if (answered) shell::runSession(ends[1], true, 0x7F000001);
    close(ends[0]);
    close(ends[1]);
    return 0;
}
