#pragma once
// A small stand-in of the target's command shell. Commands come from one table filled at start-up
// (each subsystem adds its own); a line names a command and up to ten integer arguments, as
// `name a, b` or `name(a, b)` (decimal, 0x hex, negative), and the shell answers
// "value = N = 0xN", "undefined symbol: NAME" or "syntax error", then prompts "-> " again.
#include <array>
#include <cstdint>
#include <string>

#include "net/socket_wait.h"

namespace shell {

constexpr std::size_t kMaxArgs = 10;
using Args = std::array<long, kMaxArgs>;  // missing arguments are 0
using Function = long (*)(const Args& args);

struct Command {
    const char* name;
    Function function;
    bool localOnly;  // answers only on the local console (a network session does not see it)
};

// Adds commands to the table (start-up, before any session runs); a name added twice keeps the
// first entry.
void addCommands(const Command* commands, std::size_t count);
// The command of that name a session sees (network sessions skip local-only ones); nullptr if none.
const Command* findCommand(const std::string& name, bool network);

enum class LineKind { Empty, Call, SyntaxError };
struct Call {
    std::string name;
    Args args{};
    std::size_t count = 0;
};
// Parses one line (no line end).
LineKind parseLine(const std::string& line, Call* call);

// Runs one line as a session sees it and writes the answer to the console output.
void runLine(const std::string& line, bool network);

// One line from fd without its line end (a carriage return is dropped, an overlong line cut to
// 256 characters), waiting at most timeoutTicks system-clock ticks for all of it (WAIT_FOREVER: no
// limit).
enum class LineRead { Line, End, TimedOut };
LineRead readLine(int fd, net::SocketWait& wait, int timeoutTicks, std::string* line);

// Reads lines from fd until its end, running each; prompts first and after each line. A network
// session (peer: the client's IPv4 address, host order) marks the calling task so that commands
// can ask where they run. Returns at the end of input; the fd stays open.
void runSession(int fd, bool network, std::uint32_t peer);
// True while the calling task runs a network session; its peer address then.
bool inNetworkSession(std::uint32_t* peer);

// Spawns the local shell task "tShell" reading the console line (ios::kConsoleDevice).
void startLocalShell();

}  // namespace shell
