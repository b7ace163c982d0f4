// tools/instrument.py, the PC-side command a user follows the README with, run against the real
// instrument; every effect is checked from outside: the test kit's pymodbus master, curl's login
// on the web server, Python's ftplib on the FTP server, the recorded history.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "recorded_history.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"
#include "web_instrument.h"

namespace {

using apptest::qmMaster;

const std::string kPassword = "secret42";
constexpr const char* kInstrumentMode = "0xE8000405";  // 2 configuration, 0 operating
// An AI2 in slot 0 whose channels measure the millivolts given.
std::string ai2(double mv1, double mv2) {
    std::ostringstream s;
    s << "[slot_0]\nident = 64\nversion = 203\npoint_0 = \"mV " << mv1 << "\"\npoint_1 = \"mV " << mv2 << "\"\n";
    return s.str();
}

struct Ports {
    int http = apptest::freeLoopbackPort();
    int https = apptest::freeLoopbackPort();
    int history = apptest::freeLoopbackPort();
    int ftp = apptest::freeLoopbackPort();
    std::string lines() const {
        return "http = " + std::to_string(http) + "\nhttps = " + std::to_string(https) +
               "\nhistory = " + std::to_string(history) + "\nftp = " + std::to_string(ftp) + "\n";
    }
};

// The command with the Engineer's password, its port taken from the state directory's board.toml.
apptest::ProgramReply tool(const apptest::RunningInstrument& q, const std::vector<std::string>& args,
                           const std::string& password = kPassword) {
    std::vector<std::string> all = {INSTRUMENT_TOOL_SCRIPT, "--state", q.state().string(), "--password", password};
    all.insert(all.end(), args.begin(), args.end());
    return apptest::runProgram("/usr/bin/python3", all);
}

std::string mode(const apptest::RunningInstrument& q) {
    return qmMaster({"get", q.portText(), kPassword, kInstrumentMode}).out;
}

std::string webLogin(const Ports& ports, const std::string& user, const std::string& password) {
    return apptest::curl({"--data", "username=" + user + "&password=" + password,
                          "https://127.0.0.1:" + std::to_string(ports.https) + "/auth/login"});
}

// The FTP login's exit code (0 logged in, 1 refused) and what the client printed.
apptest::ProgramReply ftpLogin(const Ports& ports, const std::string& user, const std::string& password) {
    return apptest::runProgram("/usr/bin/python3", {FTP_CLIENT_SCRIPT, std::to_string(ports.ftp), user, password});
}

constexpr const char* kWebIn = "{\"redirect\":\"home.html\"}";
constexpr const char* kNoWebPermission = "User does not have web access permission";

// A user added by the command reaches the web server and the FTP server only with the permissions it
// grants; granted in operation and taken in configuration mode, the instrument stays in the mode it
// was in each time. A new password replaces both of the user's passwords.
TEST(InstrumentTool, AUserGetsAndLosesWebAndFtpAccessAndTheModeStaysAsItWas) {
    const Ports ports;
    apptest::RunningInstrument q(ports.lines());
    ASSERT_TRUE(q.up()) << q.startOutput();
    auto r = tool(q, {"leave-lockdown", kPassword}, "");
    ASSERT_EQ(r.code, 0) << r.out;
    r = tool(q, {"set", "qv_web-sub0-server-enable", "enabled"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "qv_web-sub0-server-enable@0 = 1 (Enabled)\n");
    EXPECT_EQ(mode(q), "0") << "back in operation after the configuration it took";
    // Opened on the first cycle, reopened after the configuration.
    for (int opened = 0; opened < 2; ++opened) ASSERT_NE(q.process().readUntil("WEB - Server address"), "");
    ASSERT_TRUE(
        apptest::waitUntil(std::chrono::seconds(60), [&] { return apptest::loopbackPortAccepts(ports.https); }));

    r = tool(q, {"add-user", "Alice", "alice123"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "user 5 Alice added (EditOwnPassword)\n");
    EXPECT_EQ(qmMaster({"login", q.portText(), "Alice", "alice123"}).out, "1") << "a Modbus login";
    EXPECT_NE(webLogin(ports, "Alice", "alice123").find(kNoWebPermission), std::string::npos);
    EXPECT_EQ(ftpLogin(ports, "Alice", "alice123").code, 1) << "no remote connection yet";

    r = tool(q, {"grant", "Alice", "webserver", "RemoteConnection"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "user 5 Alice: WebServer RemoteConnection granted\n");
    EXPECT_EQ(mode(q), "0");
    EXPECT_NE(webLogin(ports, "Alice", "alice123").find(kWebIn), std::string::npos);
    const auto ftp = ftpLogin(ports, "Alice", "alice123");
    EXPECT_EQ(ftp.code, 0) << ftp.out;
    EXPECT_NE(ftp.out.find("\n230 "), std::string::npos) << ftp.out;

    // In configuration mode the web server closes; the instrument stays in it after the change.
    ASSERT_EQ(qmMaster({"config", q.portText(), kPassword, "on"}).code, 0);
    r = tool(q, {"revoke", "Alice", "WebServer"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "user 5 Alice: WebServer revoked\n");
    EXPECT_EQ(mode(q), "2");
    ASSERT_EQ(qmMaster({"config", q.portText(), kPassword, "off"}).code, 0);
    ASSERT_NE(q.process().readUntil("WEB - Server address"), "");
    ASSERT_TRUE(
        apptest::waitUntil(std::chrono::seconds(60), [&] { return apptest::loopbackPortAccepts(ports.https); }));
    EXPECT_NE(webLogin(ports, "Alice", "alice123").find(kNoWebPermission), std::string::npos);
    EXPECT_EQ(ftpLogin(ports, "Alice", "alice123").code, 0) << "the other permission stays";

    r = tool(q, {"set-password", "Alice", "newpass9"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "user 5 Alice: password set\n");
    EXPECT_EQ(ftpLogin(ports, "Alice", "newpass9").code, 0);
    EXPECT_EQ(ftpLogin(ports, "Alice", "alice123").code, 1);
    EXPECT_EQ(qmMaster({"login", q.portText(), "Alice", "newpass9"}).out, "1");
    // Logged in as herself, with the new password, she may not edit the users.
    r = tool(q, {"--user", "Alice", "grant", "Alice", "WebServer"}, "newpass9");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("Alice may not edit the users"), std::string::npos) << r.out;
    EXPECT_EQ(q.stop(SIGTERM), 0);
}

// A parameter named as the reference names it: a channel's value with its units and its status as a
// pymodbus master reads their registers, an interval by its enumeration text and a group's name
// written in operation and in configuration mode, each mode as it was afterwards.
TEST(InstrumentTool, ParametersAreReadAndWrittenByTheirReferenceNames) {
    apptest::RunningInstrument q(ai2(4.25, 2.5));
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    const std::string pv = apptest::awaited({"float", port, "257"}, apptest::near(2.5, 0.01));
    const std::string units = qmMaster({"get", port, kPassword, "0x8E010118", "text"}).out;
    auto r = tool(q, {"get", "io_module-main-pv@0.1"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, pv + " " + units + "\n") << "register 257 is slot 0's channel 1";
    EXPECT_EQ(qmMaster({"regs", port, "2064", "1"}).out, "0");
    r = tool(q, {"get", "io_module-main-status@0.1"});
    EXPECT_EQ(r.out, "0 (Ok)\n");

    r = tool(q, {"set", "qv_group-recording-intervala@1", "2 SECS"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "qv_group-recording-intervala@1 = 4 (2 secs)\n");
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xE7010205", "i32"}).out, "4");
    EXPECT_EQ(mode(q), "0");

    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    r = tool(q, {"set", "qv_group-trend-descriptor@2", "Boiler house"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "qv_group-trend-descriptor@2 = Boiler house\n");
    EXPECT_EQ(mode(q), "2");
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xE702010B", "text"}).out, "Boiler house");
    EXPECT_EQ(tool(q, {"get", "qv_group-trend-descriptor@2"}).out, "Boiler house\n");
    EXPECT_EQ(q.stop(SIGTERM), 0);
}

// The tool sets each Unit ID Enable and back, and reads in each: it addresses the instrument by the
// unit it answers to, 255, or under "Instrument" its Address (also one changed there), and puts the
// mode back through that route, so the instrument never stays in configuration mode.
TEST(InstrumentTool, EveryUnitIdEnableIsSetAndLeftAndTheToolReadsInEach) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    const auto says = [&](const std::vector<std::string>& args, const std::string& out) {
        const auto r = tool(q, args);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, out + "\n");
    };
    const char* const enable = "network-modbus-unit-id-enable";
    for (const std::string setting : {"Loose", "Instrument", "Strict"}) {
        SCOPED_TRACE(setting);
        const std::string number = setting == "Loose" ? "1" : setting == "Instrument" ? "2" : "0";
        says({"set", enable, setting}, std::string(enable) + "@0 = " + number + " (" + setting + ")");
        says({"get", "qv_instrument-info-im"}, "0");
        says({"get", "network-modbus-address"}, "1");
        if (number == "2") {
            says({"set", "network-modbus-address", "7"}, "network-modbus-address@0 = 7");
            says({"get", "qv_instrument-info-im"}, "0");
            says({"--unit", "7", "get", "network-modbus-address"}, "7");
            says({"set", "network-modbus-address", "1"}, "network-modbus-address@0 = 1");
        }
        says({"set", enable, "Strict"}, std::string(enable) + "@0 = 0 (Strict)");
        EXPECT_EQ(mode(q), "0") << "operating, and unit 255 answered again";
    }
}

// The archive servers' accounts: a user name reads back as written, a password never, neither in
// the tool's output nor in the registers, though the instrument holds it.
TEST(InstrumentTool, ArchiveAccountsReadBackTheirUsersButNeverTheirPasswords) {
    apptest::RunningInstrument q(ai2(4.25, 2.5));
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    for (const char* server : {"primary", "sec"}) {
        const std::string user = std::string("network-archiving-") + server + "-user";
        const std::string password = std::string("network-archiving-") + server + "-password";
        auto r = tool(q, {"get", user});
        EXPECT_EQ(r.out, "anonymous\n") << user << " as a cold start leaves it";
        r = tool(q, {"set", user, "archiver"});
        EXPECT_EQ(r.out, user + "@0 = archiver\n");
        r = tool(q, {"set", password, "Arch-pass1"});
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, password + "@0 = (a password: never read back)\n");
        EXPECT_EQ(tool(q, {"get", password}).out, "(a password: never read back)\n");
    }
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, "0xEA000203", "text"}).out.find("Arch"), std::string::npos);
    EXPECT_EQ(mode(q), "0");
    EXPECT_EQ(q.stop(SIGTERM), 0);
}

// `record` points a group at module channels (a second call replaces the first's points), sets its
// interval and turns it on; the history then holds what the channels measured, at that interval.
TEST(InstrumentTool, RecordPointsAGroupAtChannelsAndTheHistoryHoldsThem) {
    apptest::RunningInstrument q(ai2(1, 9));
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    ASSERT_EQ(tool(q, {"record", "2", "0.1", "0.0", "0.1"}).code, 0);
    const auto r = tool(q, {"record", "2", "0.0", "0.1", "--interval", "0.25 sec"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out, "group 2 records 0.0, 0.1 every 0.25 sec\n");
    EXPECT_EQ(mode(q), "0");
    // Group 2's Point1 to Point3: module 1 (slot 0) channels 1 and 2, then none.
    const char* const points[] = {"0xE701020C", "0xE701020D", "0xE701020E"};
    const char* const words[] = {"257", "258", "0"};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(qmMaster({"get", port, kPassword, points[k], "int"}).out, words[k]) << k;
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xE7010203"}).out, "1") << "Enable";
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xE7010205", "i32"}).out, "1") << "0.25 sec";
    EXPECT_EQ(apptest::awaited({"get", port, kPassword, "0xE701020B"}, "3"), "3") << "Enabled";

    // Each channel measures a second value, once it was seen on the first.
    q.writeBoard(ai2(2.5, 7.75));
    q.process().signal(SIGUSR2);
    EXPECT_TRUE(apptest::near(2.5, 0.01)(apptest::awaited({"float", port, "256"}, apptest::near(2.5, 0.01))));
    EXPECT_TRUE(apptest::near(7.75, 0.01)(apptest::awaited({"float", port, "257"}, apptest::near(7.75, 0.01))));
    EXPECT_EQ(q.stop(SIGTERM), 0);

    // Group 2's file: "file PATH SEQUENCE STOP POINTS HEADER", then "sample TIME V1 S1 V2 S2".
    std::vector<std::vector<double>> samples;
    bool groupTwo = false;
    for (const std::string& line : apptest::recordedLines(q, RECORDED_SAMPLES_SCRIPT)) {
        std::istringstream in(line);
        std::string kind, path, sequence, stop;
        int points = 0;
        in >> kind;
        if (kind == "file") {
            in >> path >> sequence >> stop >> points;
            const std::string stem = std::filesystem::path(path).stem().string();
            groupTwo = points == 2 && stem.size() >= 8 && stem.substr(stem.size() - 8, 2) == "01";
        } else if (kind == "sample" && groupTwo) {
            std::vector<double> values;
            for (double v = 0; in >> v;) values.push_back(v);
            samples.push_back(values);
        }
    }
    ASSERT_GE(samples.size(), 2u);
    const auto holds = [&](std::size_t point, double first, double then) {
        std::size_t seen = 0;
        for (const auto& s : samples) {
            const double wanted = seen == 0 ? first : then;
            if (seen < 2 && s.size() == 5 && s[2 + 2 * point] == 0 && std::abs(s[1 + 2 * point] - wanted) <= 0.01)
                ++seen;
        }
        return seen == 2;
    };
    EXPECT_TRUE(holds(0, 1, 2.5)) << "channel 0.0, in order";
    EXPECT_TRUE(holds(1, 9, 7.75)) << "channel 0.1, in order";
    // 0.25 s apart: two ticks of 125 ms. A cycle the host made late records its one sample at its
    // own tick, which may fall between two grid points: one tick before the next.
    std::vector<double> gaps;
    for (std::size_t k = 1; k < samples.size(); ++k) gaps.push_back(samples[k][0] - samples[k - 1][0]);
    ASSERT_FALSE(gaps.empty());
    EXPECT_GE(*std::min_element(gaps.begin(), gaps.end()), 1);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    EXPECT_EQ(gaps[gaps.size() / 2], 2) << "most samples 0.25 s apart";
}

// One `set` writes several parameters in one stay in configuration mode (the recording pauses
// once, not once a parameter); a wrong value among them is refused before any is written, and one
// the instrument refuses is said with what was written before it.
TEST(InstrumentTool, SetWritesSeveralParametersInOneStayInConfiguration) {
    apptest::RunningInstrument q(ai2(1, 2));
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    ASSERT_EQ(tool(q, {"record", "1", "0.0"}).code, 0) << "group 1 keeps the audit trail";
    auto r = tool(q, {"set", "qv_group-trend-descriptor@0", "Boiler", "io_module-main-descriptor@0.0", "Flue gas",
                      "qv_group-recording-intervala@0", "2 secs"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out,
              "qv_group-trend-descriptor@0 = Boiler\nio_module-main-descriptor@0.0 = Flue gas\n"
              "qv_group-recording-intervala@0 = 4 (2 secs)\n");
    EXPECT_EQ(mode(q), "0");
    r = tool(q, {"set", "qv_group-trend-descriptor@0", "Other", "qv_group-recording-intervala@0", "3 secs"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(tool(q, {"get", "qv_group-trend-descriptor@0"}).out, "Boiler\n");
    // A value the instrument refuses: the ones written before it are named with their values, the
    // refused one is named, the ones after it are not written, and the mode is put back.
    r = tool(q, {"set", "qv_group-trend-descriptor@0", "Kettle", "io_module-main-filter@0.0", "100",
                 "io_module-main-descriptor@0.0", "Stack"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("qv_group-trend-descriptor@0 = Kettle\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("io_module-main-filter@0.0 not written: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the ones after it are not written either"), std::string::npos) << r.out;
    EXPECT_EQ(mode(q), "0");
    EXPECT_EQ(tool(q, {"get", "io_module-main-descriptor@0.0"}).out, "Flue gas\n");
    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<std::string> events = apptest::recordedEvents(q);
    EXPECT_EQ(apptest::countOf(events, "message 128 Engineer,Instrument.Info.IM 0>2"), 3u)
        << "one stay for `record`, one for each `set` the instrument took\n"
        << apptest::joined(events);
}

// The audit trail names the user in every record of a user's change and says what changed: the
// new user's passwords, a password change, each permission granted.
TEST(InstrumentTool, TheAuditTrailNamesTheUserAndWhatChanged) {
    apptest::RunningInstrument q(ai2(1, 2));
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    ASSERT_EQ(tool(q, {"record", "1", "0.0"}).code, 0) << "group 1 keeps the audit trail";
    ASSERT_EQ(tool(q, {"add-user", "Fred", "Fred-pass1"}).code, 0);
    ASSERT_EQ(tool(q, {"set-password", "Fred", "Fred-pass2"}).code, 0);
    // Every permission Fred does not hold yet, by the security text's name and the record's text.
    const std::pair<const char*, const char*> granted[] = {
        {"EditAllPasswords", "Edit All Passwords"},
        {"ChangeAlarmSetpoints", "Change Alarm Setpoints"},
        {"AlarmAcknowledge", "Alarm Acknowledge"},
        {"SetClock", "Set Clock"},
        {"Adjust", "Adjust"},
        {"ArchivingControl", "Archiving Control"},
        {"FullConfiguration", "Full Configuration"},
        {"EditAccessPermissions", "Edit Access Permissions"},
        {"BatchControl", "Batch Control"},
        {"Signing", "Signing"},
        {"Authorising", "Authorising"},
        {"EditOutputChannelDefault", "Edit Output Channel Default"},
        {"ForcePasswordChange", "Force Password Change"},
        {"EnterBatchData", "Enter Batch Data"},
        {"WebServer", "Web Server"},
        {"RemoteConnection", "Remote Connection Enable Changed"},
        {"AccountDisabled", "Account Disabled"},
    };
    std::vector<std::string> grant = {"grant", "Fred"};
    for (const auto& [name, text] : granted) grant.push_back(name);
    const auto r = tool(q, grant);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(q.stop(SIGTERM), 0);

    const std::vector<std::string> events = apptest::recordedEvents(q);
    EXPECT_EQ(apptest::countOf(events, "message 128 Fred, Password Changed ***>***"), 2u) << apptest::joined(events);
    EXPECT_EQ(apptest::countOf(events, "message 128 Fred, Remote Password Changed ***>***"), 2u);
    for (const auto& [name, text] : granted) {
        EXPECT_EQ(apptest::countOf(events, std::string("message 128 Fred, ") + text + " 0>1"), 1u) << name;
    }
    for (const std::string& e : events) {
        EXPECT_NE(e.rfind("message 128 , ", 0), 0u) << "a record without its user: " << e;
        EXPECT_EQ(e.find(",  "), std::string::npos) << "a record without what changed: " << e;
    }
}

// What the command refuses, it refuses with the reason, and the instrument keeps what it had: the
// users, their permissions, the parameters, the mode. Wrong arguments exit 2, refusals by the
// instrument 1.
TEST(InstrumentTool, RefusalsSayWhyAndChangeNothing) {
    apptest::RunningInstrument q(ai2(1, 2));
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    ASSERT_EQ(tool(q, {"add-user", "Bob", "bob12345"}).code, 0);
    const std::string longText(21, 'x');
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const Case cases[] = {
        {{"leave-lockdown", "other"}, 1, "the Engineer has a password already"},
        {{"grant", "Bob", "WebServer", "Teleport"}, 2, "no permission 'Teleport': one of AccountDisabled,"},
        {{"grant", "Nobody", "WebServer"}, 2, "no user 'Nobody'"},
        {{"grant", "Bob"}, 2, "name a user and at least one permission"},
        {{"grant", "Operator", "WebServer"}, 1, "the instrument did not take the change"},
        {{"revoke", "Admin.local", "FullConfiguration"}, 1, "the instrument did not take the change"},
        {{"add-user", "Bob", "other123"}, 2, "there is a user 'Bob' already"},
        {{"add-user", longText, "pass1234"}, 2, "a user name takes 1 to 20 characters"},
        {{"add-user", "Carol", longText}, 2, "a password takes 1 to 20 characters"},
        {{"set-password", "Bob", ""}, 2, "a password takes 1 to 20 characters"},
        {{"get", "qv_group-recording-intervalx"}, 2, "did you mean qv_group-recording-intervalb"},
        {{"get", "qv_group-recording-intervala@30"}, 2, "instances 0 to 29"},
        {{"get", "io_module-main-pv@16.0"}, 2, "CLASS.INSTANCE with CLASS 0 to 15 and instances 0 to 15"},
        {{"get", "qv_group-recording-enable@0.1"}, 2, "instances 0 to 29"},
        {{"set", "io_module-main-pv@0.0", "5"}, 2, "io_module-main-pv@0.0 is read-only"},
        {{"set", "qv_group-recording-intervala", "3 secs"}, 2, "takes one of \"0.125 sec\""},
        {{"set", "qv_group-recording-intervala", "16"}, 2, "takes one of"},
        {{"set", "qv_group-trend-descriptor", longText}, 2, "takes at most 20 characters"},
        {{"set", "qv_group-recording-point1", "70000"}, 2, "is outside -32768 .. 32767"},
        {{"set", "qv_group-recording-point1", "two"}, 2, "'two' is no such number"},
        {{"record", "31", "0.0"}, 2, "groups are 1 to 30"},
        {{"record", "1", "16.0"}, 2, "SLOT.CHANNEL with SLOT 0 to 15 and CHANNEL 0 to 15"},
        {{"record", "1", "0.0", "--interval", "3 secs"}, 2, "takes one of"},
    };
    for (const Case& c : cases) {
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        const auto r = tool(q, c.args);
        EXPECT_EQ(r.code, c.code) << args << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << args << r.out;
    }
    std::vector<std::string> tooMany = {"record", "1"};
    for (int k = 0; k < 241; ++k) tooMany.push_back("0.0");
    auto r = tool(q, tooMany);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("a group records at most 240 points"), std::string::npos) << r.out;
    r = tool(q, {"get", "qv_group-recording-intervala"}, "wrong");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("the login of Engineer was refused"), std::string::npos) << r.out;

    EXPECT_EQ(mode(q), "0");
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, "0xE7000205", "i32"}).out, "6") << "10 secs, as it was";
    EXPECT_EQ(qmMaster({"get", q.portText(), kPassword, "0xE700020C", "int"}).out, "0") << "no point";
    EXPECT_EQ(qmMaster({"login", q.portText(), "Bob", "bob12345"}).out, "1") << "Bob keeps his password";
    EXPECT_EQ(q.stop(SIGTERM), 0);
}

// A master's connection to the instrument's Modbus/TCP port from a loopback address of its own,
// served one read; -1 when it was not.
int servedMaster(const std::string& from, int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(s), -1;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(static_cast<u_short>(port));
    const unsigned char read[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x79, 0x00, 0x01};
    unsigned char reply[16];
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || send(s, read, sizeof read, 0) != sizeof read ||
        recv(s, reply, sizeof reply, 0) <= 0)
        return close(s), -1;
    return s;
}

// Where the tool is not served it says why, from the first answer: with the instrument's four
// slots for masters taken (it closes the connection unanswered), and at a port that speaks no
// Modbus/TCP (the telnet console's greets every connection with "User: "), not its time-out.
TEST(InstrumentTool, SaysWhenTheSlotsAreTakenAndWhenThePortSpeaksNoModbus) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    ASSERT_EQ(tool(q, {"leave-lockdown", kPassword}, "").code, 0);
    std::vector<int> masters;
    for (int k = 11; k <= 14; ++k) {
        masters.push_back(servedMaster("127.0.0." + std::to_string(k), q.port()));
        ASSERT_GE(masters.back(), 0) << k;
    }
    auto r = tool(q, {"get", "qv_instrument-info-im"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("127.0.0.1 port " + q.portText() +
                         " closed the connection without an answer: the instrument's four connection slots for "
                         "masters are all taken; try again once one is free"),
              std::string::npos)
        << r.out;
    for (const int m : masters) close(m);
    EXPECT_EQ(apptest::awaited({"get", q.portText(), kPassword, kInstrumentMode},
                               [](const std::string& out) { return out == "0"; }),
              "0");
    EXPECT_EQ(tool(q, {"get", "qv_instrument-info-im"}).out, "0\n") << "served once a slot is free";

    const std::string board = apptest::readFile(q.state() / "board.toml");
    const std::size_t at = board.find("\ntelnet = ");
    ASSERT_NE(at, std::string::npos) << board;
    const std::string telnet = std::to_string(std::stoi(board.substr(at + 10)));
    q.process().writeInput("setTelnetConsole()\n");
    ASSERT_TRUE(
        apptest::waitUntil(std::chrono::seconds(60), [&] { return apptest::loopbackPortAccepts(std::stoi(telnet)); }));
    r = tool(q, {"--port", telnet, "get", "qv_instrument-info-im"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("127.0.0.1 port " + telnet + " does not speak Modbus/TCP: it answered b'User: '"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(q.stop(SIGTERM), 0);
}

}  // namespace
