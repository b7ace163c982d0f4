// The instrument as a Modbus master, configured over Modbus by the test kit's master as a user
// would: it polls a pymodbus slave on 127.0.0.5, writes into it, identifies it by a search and sees
// it go away.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::awaited;
using apptest::awaitedWithin;
using apptest::ChildProcess;
using apptest::qmMaster;

const char* const kPassword = "secret42";
const char* const kAddress = "127.0.0.5";

// Slave 1 (instance 0), slave 2 (instance 1), data items 1 and 2 (instances 32 and 33).
constexpr const char* kS1Online = "0xF7000100";
constexpr const char* kS1Address = "0xF7000102";
constexpr const char* kS1Unit = "0xF7000103";
constexpr const char* kS1CommsFailure = "0xF700010D";
constexpr const char* kS1Total = "0xF7000200";
constexpr const char* kS1Successful = "0xF7000201";
constexpr const char* kS1Ping = "0xF7000211";
constexpr const char* kS2Address = "0xF7010102";
constexpr const char* kS2Timeout = "0xF7010105";
constexpr const char* kS2BlockSize = "0xF7010106";
constexpr const char* kS2Search = "0xF7010107";
constexpr const char* kS2Result = "0xF7010108";
constexpr const char* kS2Profile = "0xF701010C";
constexpr const char* kS2Descriptor = "0xF7010101";
constexpr const char* kI1List = "0xF720030A";
constexpr const char* kI1Address = "0xF7200302";
constexpr const char* kI1Function = "0xF7200303";
constexpr const char* kI1Type = "0xF7200304";
constexpr const char* kI1Priority = "0xF7200305";
constexpr const char* kI1PV = "0xF7200301";
constexpr const char* kI1Status = "0xF7200309";
constexpr const char* kI2List = "0xF721030A";
constexpr const char* kI2Address = "0xF7210302";
constexpr const char* kI2Function = "0xF7210303";
constexpr const char* kI2Priority = "0xF7210305";
constexpr const char* kI2Value = "0xF7210306";

apptest::MasterReply peer(const std::vector<std::string>& args) {
    return apptest::pythonScript(MODBUS_SLAVE_PEER, args);
}

void set(const std::string& port, const char* cisp, const std::string& value, const char* type = nullptr) {
    std::vector<std::string> args{"set", port, kPassword, cisp, value};
    if (type != nullptr) args.emplace_back(type);
    const auto reply = qmMaster(args);
    ASSERT_EQ(reply.code, 0) << cisp << " := " << value << ": " << reply.out;
}

TEST(ModbusMasterProcess, PollsWritesAndIdentifiesAPymodbusSlave) {
    auto server = std::make_unique<ChildProcess>("/usr/bin/python3",
                                                 std::vector<std::string>{MODBUS_SLAVE_PEER, "serve", kAddress});
    const std::string slavePort = server->readLine();
    ASSERT_FALSE(slavePort.empty()) << "the pymodbus slave did not start";
    apptest::RunningInstrument q("modbus_master = " + slavePort + "\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);

    // The settings change in configuration; Online and the rest of the run in operation.
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    // Slave 1 on the server, data item 1 reads its register 10 as INT at High priority.
    ASSERT_EQ(qmMaster({"settext", port, kPassword, kS1Address, kAddress}).code, 0);
    EXPECT_EQ(qmMaster({"get", port, kPassword, kS1Address, "text"}).out, kAddress);
    set(port, kS1Unit, "1");
    set(port, kI1List, "250");
    set(port, kI1Address, "10", "float");
    set(port, kI1Function, "3");
    set(port, kI1Type, "2");
    set(port, kI1Priority, "0");
    // Data item 2 writes 12.5 as REAL into registers 20-21.
    set(port, kI2List, "250");
    set(port, kI2Function, "16");
    set(port, kI2Address, "20", "float");
    set(port, kI2Priority, "0");
    set(port, kI2Value, "12.5", "float");
    ASSERT_EQ(qmMaster({"settext", port, kPassword, kS2Address, kAddress}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    // In operation a slave's settings stay as they are; Online is the operator's.
    EXPECT_NE(qmMaster({"set", port, kPassword, kS1Unit, "2"}).code, 0);
    set(port, kS1Online, "1");

    EXPECT_EQ(awaited({"get", port, kPassword, kI1PV}, "1234"), "1234");
    EXPECT_EQ(qmMaster({"get", port, kPassword, kI1Status}).out, "0");
    // The shell diagnostics trace slave 1's exchanges: item 1's read of register 10, and its reply.
    q.process().writeInput("mcd_verboseDevice(0, 1)\n");
    const std::string trace = q.process().readUntil("0x2 0x4 0xD2 \r\n");
    EXPECT_NE(trace.find("Host = 127.0.0.5:1\r\nFunction = 0x3\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("0x3 0x0 0xA 0x0 0x1 \r\n"), std::string::npos) << "register 10, one register: " << trace;
    EXPECT_NE(trace.find("0x2 0x4 0xD2 \r\n"), std::string::npos) << "1234: " << trace;
    q.process().writeInput("mcd_verboseDevice(0, 0)\n");
    std::string written;
    apptest::waitUntil(apptest::kAwaitBound, [&] {
        written = peer({"read", kAddress, slavePort, "20", "2"}).out;
        return written == "16712 0";
    });
    EXPECT_EQ(written, "16712 0");  // 0x4148 0x0000
    EXPECT_NE(qmMaster({"get", port, kPassword, kS1Total, "i32"}).out, "0");
    EXPECT_NE(qmMaster({"get", port, kPassword, kS1Successful, "i32"}).out, "0");

    // Ping goes through the ping task and returns to "Ping.." once it has an answer.
    set(port, kS1Ping, "1");
    EXPECT_EQ(awaited({"get", port, kPassword, kS1Ping}, "0"), "0");

    // Slave 2 at the same address is searched: this family, profile 10.
    set(port, kS2Search, "1");
    EXPECT_EQ(awaited({"get", port, kPassword, kS2Result}, "1"), "1");  // Available
    EXPECT_EQ(qmMaster({"get", port, kPassword, kS2Profile}).out, "10");
    EXPECT_EQ(qmMaster({"get", port, kPassword, kS2Descriptor, "text"}).out, "fenlodax");
    EXPECT_EQ(qmMaster({"get", port, kPassword, kS2Timeout, "float"}).out, "500");
    EXPECT_EQ(qmMaster({"get", port, kPassword, kS2BlockSize}).out, "124");

    // The server goes away: the slave fails, the item's exchange times out.
    server.reset();
    EXPECT_EQ(awaited({"get", port, kPassword, kS1CommsFailure}, "1"), "1");
    EXPECT_EQ(awaited({"get", port, kPassword, kI1Status}, "14"), "14");
}

// The instrument's own master polling the instrument itself on 127.0.0.1, under Unit ID Enable
// "Strict" with Address 5: its connection is one of the instrument's own, routed as the web's and
// the serial bridge's are. Unit 255 is answered; units 1 and 5 go to the serial port, which is no
// gateway and refuses them with exception 4 at once; none waits for the minute a local host gets.
// A search of the host for unit 1 ends at once too.
TEST(ModbusMasterProcess, TheMasterPollingItsOwnInstrumentIsAnsweredOrRefusedAtOnce) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(q.stop(SIGTERM), 0);
    q.writeBoard("modbus_master = " + port + "\n");
    ASSERT_TRUE(q.restart()) << q.startOutput();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    std::vector<std::string> settings{"setmany", port, kPassword, "0xEA000301", "int", "5"};
    const char* const units[] = {"255", "1", "5"};
    for (int k = 0; k < 3; ++k) {
        const auto slave = [&](int par) {
            char cisp[16];
            std::snprintf(cisp, sizeof cisp, "0xF7%02X01%02X", k, par);
            return std::string(cisp);
        };
        const auto item = [&](int par) {
            char cisp[16];
            std::snprintf(cisp, sizeof cisp, "0xF7%02X03%02X", 32 + k, par);
            return std::string(cisp);
        };
        // Slave k+1 at 127.0.0.1 with its unit, no retries; item k+1 reads its register 121 (the
        // instrument's company code) as INT at High priority.
        for (const std::vector<std::string>& w :
             std::vector<std::vector<std::string>>{{slave(2), "text", "127.0.0.1"},
                                                   {slave(3), "int", units[k]},
                                                   {slave(4), "int", "0"},
                                                   {item(0), "int", std::to_string(k)},
                                                   {item(10), "int", "250"},
                                                   {item(2), "float", "121"},
                                                   {item(3), "int", "3"},
                                                   {item(4), "int", "2"},
                                                   {item(5), "int", "0"}})
            settings.insert(settings.end(), w.begin(), w.end());
    }
    const auto configured = qmMaster(settings);
    ASSERT_EQ(configured.code, 0) << configured.out;
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    const auto online = std::chrono::steady_clock::now();
    ASSERT_EQ(qmMaster({"setmany", port, kPassword, "0xF7000100", "int", "1", "0xF7010100", "int", "1", "0xF7020100",
                        "int", "1", kS2Search, "int", "1"})
                  .code,
              0);
    const auto within = [&](const std::vector<std::string>& ask, const std::string& wanted) {
        return awaitedWithin(std::chrono::seconds(20), ask, apptest::is(wanted));
    };
    EXPECT_EQ(within({"get", port, kPassword, "0xF7200301"}, "3125"), "3125") << "unit 255: the instrument";
    EXPECT_EQ(within({"get", port, kPassword, "0xF7210309"}, "4"), "4") << "unit 1: refused";
    EXPECT_EQ(within({"get", port, kPassword, "0xF7220309"}, "4"), "4") << "unit 5, the Address: refused";
    EXPECT_EQ(within({"get", port, kPassword, kS2Result}, "2"), "2") << "the search ends Unavailable";
    EXPECT_LT(std::chrono::steady_clock::now() - online, std::chrono::seconds(20));
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0xF7200309"}).out, "0");
}

}  // namespace
