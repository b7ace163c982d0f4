// The frequency input driver on a simulated FI2, in manual time: the settings it sends, pulse
// trains from 1 Hz to 100 kHz, counter and timer wraps, a stopping input, the module's reports,
// sensor faults, the module version's type check, a pulled module, start-up failures and a gap
// longer than the edge timer's span.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "io_spi/fi2_module.h"
#include "slot_fixture.h"

namespace {

constexpr int kIdentFi2 = 96;
constexpr float kFi2ModuleNaN = std::numeric_limits<float>::quiet_NaN();

QioFIData data(u8 p) {
    QioFIData d;
    qioQ5100FIGetData(kSys, 0, p, &d);
    return d;
}

// Tests fit one simulated module with start, change its input through signal or withModule, and
// move time by hand with cycles. A cycle is 125 ms, so 8 of them make one second.
class Fi2Module : public iotest::SlotTest {
protected:
    // keys: more [slot_0] lines (point signals, count).
    void start(const std::string& keys, int version = 200, u32 type0 = 2, u32 type1 = 0) {
        startSlot(kIdentFi2, version, QIO_MODULE_FI2, keys);
        ASSERT_NE(driver(), nullptr);
        qioQ5100FISetConfiguration(kSys, 0, 0, type0, 0, 0, 1, 1, 10.0f, 24000.0f, 0.0f);
        qioQ5100FISetConfiguration(kSys, 0, 1, type1, 0, 0, 1, 1, 10.0f, 24000.0f, 0.0f);
    }
    static QioQ5100FI2Module* driver() { return dynamic_cast<QioQ5100FI2Module*>(QioQ5100Module::getModule(0)); }
    static void signal(int point, const std::string& text) {
        // The text has the same form as a point key given to start. A text that does not parse
        // stops here, before the empty optional is dereferenced, but the fatal assertion leaves
        // only this helper.
        const auto s = hw::parseFrequencySignal(text, nullptr);
        ASSERT_TRUE(s.has_value()) << text;
        withModule([&](hw::SimModule& m) { m.setFrequency(point, *s); });
    }
    static void config(u8 p, u32 type, f32 threshold, f32 supply, u32 debounce) {
        qioQ5100FISetConfiguration(kSys, 0, p, type, debounce, 0, 1, 1, threshold, supply, 0.0f);
    }
};

struct SettingRow {
    u32 type;
    f32 threshold, supplyMv;
    u32 debounceUs;
    u8 settings, thresholdCode, off;
    u32 status;
};

TEST_F(Fi2Module, SettingsBecomeTheModulesCodes) {
    start("point_0 = \"hz 100\"\n");
    // Byte 0 is a debounce part plus a supply part: 5000 us gives 16 and 24000 mV gives 3, while
    // 4999 us gives 60 and 9999.9 mV gives 0. Types 0, 1 and 4 send 60 even when asked for 5000
    // us. The threshold is scaled and clamped, so type 2 turns 10000 into 100 and 20001 into 200.
    // NaN ends as 0.
    const SettingRow rows[] = {
        {2, 10000.0f, 24000.0f, 5000, 16 + 3, 100, 0, QIO_FI_GOOD},
        {2, -1.0f, 9999.9f, 4999, 60 + 0, 0, 0, QIO_FI_GOOD},
        {2, 20001.0f, 10000.0f, 50000, 4 + 1, 200, 0, QIO_FI_GOOD},
        {3, 10.0f, 18000.0f, 60000, 4 + 3, 100, 0, QIO_FI_TYPE_MISMATCH},  // the module's point is no type 3
        {1, 5.0f, 8000.0f, 5000, 60, 255, 0, QIO_FI_GOOD},
        {0, 5.0f, 8000.0f, 5000, 60, 200, 1, QIO_FI_GOOD},
        {4, 5.0f, 8000.0f, 5000, 60, 200, 0, QIO_FI_BAD_TYPE},
        {2, kFi2ModuleNaN, kFi2ModuleNaN, 10000, 12 + 0, 0, 0, QIO_FI_GOOD},
    };
    for (const SettingRow& r : rows) {
        config(0, r.type, r.threshold, r.supplyMv, r.debounceUs);
        cycles(4);
        for (int i = 0; i < 2; ++i) {
            const std::uint8_t* tx = driver()->message(i).getTxPtr();
            EXPECT_EQ(tx[0], r.settings) << r.type << " " << r.threshold;
            EXPECT_EQ(tx[1], r.thresholdCode) << r.type << " " << r.threshold;
            EXPECT_EQ(tx[5], r.off) << r.type << " " << r.threshold;
        }
        EXPECT_EQ(data(0).status, r.status) << r.type << " " << r.threshold;
    }
}

struct Fi2ModuleTrainRow {
    const char* signal;
    u32 type;
    float hz;
    u32 status;
};

TEST_F(Fi2Module, PulseTrainsBecomeFrequenciesAndTotals) {
    const Fi2ModuleTrainRow rows[] = {
        {"hz 1", 2, 1.0f, QIO_FI_GOOD},
        {"hz 1000", 2, 1000.0f, QIO_FI_GOOD},
        {"hz 40000", 2, 40000.0f, QIO_FI_GOOD},
        {"hz 60000", 2, 80000.0f, QIO_FI_ABOVE_RANGE},
        {"hz 100000", 2, 80000.0f, QIO_FI_ABOVE_RANGE},
        {"hz 5", 1, 5.0f, QIO_FI_BELOW_RANGE},
    };
    start("");
    // The rows share one driver, so the pulse total runs on from row to row and only its growth is
    // compared.
    for (const Fi2ModuleTrainRow& r : rows) {
        config(0, r.type, 10.0f, 24000.0f, 0);
        signal(0, r.signal);
        cycles(24);
        const u32 before = data(0).pulseTotal;
        cycles(40);  // 5 s
        const QioFIData d = data(0);
        EXPECT_NEAR(d.frequency, r.hz, r.hz * 0.001f) << r.signal;
        EXPECT_EQ(d.status, r.status) << r.signal;
        // Over 5 s the total must grow by 5 at 1 Hz and by 200000 at 40000 Hz, with two pulses
        // allowed for where the window falls between edges.
        if (r.status != QIO_FI_ABOVE_RANGE) EXPECT_NEAR(d.pulseTotal - before, r.hz * 5.0f, 2.0f) << r.signal;
    }
}

// Counter and timer start a few hundred counts before their wraps.
TEST_F(Fi2Module, CounterAndTimerWrapsChangeNothing) {
    // 0x1FFFFF00 is 256 below 2^29, the width of the edge time in a reply, and its low 22 bits are
    // 256 below 2^22, the width of the pulse count. One start value serves both.
    start("count = 0x1FFFFF00\npoint_0 = \"hz 1000\"\n");
    cycles(8);
    const u32 before = data(0).pulseTotal;
    for (int i = 0; i < 16; ++i) {
        cycles(1);
        EXPECT_NEAR(data(0).frequency, 1000.0f, 1.0f) << i;
        EXPECT_EQ(data(0).status, QIO_FI_GOOD);
    }
    EXPECT_NEAR(data(0).pulseTotal - before, 2000.0, 2.0);
}

TEST_F(Fi2Module, AStoppedInputFallsToTheNoPulseBound) {
    start("point_0 = \"hz 1000\"\n");
    cycles(8);
    signal(0, "hz 0");
    cycles(1);
    // With no new pulse the bound is one pulse over the time waited: 0.125 s gives 8 Hz, 0.25 s
    // gives 4, 0.375 s gives 8/3. The cycle before is not checked, as it may still bring in
    // earlier pulses.
    const float expected[] = {8.0f, 4.0f, 8.0f / 3.0f, 2.0f};
    for (const float f : expected) {
        cycles(1);
        EXPECT_NEAR(data(0).frequency, f, 0.01f);
        EXPECT_EQ(data(0).status, QIO_FI_GOOD);
    }
}

TEST_F(Fi2Module, ReportsOfTheModule) {
    start("point_0 = \"hz 0\"\n");
    cycles(4);
    EXPECT_EQ(data(0).status, QIO_FI_NO_DATA) << "report 0: no pulse yet";
    withModule([](hw::SimModule& m) { m.setFrequencyReport(3); });
    cycles(2);
    EXPECT_EQ(data(0).status, QIO_FI_FAILED);
    // Report 0 read as no data at the start, but after a failure it leaves the failed status
    // standing.
    withModule([](hw::SimModule& m) { m.setFrequencyReport(0); });
    cycles(2);
    EXPECT_EQ(data(0).status, QIO_FI_FAILED) << "report 0 after 1 keeps 1";
    withModule([](hw::SimModule& m) { m.setFrequencyReport(1); });
    cycles(2);
    EXPECT_EQ(data(0).status, QIO_FI_ABOVE_RANGE);
    EXPECT_EQ(data(0).frequency, 80000.0f);
    for (const int code : {4, 63}) {
        withModule([&](hw::SimModule& m) { m.setFrequencyReport(code); });
        cycles(1);
        EXPECT_LE(driver()->driverState(), 1u) << code;
        cycles(1);
        EXPECT_EQ(data(0).status, QIO_FI_FAILED) << code;
    }
    withModule([](hw::SimModule& m) { m.setFrequencyReport(-1); });
    signal(0, "hz 100");
    cycles(40);
    EXPECT_EQ(driver()->driverState(), 2u);
    EXPECT_NEAR(data(0).frequency, 100.0f, 0.1f);
}

TEST_F(Fi2Module, SensorBreakAndShortCircuit) {
    start("point_0 = \"open\"\npoint_1 = \"short\"\n", 200, 2, 3);
    // The simulated point is made kind 3 to match its configured type, so that no type mismatch
    // hides the short circuit.
    withModule([](hw::SimModule& m) { m.setFrequencyInputKind(1, 3); });
    cycles(6);
    EXPECT_EQ(data(0).status, QIO_FI_BREAK);
    EXPECT_EQ(data(1).status, QIO_FI_SHORT);
}

TEST_F(Fi2Module, OnlyVersion100AndLaterCheckTheModulesInputKind) {
    for (const int version : {99, 100}) {
        start("point_0 = \"hz 50\"\n", version, 3);
        cycles(6);
        EXPECT_EQ(data(0).status, version >= 100 ? QIO_FI_TYPE_MISMATCH : QIO_FI_GOOD) << version;
        // The slot is taken down by hand before the next version starts. The framework calls
        // TearDown once more after the test, so it has to bear a repeated call.
        TearDown();
    }
}

// Pulled: every configured point fails, one of type 0 stays good; back, the first two replies
// still report what the point had, then it measures afresh.
TEST_F(Fi2Module, APulledModuleFailsItsPointsAndComesBackWithItsHeldStatus) {
    start("point_0 = \"hz 200\"\n");
    cycles(8);
    ASSERT_EQ(data(0).status, QIO_FI_GOOD);
    const u32 total = data(0).pulseTotal;
    pull();
    cycles(3);
    EXPECT_EQ(data(0).status, QIO_FI_FAILED);
    EXPECT_EQ(data(0).frequency, 0.0f);
    EXPECT_EQ(data(1).status, QIO_FI_GOOD) << "type 0";
    EXPECT_GE(data(0).pulseTotal, total) << "the published total is kept";
    refit(kIdentFi2, 200);
    signal(0, "hz 200");
    // The loop stops in the very cycle that reaches state 2, because fresh measurements soon
    // replace the held status. The limit of 40 turns a driver that never recovers into a failed
    // assertion, not a hang.
    for (int i = 0; i < 40 && driver()->driverState() != 2; ++i) cycles(1);
    ASSERT_EQ(driver()->driverState(), 2u);
    EXPECT_EQ(data(0).status, QIO_FI_FAILED) << "held through the first replies";
    cycles(6);
    EXPECT_EQ(data(0).status, QIO_FI_GOOD);
    EXPECT_NEAR(data(0).frequency, 200.0f, 0.2f);
}

TEST_F(Fi2Module, ThirtyOneFailedStartUpCyclesAreAllowed) {
    start("point_0 = \"hz 10\"\n");
    cycles(6);
    pull();
    cycles(3);
    refit(kIdentFi2, 200);
    withModule([](hw::SimModule& m) { m.garbleReplies(1000000); });
    for (int i = 0; i < 60 && driver()->driverState() != 1; ++i) cycles(1);
    ASSERT_EQ(driver()->driverState(), 1u);
    // The cycle that leaves state 1 is counted too, so 31 cycles end still in start-up and the
    // next one makes the count 32.
    int inStartUp = 0;
    while (driver()->driverState() == 1 && inStartUp < 100) {
        cycles(1);
        ++inStartUp;
    }
    EXPECT_EQ(inStartUp, 32) << "the 32nd failed cycle gives up";
    EXPECT_EQ(driver()->driverState(), 0u);
}

// Past the edge timer's span a new pulse must not be measured against the old edge time.
TEST_F(Fi2Module, AGapLongerThanTheTimersSpanStartsAfresh) {
    start("point_0 = \"hz 1000\"\n");
    cycles(8);
    signal(0, "hz 0");
    cycles(1100);  // 137.5 s
    signal(0, "hz 1000");
    for (int i = 0; i < 8; ++i) {
        cycles(1);
        // Each reading must be the low no-pulse bound, about 0.007 Hz after 137.5 s, or the true
        // 1000 Hz. Anything between would come from a time difference taken across the wrap.
        const float f = data(0).frequency;
        EXPECT_TRUE(f < 8.0f || std::fabs(f - 1000.0f) < 1.0f) << i << ": " << f;
    }
    EXPECT_NEAR(data(0).frequency, 1000.0f, 1.0f);
}

// Pulses with no time between their edges: an infinite frequency, reported as over range.
TEST_F(Fi2Module, PulsesWithoutTimeBetweenThemReadAsOverRange) {
    start("point_0 = \"hz 10\"\n");
    cycles(8);
    FrequencyInputSpiScheduledMessage reply(0);
    // Builds a reply high byte first: a 29-bit edge time in bytes 0 to 3 and a 22-bit pulse count
    // in bytes 4 to 6. The shifts bind before the masks.
    auto send = [&](std::uint32_t edge, std::uint32_t count) {
        std::uint8_t* rx = reply.getRxPtr();
        rx[0] = static_cast<std::uint8_t>(edge >> 24 & 0x1F);
        rx[1] = static_cast<std::uint8_t>(edge >> 16);
        rx[2] = static_cast<std::uint8_t>(edge >> 8);
        rx[3] = static_cast<std::uint8_t>(edge);
        rx[4] = static_cast<std::uint8_t>(count >> 16 & 0x3F);  // point 0
        rx[5] = static_cast<std::uint8_t>(count >> 8);
        rx[6] = static_cast<std::uint8_t>(count);
        return driver()->processUpdateMessage(&reply);
    };
    ASSERT_TRUE(send(5000, 700));
    // Three more pulses at the same edge time make 3 divided by 0. No cycle runs here, so the
    // driver's own record is read instead of the published data.
    ASSERT_TRUE(send(5000, 703));
    EXPECT_EQ(driver()->record(0).status, QIO_FI_ABOVE_RANGE);
    EXPECT_EQ(driver()->record(0).frequency, 80000.0f);
}

}  // namespace
