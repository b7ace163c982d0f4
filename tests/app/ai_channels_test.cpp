// Analogue inputs end to end: an AI2, or an AI4 beside an AI3, in a new instrument measures its
// simulated signals (board.toml, re-read on SIGUSR2) and a Modbus master reads the points' values
// and statuses; a point set up as a type K thermocouple the way the PC tool does it reads its
// temperature.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "running_instrument.h"

namespace {

using apptest::awaited;
using apptest::is;
using apptest::near;
using apptest::qmMaster;

const std::string kPassword = "secret42";
const std::string kAi2 = "[slot_0]\nident = 64\nversion = 203\n";
const std::string kAi4 = "[slot_0]\nident = 69\nversion = 203\n";
const std::string kAi3 = "[slot_1]\nident = 67\nversion = 203\n";

// Point 1.1 on its cold-start mV 0..10 reads mv; point 1.2, open, is driven high: 10 + 10 % of the
// scale, with its status ">Range".
void expectFirstPair(const std::string& port, double mv) {
    const std::string pv = awaited({"float", port, "256"}, near(mv, 0.01));
    EXPECT_TRUE(near(mv, 0.01)(pv)) << pv;
    EXPECT_EQ(awaited({"regs", port, "2048", "1"}, is("0")), "0");
    EXPECT_EQ(awaited({"float", port, "257"}, is("11")), "11");
    EXPECT_EQ(awaited({"regs", port, "2064", "1"}, is("2")), "2") << "\">Range\"";
}

// Point 1.1 on 12 mA: on its cold-start mV 0..10 the module measures the 60 mV across its milliamp
// shunt, with a good status.
void expectShuntMillivolts(const std::string& port) {
    const std::string mv = awaited({"float", port, "256"}, near(60.0, 0.1));
    ASSERT_TRUE(near(60.0, 0.1)(mv)) << mv;
    ASSERT_EQ(awaited({"regs", port, "2048", "1"}, is("0")), "0");
}

TEST(AiChannels, AnAi2MeasuresItsSignalsAndAThermocouple) {
    apptest::RunningInstrument q(kAi2 + "point_0 = \"mV 4.25\"\npoint_1 = \"open\"\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    const auto claimed = qmMaster({"claim", port, kPassword});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    expectFirstPair(port, 4.25);

    // A new signal, read again on SIGUSR2.
    q.writeBoard(kAi2 + "point_0 = \"mV -3.5\"\npoint_1 = \"open\"\n");
    q.process().signal(SIGUSR2);
    const std::string followed = awaited({"float", port, "256"}, near(-3.5, 0.01));
    EXPECT_TRUE(near(-3.5, 0.01)(followed)) << followed;

    // Point 1.2 as type K 0..1000 C with the internal junction, set in configuration mode.
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "2"}).code, 0) << "configuration";
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x8E010102", "2", "int"}).code, 0) << "Type Thermocouple";
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x8E010112", "1000.0", "float"}).code, 0) << "Range High";
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0x8E010110"}).out, "6") << "Lin Type K";
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0x8E01011A"}).out, "1") << "CJ Type Internal";
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "0"}).code, 0) << "operation";
    q.writeBoard(kAi2 + "point_0 = \"mV -3.5\"\npoint_1 = \"tc K 500\"\nterminal = \"25\"\n");
    q.process().signal(SIGUSR2);
    const std::string hot = awaited({"float", port, "257"}, near(500.0, 1.0));
    EXPECT_TRUE(near(500.0, 1.0)(hot)) << hot;
    EXPECT_EQ(awaited({"regs", port, "2064", "1"}, is("0")), "0");

    // The module pulled: a hardware error with -9999.
    q.writeBoard("");
    q.process().signal(SIGUSR2);
    EXPECT_EQ(awaited({"regs", port, "2048", "1"}, is("4")), "4");
    EXPECT_EQ(awaited({"float", port, "256"}, is("-9999")), "-9999");
}

// A PC tool's short configuration session: configuration mode, "Type", operation, on one
// connection, back to back or with short pauses. The module is then configured for the new type
// and the point never shows the reading of its old configuration as good.
TEST(AiChannels, AConfigurationWrittenInAShortSessionReachesTheModule) {
    apptest::RunningInstrument q(kAi2 + "point_0 = \"mA 12\"\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_NO_FATAL_FAILURE(expectShuntMillivolts(port));

    struct Case {
        const char* what;
        std::vector<std::string> steps;
        double pv;  // 12 mA, or the 60 mV across the shunt
    };
    const Case cases[] = {
        {"mA, back to back", {"199:=2", "0x8E000102=1:int", "199:=0"}, 12.0},
        {"mV, with pauses", {"199:=2", "pause:0.6", "0x8E000102=3:int", "pause:0.6", "199:=0"}, 60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"session", port, kPassword};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        const auto session = qmMaster(args);
        ASSERT_EQ(session.code, 0) << session.out;
        // The first good status must come with the new configuration's value.
        std::string status, pv;
        apptest::waitUntil(apptest::kAwaitBound, [&] {
            status = apptest::polledMaster({"regs", port, "2048", "1"}).out;
            pv = apptest::polledMaster({"float", port, "256"}).out;
            return status == "0";
        });
        EXPECT_EQ(status, "0");
        EXPECT_TRUE(near(c.pv, 0.01)(pv)) << "PV " << pv;
    }
}

// A display polling a point every 5 ms while its "Type" changes: from the change on, the point
// never shows a good status with a value that is not of the configuration it shows.
TEST(AiChannels, APointPolledAcrossAChangeShowsNoGoodValueOfTheOldConfiguration) {
    apptest::RunningInstrument q(kAi2 + "point_0 = \"mA 12\"\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_NO_FATAL_FAILURE(expectShuntMillivolts(port));

    struct Case {
        const char* type;  // "Type" as set and read: 1 mA, 3 mV
        double pv;         // 12 mA, or the 60 mV across the shunt
    };
    for (const Case& c : {Case{"1", 12.0}, Case{"3", 60.0}}) {
        SCOPED_TRACE(std::string("Type ") + c.type);
        const auto watched = qmMaster({"watched", port, kPassword, "0x8E000102", "2048", "256", "199:=2",
                                       std::string("0x8E000102=") + c.type + ":int", "pause:0.3", "199:=0"});
        ASSERT_EQ(watched.code, 0) << watched.out;
        std::istringstream samples(watched.out);
        std::string type, status, pv, last;
        int changing = 0;  // samples of the new type without a good status
        while (samples >> type >> status >> pv) {
            last = type + " " + status + " " + pv;
            if (type != c.type) continue;
            if (status != "0") ++changing;
            EXPECT_TRUE(status != "0" || near(c.pv, 0.01)(pv)) << "a good status with PV " << pv;
        }
        EXPECT_GT(changing, 0) << "the change was seen:\n" << watched.out;
        EXPECT_EQ(last.substr(0, 4), std::string(c.type) + " 0 ") << last;
    }
}

TEST(AiChannels, AnAi4AndAnAi3MeasureTheirSignalsAndAThermocoupleOnTheSharedJunction) {
    const std::string ai4 = kAi4 + "point_0 = \"mV 7.5\"\npoint_1 = \"open\"\n";
    const std::string ai3 = kAi3 + "point_0 = \"mA 12\"\n";
    apptest::RunningInstrument q(ai4 + ai3);
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    const auto claimed = qmMaster({"claim", port, kPassword});
    ASSERT_EQ(claimed.code, 0) << claimed.out;

    expectFirstPair(port, 7.5);
    // Point 2.1 on mA.
    const std::string ma = awaited({"float", port, "272"}, near(12.0, 0.01));
    EXPECT_TRUE(near(12.0, 0.01)(ma)) << ma;
    EXPECT_EQ(awaited({"regs", port, "2304", "1"}, is("0")), "0");

    // Point 1.3 (the second pair) as type K 0..1000 C with the internal junction, which the module
    // measures on its first pair's channel.
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "2"}).code, 0) << "configuration";
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x8E020102", "2", "int"}).code, 0) << "Type Thermocouple";
    EXPECT_EQ(qmMaster({"set", port, kPassword, "0x8E020112", "1000.0", "float"}).code, 0) << "Range High";
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0x8E020110"}).out, "6") << "Lin Type K";
    EXPECT_EQ(qmMaster({"get", port, kPassword, "0x8E02011A"}).out, "1") << "CJ Type Internal";
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "0"}).code, 0) << "operation";
    q.writeBoard(ai4 + "point_2 = \"tc K 300\"\nterminal = \"30\"\n" + ai3);
    q.process().signal(SIGUSR2);
    const std::string hot = awaited({"float", port, "258"}, near(300.0, 1.0));
    EXPECT_TRUE(near(300.0, 1.0)(hot)) << hot;
    EXPECT_EQ(awaited({"regs", port, "2080", "1"}, is("0")), "0");

    // The AI3 pulled: a hardware error.
    q.writeBoard(ai4 + "point_2 = \"tc K 300\"\nterminal = \"30\"\n");
    q.process().signal(SIGUSR2);
    EXPECT_EQ(awaited({"regs", port, "2304", "1"}, is("4")), "4");
}

}  // namespace
