// The instrument's RS-485 port end to end: socat makes a pair of pseudo-terminals, the instrument
// takes one end (board.toml [ports] serial) and real RTU masters (python3-pymodbus, mbpoll) the
// other; what they read must be what Modbus/TCP answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "pty_pair.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;
using apptest::PtyPair;

apptest::MasterReply rtuPeer(const std::vector<std::string>& args) {
    return apptest::pythonScript(RTU_PEER_SCRIPT, args);
}

// mbpoll's one poll of holding registers, as the values it prints, space-separated.
std::string mbpoll(const std::string& tty, int address, int first, int count) {
    ChildProcess poll("/usr/bin/mbpoll",
                      {"-m", "rtu", "-b", "38400", "-P", "none", "-a", std::to_string(address), "-t", "4", "-0", "-r",
                       std::to_string(first), "-c", std::to_string(count), "-1", "-o", "2", tty});
    std::istringstream out(poll.readAll());
    poll.wait();
    std::string values, text;
    while (std::getline(out, text)) {
        if (text.empty() || text[0] != '[') continue;
        values += (values.empty() ? "" : " ") + text.substr(text.find_last_of(" \t") + 1);
    }
    return values;
}

std::string withCrc(std::string hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    unsigned crc = 0xFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int b = 0; b < 8; ++b) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
    }
    char tail[5];
    std::snprintf(tail, sizeof tail, "%02x%02x", crc & 0xFF, crc >> 8);
    return hex + tail;
}

// Claims the instrument and writes the settings (parameter address, value) in order; false at the
// first refusal.
bool claimAndSet(const std::string& port, const std::string& password,
                 const std::vector<std::pair<std::string, std::string>>& settings) {
    const auto claimed = apptest::qmMaster({"claim", port, password});
    if (claimed.code != 0) {
        ADD_FAILURE() << "claim: " << claimed.out;
        return false;
    }
    for (const auto& [cisp, value] : settings) {
        const auto set = apptest::qmMaster({"set", port, password, cisp, value});
        if (set.code != 0) {
            ADD_FAILURE() << cisp << ": " << set.out;
            return false;
        }
    }
    return true;
}

// Waits until the engine has run cycles: the clock's Time, which it sets from the real-time clock,
// moves on twice.
void awaitEngineCycles(const std::string& port, const std::string& password) {
    const std::vector<std::string> time{"get", port, password, "0xE8000101", "i32"};
    std::string last = apptest::qmMaster(time).out;
    for (int change = 0; change < 2; ++change) {
        const std::string was = last;
        last = apptest::awaited(time, [&](const std::string& out) { return out != was; });
        ASSERT_NE(last, was) << "the clock stands still";
    }
}

// The instrument on the line end of a pair of pseudo-terminals.
class SerialPort : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ready());
        instrument = std::make_unique<apptest::RunningInstrument>("serial = \"" + pty.line() + "\"\n");
        ASSERT_TRUE(instrument->up()) << instrument->startOutput();
        port = instrument->portText();
    }

    PtyPair pty;
    std::unique_ptr<apptest::RunningInstrument> instrument;
    std::string port;
};

TEST_F(SerialPort, RtuMastersReadWhatModbusTcpAnswers) {
    EXPECT_NE(instrument->startOutput().find("serial port: " + pty.line() + " (the RS-485 port)\n"), std::string::npos)
        << instrument->startOutput();

    const auto tcp = apptest::qmMaster({"regs", port, "121", "2"});
    ASSERT_EQ(tcp.code, 0) << tcp.out;
    for (const char* address : {"1", "255"}) {
        const auto rtu = rtuPeer({"read", pty.peer(), address, "121", "2"});
        EXPECT_EQ(rtu.code, 0) << address << ": " << rtu.out;
        EXPECT_EQ(rtu.out, tcp.out) << address;
    }
    // libmodbus (under mbpoll) addresses RTU slaves 1-247 only.
    EXPECT_EQ(mbpoll(pty.peer(), 1, 121, 2), tcp.out);

    // No answer to a bad CRC, to another slave or to a broadcast; the next answer is still right.
    std::string badCrc = withCrc("010300790002");
    badCrc.back() = badCrc.back() == '0' ? '1' : '0';
    for (const std::string& frame : {badCrc, withCrc("070300790002"), withCrc("000300790002")}) {
        EXPECT_EQ(rtuPeer({"raw", pty.peer(), frame}).out, "none") << frame;
    }
    const auto after = rtuPeer({"read", pty.peer(), "1", "121", "2"});
    EXPECT_EQ(after.out, tcp.out);
}

// The port as a gateway: Modbus/TCP requests for unit 7 reach an RTU server on the other end.
TEST_F(SerialPort, GatewayReachesASerialSlave) {
    const char* const password = "secret42";
    // In configuration mode: Protocol "Modbus Master", then Unit ID Enable "Instrument" (from then
    // on the instrument is its Address, 1, and the test kit's unit 255 goes to the gateway).
    ASSERT_TRUE(claimAndSet(port, password, {{"0xE8000405", "2"}, {"0xFD000000", "1"}, {"0xEA000303", "2"}}));
    {
        ChildProcess server("/usr/bin/python3", {RTU_PEER_SCRIPT, "serve", pty.peer(), "7"});
        ASSERT_NE(server.readUntil("serving"), "");
        const auto read = rtuPeer({"tcp", port, "7", "0", "2"});
        EXPECT_EQ(read.out, "100 101");
        // Beyond the server's registers: its own exception, function code with bit 7, passed on.
        EXPECT_EQ(rtuPeer({"tcp", port, "7", "20", "2"}).out, "exception 2");
        server.signal(SIGTERM);
        server.wait();
    }
    // Nobody answers on the line: exception 4 once the Timeout has passed.
    EXPECT_EQ(rtuPeer({"tcp", port, "7", "0", "2"}).out, "exception 4");
    // The instrument itself still answers as its Address.
    EXPECT_EQ(rtuPeer({"tcp", port, "1", "121", "2"}).out, "3125 1");
}

// A master logs in over the RS-485 port one frame after the other, as over TCP: the loopback
// connection the frames go through is kept, so the login holds for the next frame.
TEST_F(SerialPort, ALoginOverRtuHoldsForTheNextFrames) {
    const char* const password = "secret42";
    ASSERT_TRUE(claimAndSet(port, password, {}));
    EXPECT_EQ(rtuPeer({"login", pty.peer(), "1", "Engineer", password}).out, "1");
    EXPECT_EQ(rtuPeer({"login", pty.peer(), "1", "Engineer", "wrong"}).out, "0");
}

// A serial slave answers a request after the gateway gave up on it, once the next request has gone
// out: that answer is not the next request's, which gets its own.
TEST_F(SerialPort, ALateSerialAnswerIsNotTakenForTheNextRequest) {
    const char* const password = "secret42";
    ASSERT_TRUE(claimAndSet(port, password, {{"0xE8000405", "2"}, {"0xFD000000", "1"}, {"0xEA000303", "2"}}));
    ChildProcess slave("/usr/bin/python3", {RTU_PEER_SCRIPT, "late", pty.peer(), "7", "1.5"});
    ASSERT_NE(slave.readUntil("serving"), "");
    const auto reads = rtuPeer({"tcpseq", port, "7", "0", "2", "0", "5"});
    EXPECT_EQ(reads.out, "exception 4\n100 101 102 103 104");
    slave.signal(SIGTERM);
    slave.wait();
}

// The same with a late answer of the size the next request asks for, which would fit it: RTU has no
// transaction id, so after the time-out the gateway sends nothing for one more Timeout and drops
// what comes meanwhile, as the usual RTU masters recover; the next request gets its own answer.
// At 1200 baud with sixty registers, the answer half a second after the time-out.
TEST_F(SerialPort, ALateAnswerOfTheNextRequestsSizeIsNotTakenForIt) {
    const char* const password = "secret42";
    ASSERT_TRUE(claimAndSet(port, password,
                            {{"0xE8000405", "2"}, {"0xFD000000", "1"}, {"0xFD000001", "2"}, {"0xEA000303", "2"}}));
    // Timeout 1000 ms: the answer comes half a second after it.
    ChildProcess slave("/usr/bin/python3", {RTU_PEER_SCRIPT, "late", pty.peer(), "7", "1.5"});
    ASSERT_NE(slave.readUntil("serving"), "");
    std::string own;
    for (int r = 1; r <= 60; ++r) own += (own.empty() ? "" : " ") + std::to_string(100 + r);
    EXPECT_EQ(rtuPeer({"tcpseq", port, "7", "0", "60", "1", "60"}).out, "exception 4\n" + own);
    slave.signal(SIGTERM);
    slave.wait();
}

// The same at 38400 baud with two registers, whose answer takes 3 ms on the line: the late answer
// comes 0.1 s or 0.5 s after the time-out.
TEST_F(SerialPort, ALateAnswerOfTwoRegistersAt38400IsNotTakenForTheNext) {
    const char* const password = "secret42";
    ASSERT_TRUE(claimAndSet(port, password, {{"0xE8000405", "2"}, {"0xFD000000", "1"}, {"0xEA000303", "2"}}));
    for (const char* late : {"1.1", "1.5"}) {
        ChildProcess slave("/usr/bin/python3", {RTU_PEER_SCRIPT, "late", pty.peer(), "7", late});
        ASSERT_NE(slave.readUntil("serving"), "");
        EXPECT_EQ(rtuPeer({"tcpseq", port, "7", "0", "2", "2", "2"}).out, "exception 4\n102 103") << late;
        slave.signal(SIGTERM);
        slave.wait();
    }
}

// A line that keeps talking (a byte every 10 ms; at 1200 baud no frame ever ends) silences no
// connection: after a time-out each request still gets exception 4 within its Timeout and the one
// more Timeout of the recovery, the next on the same connection and one on another.
TEST_F(SerialPort, ATalkingLineSilencesNoConnection) {
    const char* const password = "secret42";
    ASSERT_TRUE(claimAndSet(port, password,
                            {{"0xE8000405", "2"}, {"0xFD000000", "1"}, {"0xFD000001", "2"}, {"0xEA000303", "2"}}));
    ChildProcess talker("/usr/bin/python3", {RTU_PEER_SCRIPT, "talk", pty.peer(), "30"});
    ASSERT_NE(talker.readUntil("talking"), "");
    const auto seconds = [](const std::string& line) { return std::stod(line.substr(line.rfind(' ') + 1)); };
    // Timeout 1000 ms; two of them, and a little for the exchanges between the tasks.
    constexpr double kBound = 2.2;
    const std::string first = rtuPeer({"tcptimed", port, "7", "0", "1", "0", "1"}).out;
    const std::string::size_type split = first.find('\n');
    ASSERT_NE(split, std::string::npos) << first;
    for (const std::string& read :
         {first.substr(0, split), first.substr(split + 1), rtuPeer({"tcptimed", port, "7", "0", "1"}).out}) {
        EXPECT_EQ(read.rfind("exception 4 ", 0), 0u) << read;
        EXPECT_LE(seconds(read), kBound) << read;
    }
    talker.signal(SIGTERM);
    talker.wait();
}

// The port as ASCII input: a text line received becomes a message in each selected group's
// history, prefixed as the instrument's own texts say.
TEST_F(SerialPort, AnAsciiLineBecomesAGroupMessage) {
    const char* const password = "secret42";
    // Configuration mode, Protocol "ASCII Input", Group 1 on; then back to operating, where group 1
    // records (a new instrument's group 1 is enabled).
    ASSERT_TRUE(claimAndSet(port, password,
                            {{"0xE8000405", "2"}, {"0xFD000000", "2"}, {"0xFD00000A", "1"}, {"0xE8000405", "0"}}));
    EXPECT_EQ(apptest::awaited({"get", port, password, "0xE700020B"}, "3"), "3") << "group 1 recording";
    ASSERT_TRUE(pty.sendAndAwaitTaken("ABC\r\n"));
    // The serial task reads and frames its input in one round: once a second line sent after the
    // first was taken has been taken too, the round that read the first has ended.
    ASSERT_TRUE(pty.sendAndAwaitTaken("DEF\r\n"));
    // The recording block takes the group's messages into the recording task's queue once per
    // engine cycle; the stop has that task write out its queue.
    awaitEngineCycles(port, password);
    ASSERT_EQ(instrument->stop(SIGTERM), 0);

    const fs::path out = instrument->state().parent_path() / "extracted";
    ChildProcess tool(HISTORY_TOOL, {"extract", instrument->state().string(), out.string()});
    const std::string said = tool.readAll();
    ASSERT_EQ(tool.wait(), 0) << said;
    ChildProcess reader("/usr/bin/python3", {RECORDED_EVENTS_SCRIPT, out.string()});
    const std::string events = reader.readAll();
    EXPECT_EQ(reader.wait(), 0);
    std::istringstream lines(events);
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string tail = " (serial)ABC";
        if (line.rfind("message ", 0) == 0 && line.size() > tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            ++found;
    }
    EXPECT_EQ(found, 1) << events;
}

// The PC tool under Unit ID Enable "Instrument" with the port a gateway: every unit but the Address
// goes out on the line, so the tool asks the instrument by the Address it left it answering to
// (or the one given) and nothing goes out on the line; a tool that knows no Address asks 255 once,
// which goes out, and says to give the Address.
TEST_F(SerialPort, ThePcToolAsksOnlyTheInstrumentItselfThroughAGateway) {
    testsupport::TempDir memory;  // the tool's memory of units, this test's own
    const auto tool = [&](const std::string& memoryDir, std::vector<std::string> args) {
        std::vector<std::string> all = {"XDG_STATE_HOME=" + memoryDir,
                                        "/usr/bin/python3",
                                        INSTRUMENT_TOOL_SCRIPT,
                                        "--port",
                                        port,
                                        "--password",
                                        "secret42"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess run("/usr/bin/env", all);
        std::string out = run.readAll();
        return std::make_pair(run.wait(), std::move(out));
    };
    const std::string known = memory.path().string();
    ASSERT_EQ(tool(known, {"leave-lockdown", "secret42"}).first, 0);
    ASSERT_EQ(tool(known, {"set", "qv_comms-sub0-protocol", "Modbus Master"}).first, 0);
    ChildProcess line("/usr/bin/python3", {RTU_PEER_SCRIPT, "heard", pty.peer()});
    ASSERT_NE(line.readUntil("listening"), "");
    auto r = tool(known, {"set", "network-modbus-unit-id-enable", "Instrument"});
    EXPECT_EQ(r, std::make_pair(0, std::string("network-modbus-unit-id-enable@0 = 2 (Instrument)\n")));
    EXPECT_EQ(tool(known, {"get", "qv_instrument-info-im"}), std::make_pair(0, std::string("0\n")));
    EXPECT_EQ(tool(known, {"--unit", "1", "get", "network-modbus-address"}), std::make_pair(0, std::string("1\n")));
    line.signal(SIGTERM);
    EXPECT_EQ(line.readAll(), "none\n") << "nothing for the serial slaves";
    line.wait();

    testsupport::TempDir none;
    ChildProcess again("/usr/bin/python3", {RTU_PEER_SCRIPT, "heard", pty.peer()});
    ASSERT_NE(again.readUntil("listening"), "");
    r = tool(none.path().string(), {"get", "qv_instrument-info-im"});
    EXPECT_EQ(r.first, 1);
    EXPECT_NE(r.second.find("does not answer as unit 255 (exception 4): under Unit ID Enable \"Instrument\" it "
                            "answers only as its Address, which give with --unit"),
              std::string::npos)
        << r.second;
    again.signal(SIGTERM);
    std::string heard = again.readAll();
    again.wait();
    heard.erase(std::remove(heard.begin(), heard.end(), '\n'), heard.end());
    EXPECT_EQ(heard, withCrc("ff68ea0003010001")) << "unit 255 once, no other unit";
}

}  // namespace
