// The network console of the real instrument: opened by setTelnetConsole() typed at its console,
// shut until the Engineer has a password, then a shell for the Engineer's raw socket client.
#include <gtest/gtest.h>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

struct ConsoleReply {
    int code = -1;
    std::string out;
};

// Logs in with the raw socket client (the password goes through its standard input) and runs the
// commands.
ConsoleReply console(int port, const std::string& user, const std::string& password,
                     const std::vector<std::string>& commands = {}) {
    std::vector<std::string> args{CONSOLE_CLIENT_SCRIPT, std::to_string(port), user};
    args.insert(args.end(), commands.begin(), commands.end());
    apptest::ChildProcess client("/usr/bin/python3", args);
    client.writeInput(password + "\n");
    ConsoleReply reply;
    reply.out = client.readAll();
    reply.code = client.wait();
    return reply;
}

TEST(TelnetConsole, EngineerReachesTheMasterDiagnosticsOverTheNetwork) {
    const int telnet = apptest::freeLoopbackPort();
    apptest::RunningInstrument q("telnet = " + std::to_string(telnet) + "\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    q.process().writeInput("setTelnetConsole()\n");
    ASSERT_NE(q.process().readUntil("value = 0 = 0x0"), "");

    // A new instrument: the Engineer has no password, and an empty one never opens the console.
    const ConsoleReply unclaimed = console(telnet, "Engineer", "");
    EXPECT_EQ(unclaimed.code, 1) << unclaimed.out;
    EXPECT_NE(unclaimed.out.find("Login incorrect"), std::string::npos) << unclaimed.out;

    const auto claimed = apptest::qmMaster({"claim", q.portText(), "secret42"});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    const ConsoleReply wrong = console(telnet, "Engineer", "secret43");
    EXPECT_EQ(wrong.code, 1) << wrong.out;
    EXPECT_EQ(wrong.out.find("secret43"), std::string::npos) << "never echoed";
    EXPECT_EQ(console(telnet, "Engineer", "").code, 1);

    const ConsoleReply engineer =
        console(telnet, "Engineer", "secret42", {"mcd_help()", "mcd_verboseDevice(99, 1)", "mcd_printSockets()"});
    ASSERT_EQ(engineer.code, 0) << engineer.out;
    EXPECT_NE(engineer.out.find("mcd_verboseDevice(devNo, on)\r\n"), std::string::npos) << engineer.out;
    EXPECT_NE(engineer.out.find("void mcd_printSockets()\r\n\r\nvalue = 0 = 0x0\n-> "), std::string::npos);
    EXPECT_NE(engineer.out.find("mc_deviceRunnable::getDevice - Sanity Check Failed\r\nvalue = 0 = 0x0\n-> "),
              std::string::npos);
    EXPECT_EQ(engineer.out.find("secret42"), std::string::npos) << "never echoed";
}

}  // namespace
