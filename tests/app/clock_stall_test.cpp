// A host that stops the instrument now and then and is busy meanwhile: ten stops of 0.3 s (SIGSTOP,
// well within the watchdog's period), 1 s apart, beside busy loops, cost the instrument's clock no
// time against the host's, and its thermocouple no false module fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "running_instrument.h"
#include "testsupport/build_paths.h"

namespace {

using apptest::awaited;
using apptest::is;
using apptest::near;
using apptest::qmMaster;

const std::string kPassword = "secret42";

struct StallResult {
    long beforeMs = 0;
    long afterMs = 0;
    int hwErrors = -1;
    int statusReads = 0;
};

StallResult stopRepeatedly(apptest::RunningInstrument& q, int stops) {
    apptest::ChildProcess script("/usr/bin/python3", {CLOCK_STALL_SCRIPT, q.portText(), kPassword,
                                                      std::to_string(q.process().pid()), std::to_string(stops)});
    const std::string out = script.readAll();
    EXPECT_EQ(script.wait(), 0) << out;
    StallResult r;
    const std::size_t at = out.find("before_ms");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "before_ms %ld after_ms %ld hw_errors %d status_reads %d", &r.beforeMs,
                    &r.afterMs, &r.hwErrors, &r.statusReads) != 4) {
        ADD_FAILURE() << out;
    }
    return r;
}

TEST(ClockStall, TenStopsBesideBusyProcessesCostTheClockNoTimeAndTheThermocoupleNoFault) {
    apptest::RunningInstrument q("[slot_0]\nident = 64\nversion = 203\npoint_0 = \"tc K 500\"\nterminal = \"25\"\n");
    ASSERT_TRUE(q.up()) << q.startOutput();
    const std::string port = q.portText();
    ASSERT_EQ(qmMaster({"claim", port, kPassword}).code, 0);
    // Input 1 of slot 0 a type K thermocouple, 0 to 1000 C, as the worked example makes it.
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "2"}).code, 0) << "configuration";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x8E000102", "2", "int"}).code, 0) << "Type Thermocouple";
    ASSERT_EQ(qmMaster({"set", port, kPassword, "0x8E000112", "1000.0", "float"}).code, 0) << "Range High";
    ASSERT_EQ(qmMaster({"write", port, kPassword, "199", "0"}).code, 0) << "operation";
    ASSERT_TRUE(near(500.0, 1.0)(awaited({"float", port, "256"}, near(500.0, 1.0))));
    ASSERT_EQ(awaited({"regs", port, "2048", "1"}, is("0")), "0");

    const StallResult r = stopRepeatedly(q, 10);
    // Each stop used to cost the clock most of its 0.3 s; the start-up used to lose up to a second.
    EXPECT_LE(std::labs(r.beforeMs), 500) << "ms the clock was off the host's after the start-up";
    EXPECT_LE(std::labs(r.afterMs), 500) << "ms the clock was off the host's after the stops";
    EXPECT_EQ(r.hwErrors, 0) << "of " << r.statusReads << " status reads";
    EXPECT_GT(r.statusReads, 100);
}

}  // namespace
