// The process calculation blocks end to end: the 30 MKT windows in the battery-backed RAM of the
// real instrument (read back from sram.bin by mkt_pools.py, written from the record layout), one of
// them across a SIGKILL shorter than its window; the saturated steam block fed by a Modbus master.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::awaited;
using apptest::is;
using apptest::near;
using apptest::qmMaster;

const std::string kPassword = "secret42";

// Lets real time pass while the instrument is off (its clock runs on without it).
void offFor(int seconds) {
    apptest::ChildProcess pause("/usr/bin/python3", {"-c", "import time; time.sleep(" + std::to_string(seconds) + ")"});
    pause.wait();
}

struct Pool {
    bool ok = false;
    unsigned entries = 0, valid = 0, nodata = 0, slots = 0;
    std::string line;
};

std::vector<Pool> pools(const apptest::RunningInstrument& q) {
    apptest::ChildProcess reader("/usr/bin/python3", {MKT_POOLS_SCRIPT, (q.state() / "sram.bin").string()});
    std::istringstream lines(reader.readAll());
    EXPECT_EQ(reader.wait(), 0);
    std::vector<Pool> out;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string word, verdict;
        unsigned n = 0;
        Pool p;
        in >> word >> n >> verdict;
        p.ok = verdict == "ok";
        if (p.ok) in >> p.entries >> p.valid >> p.nodata >> p.slots;
        p.line = line;
        out.push_back(p);
    }
    return out;
}

// A new instrument cold-starts all 30 windows; after a stop each lies in place with good checksums
// and has taken intervals (a cold-started Input of 0 is an error: status 7 once one has ended).
TEST(ProcessBlocks, ThirtyColdStartedMktWindowsLieInPlaceAfterAStop) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, "0xFC1D0005"}, is("7")), "7") << "MKT 30's Status";

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<Pool> found = pools(q);
    ASSERT_EQ(found.size(), 30u);
    for (const Pool& p : found) {
        EXPECT_TRUE(p.ok) << p.line;
        EXPECT_EQ(p.slots, 1u) << p.line;
        EXPECT_EQ(p.entries, 1u) << p.line;
    }
}

// MKT 1 over 60 intervals of 2 s of a constant 300 K: killed and off for a few seconds, it resumes
// its window with the off time as no-data intervals and the earlier intervals kept.
TEST(ProcessBlocks, AnMktWindowOutlivesASigkillShorterThanIt) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xFC000007", "60", "int"}).code, 0) << "Num samples";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xFC000008", "2", "i32"}).code, 0) << "Sample Interval";
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xFC000002", "300.0", "float"}).code, 0) << "Input";
    const std::string pv = awaited({"get", port, kPassword, "0xFC000004"}, near(300.0, 0.01));
    EXPECT_TRUE(near(300.0, 0.01)(pv)) << pv;
    offFor(5);  // at least two intervals of 300 K

    EXPECT_EQ(q.stop(SIGKILL), -1);
    offFor(5);
    ASSERT_TRUE(q.restart()) << q.startOutput();
    const std::string resumed = awaited({"get", port, kPassword, "0xFC000005"}, is("0"));
    EXPECT_EQ(resumed, "0") << "the window's valid intervals give the Status";
    EXPECT_TRUE(near(300.0, 0.01)(qmMaster({"get", port, kPassword, "0xFC000004"}).out));

    EXPECT_EQ(q.stop(SIGTERM), 0);
    const std::vector<Pool> found = pools(q);
    ASSERT_EQ(found.size(), 30u);
    const Pool& first = found[0];
    ASSERT_TRUE(first.ok) << first.line;
    EXPECT_EQ(first.slots, 60u);
    EXPECT_GE(first.valid, 2u) << first.line << ": the intervals before the cut stay";
    EXPECT_GE(first.nodata, 2u) << first.line << ": the off time as no-data intervals";
    EXPECT_LT(first.entries, 60u) << first.line << ": no rebuild, no wrap";
    for (const Pool& p : found) EXPECT_TRUE(p.ok) << p.line;
}

// Saturated steam 1 as Mass Flow by temperature: 100 m3/h of steam at 150.5 C and 90 % dryness.
// The reference is IAPWS-IF97 through python3-iapws: 100 / (vf + 0.9 vfg) = 286.585 kg/h.
TEST(ProcessBlocks, SaturatedSteamMassFlowOverModbus) {
    apptest::RunningInstrument q;
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    ASSERT_EQ(qmMaster({"config", port, kPassword, "on"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF2000000", "1", "int"}).code, 0) << "Mass Flow";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF2000003", "0", "int"}).code, 0) << "Use Temperature";
    ASSERT_EQ(qmMaster({"config", port, kPassword, "off"}).code, 0);
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF2000001", "100.0", "float"}).code, 0) << "Flow";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF2000004", "150.5", "float"}).code, 0) << "Temperature";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF2000006", "90.0", "float"}).code, 0) << "Dryness";
    const double want = 286.585;
    const std::string flow = awaited({"get", port, kPassword, "0xF2000008"}, near(want, want * 1e-3));
    EXPECT_TRUE(near(want, want * 1e-3)(flow)) << flow;

    // Beyond the table: No Data with -9999.
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0xF2000004", "400.0", "float"}).code, 0);
    EXPECT_EQ(awaited({"get", port, kPassword, "0xF2000008"}, is("-9999")), "-9999");
}

}  // namespace
