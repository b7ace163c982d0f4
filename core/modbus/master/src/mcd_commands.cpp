/*
 * Provides the shell commands that control tracing and transaction merging in the Modbus master's
 * device tasks. Most only set a flag or a stream on the selected devices, which act on it in their
 * own tasks. The trace port command does more: it listens on a TCP port, waits for one client,
 * wraps the connection in a FILE stream and hands that to the devices. registerShellCommands ties
 * the command names to the functions.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "master/mc_device.h"
#include "master/mc_diagnostics.h"
#include "master/telnet_console.h"
#include "shell/console_out.h"
#include "shell/shell.h"

namespace {

// Limits the whole wait for a client, refused ones included.
constexpr int kPortWaitSeconds = 60;
constexpr int kCommandBufferBytes = 1024;

constexpr const char* kHelp =
    "mcd_verboseDevice(devNo, on)\r\n"
    "\tdevNo - 0 based device number (-1 for all devices)\r\n"
    "\ton - 0, turns off diagnostics - non zero turns it on\r\n"
    "mcd_verboseUnregistered(on)\r\n"
    "\ton - 0, turns off diagnostics - non zero turns it on\r\n"
    "mcd_verboseFunction(function)\r\n"
    "\tfunction - for verbose devices sets debug to only show the selected function.\r\n"
    "\t           If a function of -1 is selected then all functions are shown.\r\n"
    "mcd_verboseLists(devNo) - reports list content for specified device\r\n"
    "\tdevNo - 0 based device number (-1 for all devices)\r\n"
    "mcd_mergeEnable(devNo, on)\r\n"
    "\tdevNo - 0 based device number (-1 for all devices)\r\n"
    "\ton - 0, turns off transaction merging - non zero turns it on\r\n"
    "void mcd_verbosePort(int devNo, int port)\r\n"
    "void mcd_printSockets()\r\n"
    "\r\n";

// -1 means the registered devices only; a command that also concerns the unregistered one handles
// it itself. Other numbers are cast to u16, so -2 becomes 65534 and is left to getDevice's check
// against the count, which prints a message and returns null.
template <typename Apply>
void forDevices(int devNo, Apply apply) {
    if (devNo == -1) {
        for (u16 i = 0; i < mc_deviceRunnable::numberOfDevices(); ++i) apply(*mc_deviceRunnable::getDevice(i));
        return;
    }
    if (mc_deviceRunnable* d = mc_deviceRunnable::getDevice(static_cast<u16>(devNo))) apply(*d);
}

void setCommandOption(int s, int level, int name, int value) { setsockopt(s, level, name, &value, sizeof value); }

// The cookie is the descriptor number itself, not a pointer to it. MSG_NOSIGNAL makes a vanished
// client an error return instead of a SIGPIPE, which would by default end the process.
ssize_t portWrite(void* cookie, const char* data, std::size_t length) {
    const ssize_t n = ::send(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)), data, length, MSG_NOSIGNAL);
    return n < 0 ? -1 : n;
}

// The client of the trace port, or -1 when none that may use it came within the time.
int acceptTraceClient(int listener) {
    std::uint32_t sessionPeer = 0;
    const bool network = shell::inNetworkSession(&sessionPeer);
    const int ticks = kPortWaitSeconds * sysClkRateGet();
    const u32 start = tickGet();
    net::SocketWait wait;
    for (;;) {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ticks.
        const u32 spent = tickGet() - start;
        if (spent >= static_cast<u32>(ticks)) return -1;
        // Only the time left is waited for, so clients that are turned away cannot extend the
        // limit.
        if (wait.wait(listener, POLLIN, ticks - static_cast<int>(spent)) != net::SocketReady::Ready) return -1;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The listener is non-blocking, so a client that has gone since the wait gives an error
        // here instead of a hang, and the loop waits on. The accepted socket does not take over
        // that mode on Linux, so trace writes block when its buffer is full.
        const int client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) continue;
        // From the network console, only the console's own peer may take the traces.
        if (!network || ntohl(peer.sin_addr.s_addr) == sessionPeer) return client;
        ::close(client);
    }
}

// Returns a write-only stream to one client, or null on failure with no descriptor left open. The
// calling shell is held until a client comes or the time runs out.
FILE* openTracePort(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return nullptr;
    setCommandOption(listener, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u16>(port));
    if (bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
        ::close(listener);
        return nullptr;
    }
    // One client is enough: the listener is closed straight after, which frees the port for a
    // later command.
    const int client = acceptTraceClient(listener);
    ::close(listener);
    if (client < 0) return nullptr;
    setCommandOption(client, SOL_SOCKET, SO_KEEPALIVE, 1);
    setCommandOption(client, IPPROTO_TCP, TCP_NODELAY, 1);
    setCommandOption(client, SOL_SOCKET, SO_SNDBUF, kCommandBufferBytes);
    setCommandOption(client, SOL_SOCKET, SO_RCVBUF, kCommandBufferBytes);
    // No close function is given, so an fclose on this stream would leave the descriptor open.
    FILE* stream = fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(client)), "w",
                               cookie_io_functions_t{nullptr, portWrite, nullptr, nullptr});
    if (stream == nullptr) ::close(client);
    return stream;
}

}  // namespace

void mcd_init() {}

// Printed through "%s" so that a percent sign in the text would not be read as a format.
void mcd_help() { shell::consolePrintf("%s", kHelp); }

void mcd_verboseDevice(int devNo, int on) {
    forDevices(devNo, [on](mc_deviceRunnable& d) { d.setVerbose(on != 0); });
}

// Before the first setNumberOfDevices there is no unregistered device and the command does
// nothing.
void mcd_verboseUnregistered(int on) {
    if (mc_deviceRunnable* d = mc_deviceRunnable::getUnregisteredDevice()) d->setVerbose(on != 0);
}

// Applies to all devices at once, as each exchange loads this one value.
void mcd_verboseFunction(int function) { mcd_function.store(function); }

// Only raises a flag on the device; nothing is printed from the shell's side here.
void mcd_verboseLists(int devNo) {
    forDevices(devNo, [](mc_deviceRunnable& d) { d.setVerboseLists(true); });
}

void mcd_mergeEnable(int devNo, int on) {
    forDevices(devNo, [on](mc_deviceRunnable& d) { d.setEnableMerge(on != 0); });
}

void mcd_verbosePort(int devNo, int port) {
    // Devices may still hold an earlier port's stream for an exchange in hand: it stays open.
    static std::vector<FILE*> streams;
    // A failed open is passed on as null on purpose of the fallback: traceStream then returns the
    // console, so a failed command also ends tracing to an earlier port.
    FILE* stream = openTracePort(port);
    if (stream != nullptr) streams.push_back(stream);
    forDevices(devNo, [stream](mc_deviceRunnable& d) { d.setVerboseFile(stream); });
    // forDevices leaves out the unregistered device, so -1 needs this extra step to cover it.
    if (devNo == -1) {
        if (mc_deviceRunnable* u = mc_deviceRunnable::getUnregisteredDevice()) u->setVerboseFile(stream);
    }
}

void mcd_printSockets() { mc_deviceRunnable::pool().print(); }

void master::registerShellCommands() {
    // Static, so the pointer given to addCommands stays valid after this function returns. The
    // lambdas capture nothing, which lets them serve as plain functions, and they narrow the
    // shell's arguments to int.
    static const shell::Command commands[] = {
        {"mcd_init",
         [](const shell::Args&) -> long {
             mcd_init();
             return 0;
         },
         false},
        {"mcd_help",
         [](const shell::Args&) -> long {
             mcd_help();
             return 0;
         },
         false},
        {"mcd_verboseDevice",
         [](const shell::Args& a) -> long {
             mcd_verboseDevice(int(a[0]), int(a[1]));
             return 0;
         },
         false},
        {"mcd_verboseUnregistered",
         [](const shell::Args& a) -> long {
             mcd_verboseUnregistered(int(a[0]));
             return 0;
         },
         false},
        {"mcd_verboseFunction",
         [](const shell::Args& a) -> long {
             mcd_verboseFunction(int(a[0]));
             return 0;
         },
         false},
        {"mcd_verboseLists",
         [](const shell::Args& a) -> long {
             mcd_verboseLists(int(a[0]));
             return 0;
         },
         false},
        {"mcd_mergeEnable",
         [](const shell::Args& a) -> long {
             mcd_mergeEnable(int(a[0]), int(a[1]));
             return 0;
         },
         false},
        {"mcd_verbosePort",
         [](const shell::Args& a) -> long {
             mcd_verbosePort(int(a[0]), int(a[1]));
             return 0;
         },
         false},
        {"mcd_printSockets",
         [](const shell::Args&) -> long {
             mcd_printSockets();
             return 0;
         },
         false},
        {"setTelnetConsole",
         [](const shell::Args&) -> long {
             setTelnetConsole();
             return 0;
         },
         false},
    };
    // The count comes from the array itself, so a new row needs no other change.
    shell::addCommands(commands, sizeof commands / sizeof commands[0]);
}
