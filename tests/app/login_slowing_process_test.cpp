// Login slowing on the real instrument, seen in its audit trail ("slowed, ADDRESS" once a burst):
// Modbus masters on other loopback addresses are slowed each by its own address, and so is any
// program on 127.0.0.1; the instrument's own bridges (the web's Modbus connections, the RS-485
// port's) are never slowed as a whole, and a web user's wrong signatures under another user's
// name neither lock that user out nor go unslowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "child_process.h"
#include "pty_pair.h"
#include "recorded_history.h"
#include "testsupport/build_paths.h"
#include "web_instrument.h"

namespace {

using apptest::curl;
using apptest::kWebPassword;
using apptest::qmMaster;

class LoginSlowing : public apptest::WebInstrumentTest {
protected:
    std::string boardSections() const override {
        return serialPort() + "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 4.25\"\npoint_1 = \"mV 2.5\"\n";
    }
    // A [ports] line for the RS-485 port, for a fixture that puts one on a line.
    virtual std::string serialPort() const { return ""; }
    void SetUp() override {
        WebInstrumentTest::SetUp();
        if (HasFatalFailure()) return;
        // Group 1 records, so the audit trail is kept in its history.
        configure({{"set", "0xE700020C", "257", "int"}, {"set", "0xE700020D", "258", "int"}});
        const std::string port = q().portText();
        for (const std::vector<std::string>& command :
             std::vector<std::vector<std::string>>{{"webuser", port, kWebPassword, "5", "Signer", "sign123", "Signing"},
                                                   {"webuser", port, kWebPassword, "6", "Mallory", "mall123"},
                                                   {"manage", port, kWebPassword, "PasswordRetries", "3"},
                                                   {"manage", port, kWebPassword, "RequireSigning", "1"}}) {
            ASSERT_EQ(qmMaster(command).code, 0) << command[0] << " " << command[3];
        }
    }
    // Modbus logins from the loopback address: the security status each ended with.
    // passwords: one or more, space-separated, tried in turn on one connection.
    std::string modbusLogin(const std::string& from, const std::string& user, const std::string& passwords) {
        std::vector<std::string> args{"--from", from, "login", q().portText(), user};
        for (std::size_t at = 0, end = 0; at <= passwords.size(); at = end + 1) {
            end = std::min(passwords.find(' ', at), passwords.size());
            args.push_back(passwords.substr(at, end - at));
        }
        return qmMaster(args).out;
    }
    // A web form login from the loopback address; the session's cookie goes into the jar.
    std::string webLogin(const std::string& from, const std::string& user, const std::string& password) {
        return curl({"--interface", from, "-c", jar(), "--data", "username=" + user + "&password=" + password,
                     https("/auth/login")});
    }
    // Web form logins from one address in one curl run, one after the other: each after the first
    // comes within the wait the one before caused, whatever the host's load.
    std::string webLogins(const std::string& from, const std::string& user, const std::vector<std::string>& passwords) {
        std::vector<std::string> args;
        for (const std::string& password : passwords) {
            if (!args.empty()) args.insert(args.end(), {"--next", "-sk", "-i", "--max-time", "20"});
            args.insert(args.end(), {"--interface", from, "-c", jar(), "--data",
                                     "username=" + user + "&password=" + password, https("/auth/login")});
        }
        return curl(args);
    }
    std::string jar() const { return dir_.str() + "/jar"; }
    // The stopped instrument's audit lines that report slowed logins.
    std::vector<std::string> slowedLines() {
        EXPECT_EQ(q().stop(SIGTERM), 0);
        std::vector<std::string> slowed;
        for (const std::string& e : apptest::recordedEvents(q())) {
            if (e.find(" slowed, ") != std::string::npos) slowed.push_back(e.substr(e.find(" slowed, ") + 9));
        }
        return slowed;
    }

    testsupport::TempDir dir_;
};

// A program on the host connects from 127.0.0.1 as the instrument's own bridges do, but it is none
// of them: its wrong guesses are slowed as any peer's.
TEST_F(LoginSlowing, AProgramOn127001IsSlowedAsAnyPeer) {
    EXPECT_EQ(modbusLogin("127.0.0.1", "Signer", "wrong1 wrong2"), "0 0");
    EXPECT_EQ(slowedLines(), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(LoginSlowing, EachLoopbackMasterIsSlowedByItsOwnAddress) {
    // Two guesses one after the other, so the second comes within the first one's wait whatever the
    // host's load.
    EXPECT_EQ(modbusLogin("127.0.0.3", "Signer", "wrong1 wrong2"), "0 0");
    EXPECT_EQ(modbusLogin("127.0.0.4", "Signer", "wrong3"), "0");
    EXPECT_EQ(slowedLines(), std::vector<std::string>{"127.0.0.3"});
}

TEST_F(LoginSlowing, AWrongWebLoginSlowsItsBrowserAloneNotTheWebsModbusConnection) {
    const std::string refusals = webLogins("127.0.0.5", "Signer", {"bad1", "bad2"});
    const std::size_t first = refusals.find("Invalid password");
    ASSERT_NE(first, std::string::npos) << refusals;
    EXPECT_NE(refusals.find("Invalid password", first + 1), std::string::npos) << refusals;
    EXPECT_NE(webLogin("127.0.0.6", "Signer", "sign123").find("home.html"), std::string::npos);
    EXPECT_EQ(slowedLines(), std::vector<std::string>{"127.0.0.5"});
}

TEST_F(LoginSlowing, WrongSignaturesCountAgainstTheSigningSessionNotTheNamedSigner) {
    ASSERT_NE(webLogin("127.0.0.7", "Mallory", "mall123").find("home.html"), std::string::npos);
    // More wrong guesses at the Signer's password than PasswordRetries allows.
    for (int i = 0; i < 5; ++i) {
        const auto reply = apptest::body(curl({"--interface", "127.0.0.7", "-b", jar(), "--data-urlencode", "su=Signer",
                                               "--data-urlencode", "sp=guess" + std::to_string(i), "--data-urlencode",
                                               "note=Charge 7", https("/api/v1/instruments/1/signing")}));
        EXPECT_EQ(reply.value("error", ""), "Signing error") << reply.dump();
    }
    // The Signer still logs in; the guessing session's own user is locked out.
    EXPECT_EQ(modbusLogin("127.0.0.8", "Signer", "sign123"), "1");
    EXPECT_EQ(modbusLogin("127.0.0.9", "Mallory", "mall123"), "3");
    EXPECT_EQ(slowedLines(), std::vector<std::string>{"127.0.0.7"});
}

// The instrument with its RS-485 port on a pseudo-terminal, an RTU master on the other end.
class LoginSlowingWithSerialLine : public LoginSlowing {
protected:
    std::string serialPort() const override { return "serial = \"" + pty_.line() + "\"\n"; }
    // An RTU master's logins on address 1 with each password in turn: the Statuses they ended with.
    std::string rtuLogin(const std::string& user, const std::vector<std::string>& passwords) {
        std::vector<std::string> args{RTU_PEER_SCRIPT, "login", pty_.peer(), "1", user};
        args.insert(args.end(), passwords.begin(), passwords.end());
        apptest::ChildProcess peer("/usr/bin/python3", args);
        std::string out = peer.readAll();
        peer.wait();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    apptest::PtyPair pty_;
};

// Wrong logins over the RS-485 port and from a browser: each bridge's users are slowed by their own
// standing (the browser by its address), never the bridge as a whole, so neither slows the other
// and a program on 127.0.0.1 is not slowed by them either.
TEST_F(LoginSlowingWithSerialLine, TheBridgesAreNotSlowedByEachOthersFailures) {
    ASSERT_TRUE(pty_.ready());
    // Guesses at a name nobody has (no account to lock), one after the other: a slowed peer's fourth
    // would wait 4 s after the third, longer than an RTU login takes.
    EXPECT_EQ(rtuLogin("Nobody", {"bad1", "bad2", "bad3", "bad4"}), "0 0 0 0");
    const std::string refusals = webLogins("127.0.0.5", "Signer", {"bad3", "bad4"});
    EXPECT_NE(refusals.find("Invalid password"), std::string::npos) << refusals;
    EXPECT_NE(webLogin("127.0.0.6", "Signer", "sign123").find("home.html"), std::string::npos);
    EXPECT_EQ(rtuLogin("Mallory", {"mall123"}), "1");
    EXPECT_EQ(modbusLogin("127.0.0.1", "Signer", "sign123"), "1");
    EXPECT_EQ(slowedLines(), std::vector<std::string>{"127.0.0.5"});
}

}  // namespace
