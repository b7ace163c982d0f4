// Login slowing on the real instrument, seen in its audit trail ("slowed, ADDRESS" once a burst):
// Modbus masters on other loopback addresses are slowed each by its own address, the web's own
// Modbus connection is never slowed as a whole, and a web user's wrong signatures under another
// user's name neither lock that user out nor go unslowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "recorded_history.h"
#include "web_instrument.h"

namespace {

using apptest::curl;
using apptest::kWebPassword;
using apptest::qmMaster;

class LoginSlowing : public apptest::WebInstrumentTest {
protected:
    std::string boardSections() const override {
        return "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV 4.25\"\npoint_1 = \"mV 2.5\"\n";
    }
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

}  // namespace
