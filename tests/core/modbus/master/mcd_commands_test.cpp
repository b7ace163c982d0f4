// The shell diagnostics: the help text byte for byte, and a device number that does not exist.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "master/mc_diagnostics.h"
#include "shell/console_out.h"

namespace {

// What fn writes to the console.
std::string consoleOf(void (*fn)()) {
    // One end takes the place of the console and the other is read back. fn runs to its end before
    // anything is read, so its whole output has to fit in the socket buffer, or its write would
    // block.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return "";
    ioGlobalStdSet(1, pair[0]);
    fn();
    // Takes the console off the pair before its ends are closed, so later output does not go to a
    // closed descriptor.
    ioGlobalStdSet(1, -1);
    // Marks the end of the output: the loop below reads what is buffered and then gets 0. Without
    // it read would wait forever, as pair[0] is still open.
    shutdown(pair[0], SHUT_WR);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = read(pair[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(pair[0]);
    close(pair[1]);
    return got;
}

TEST(McdCommands, HelpText) {
    EXPECT_EQ(consoleOf(mcd_help),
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
              "\r\n");
}

// The last check depends on no devices having been made earlier in this program, so that -1 has
// none to visit. The lambdas capture nothing, which lets them convert to the plain function
// pointer consoleOf takes.
TEST(McdCommands, UnknownDeviceIsASanityMessage) {
    EXPECT_EQ(consoleOf([] { mcd_verboseDevice(99, 1); }), "mc_deviceRunnable::getDevice - Sanity Check Failed\r\n");
    EXPECT_EQ(consoleOf([] { mcd_mergeEnable(40, 1); }), "mc_deviceRunnable::getDevice - Sanity Check Failed\r\n");
    EXPECT_EQ(consoleOf([] { mcd_verboseDevice(-1, 1); }), "") << "-1 with no devices touches nothing";
}

}  // namespace
