// The shell's line syntax and what a session answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/clock.h"
#include "shell/console_out.h"
#include "shell/shell.h"
#include "testsupport/kernel_task.h"

namespace {

TEST(ShellLine, ParsesNamesAndUpToTenIntegers) {
    // Numeric arguments are 32 bits wide whatever the size of long: 0xFFFFFFFF fits and wraps to
    // -1, while 99999999999 does not fit and makes the line a syntax error. An eleventh argument
    // is an error too, not cut off.
    const struct {
        const char* line;
        shell::LineKind kind;
        const char* name;
        std::vector<long> args;
    } cases[] = {
        {"", shell::LineKind::Empty, "", {}},
        {"   ", shell::LineKind::Empty, "", {}},
        {"mcd_help", shell::LineKind::Call, "mcd_help", {}},
        {"mcd_help()", shell::LineKind::Call, "mcd_help", {}},
        {"  f 1, 2 ", shell::LineKind::Call, "f", {1, 2}},
        {"f(1,2)", shell::LineKind::Call, "f", {1, 2}},
        {"f ( -1 , 0x1F )", shell::LineKind::Call, "f", {-1, 31}},
        {"f 0xFFFFFFFF", shell::LineKind::Call, "f", {-1}},
        {"f 1,2,3,4,5,6,7,8,9,10", shell::LineKind::Call, "f", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"f 1,2,3,4,5,6,7,8,9,10,11", shell::LineKind::SyntaxError, "f", {}},
        {"f(1,", shell::LineKind::SyntaxError, "f", {}},
        {"f(1", shell::LineKind::SyntaxError, "f", {}},
        {"f 1 2", shell::LineKind::SyntaxError, "f", {}},
        {"f x", shell::LineKind::SyntaxError, "f", {}},
        {"1f", shell::LineKind::SyntaxError, "", {}},
        {"f 99999999999", shell::LineKind::SyntaxError, "f", {}},
    };
    for (const auto& c : cases) {
        shell::Call call;
        EXPECT_EQ(shell::parseLine(c.line, &call), c.kind) << c.line;
        // Name and arguments are compared for calls alone, so the names in the SyntaxError rows
        // are never checked.
        if (c.kind != shell::LineKind::Call) continue;
        EXPECT_EQ(call.name, c.name) << c.line;
        // Entries of args at or past count do not belong to the line, so the copy stops at count.
        EXPECT_EQ(std::vector<long>(call.args.begin(), call.args.begin() + call.count), c.args) << c.line;
    }
}

long add(const shell::Args& a) { return a[0] + a[1]; }
long secret(const shell::Args&) { return 7; }

TEST(ShellSession, AnswersLinesAndHidesLocalCommandsFromTheNetwork) {
    // The last field marks a command as local: shellTestLocal answers in the first round and is
    // undefined in the network round.
    static const shell::Command commands[] = {{"shellTestAdd", add, false}, {"shellTestLocal", secret, true}};
    shell::addCommands(commands, 2);
    kernel::clockStart(kernel::ClockMode::Manual);
    for (const bool network : {false, true}) {
        int in[2];
        int out[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
        ioGlobalStdSet(1, out[0]);
        const std::string lines = "shellTestAdd 2, 0x10\nnoSuchThing\nshellTestLocal\nf(\n";
        ASSERT_EQ(write(in[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        // Ends the session's input after the four lines; the task must finish before the test goes
        // on.
        shutdown(in[1], SHUT_WR);
        ASSERT_TRUE(testsupport::runInTask([&] { shell::runSession(in[0], network, 0x7F000002); }));
        ioGlobalStdSet(1, -1);
        // Without this end of stream the read loop below would block, since out[0] stays open
        // until the end of the round.
        shutdown(out[0], SHUT_WR);
        std::string got;
        char buf[512];
        for (ssize_t n; (n = read(out[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        const std::string local = network ? "undefined symbol: shellTestLocal\n" : "value = 7 = 0x7\n";
        // 2 + 0x10 is 18, or 0x12. There are five prompts for four lines: the last one is printed
        // before the session meets the end of its input.
        EXPECT_EQ(got, "-> value = 18 = 0x12\n-> undefined symbol: noSuchThing\n-> " + local + "-> syntax error\n-> ")
            << (network ? "network" : "local");
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    }
    kernel::clockShutdown();
}

}  // namespace
