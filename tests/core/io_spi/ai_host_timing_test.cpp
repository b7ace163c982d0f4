// What the host's scheduling does to the analogue input drivers' readings, on simulated modules in
// manual time: a stall of the process lets backplane slots pass unsent (the write of a modulator
// setting, the read after it, an EEPROM read, the whole cycle), the I/O task comes late past its
// signal, once or again and again. None of it is a module fault or a wrong value shown Ok; a
// reading the driver cannot renew is shown Ok for three seconds at most, then as no data.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "ai8_fixture.h"
#include "ai_kinds.h"
#include "io_spi/ai4_module.h"
#include "io_spi/io_functions.h"

namespace {

using iotest::Ai2Test;
using iotest::emfK;
using iotest::ModuleRow;
using iotest::Want;

constexpr std::uint64_t kTickNs = 1000000000ULL / 1024;

// Board time since the clock started, in seconds.
double seconds() { return static_cast<double>(kernel::clockNowNs()) / 1e9; }

// The update-complete hook, called after each buffer exchange: while late, the I/O task sleeps
// 83 ms there, so slot 64 passes meanwhile and its next half-cycle waits for the next signal.
bool g_late = false;
void lateHook(u8, u32) {
    if (g_late) taskDelay(5);
}

// The scheduler's next tick serves `slot`.
void toSlot(unsigned slot) {
    for (int i = 0; i < 256 && sysQuillmereSpiMessageScheduler->getCurrentSlot() != slot; ++i) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(1));
    }
    ASSERT_EQ(sysQuillmereSpiMessageScheduler->getCurrentSlot(), slot);
}

// A stall of the host from there: the slots up to `end`, after as many whole cycles, lapse unsent
// and `end` is served.
void stallUntil(unsigned end, unsigned wholeCycles = 0) {
    const unsigned from = sysQuillmereSpiMessageScheduler->getCurrentSlot();
    const std::uint64_t ticks = (end + 128 - from) % 128 + 1 + 128 * wholeCycles;
    ASSERT_TRUE(kernel::clockStall(ticks * kTickNs + 1000));
}

class LateTaskTest : public Ai2Test {
protected:
    void SetUp() override {
        Ai2Test::SetUp();
        g_late = false;
    }
    void TearDown() override {
        g_late = false;
        Ai2Test::TearDown();
    }
    static void lateAfterEachExchange() {
        QioQ5100Module::setUpdateCycleCompleteHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, lateHook);
    }
};

class HostTiming : public LateTaskTest, public ::testing::WithParamInterface<ModuleRow> {
protected:
    // The row's module in slot 10, whose 62.5 ms slots (40..43) and 125 ms slots (104..107) lie
    // clear of the cycle's two signals, measuring well.
    void startRow(int settle = 30) {
        slot_ = 10;
        start("", GetParam().ident, GetParam().type, settle);
        GetParam().wire(0);
        cycles(16);
        lateAfterEachExchange();
    }
    // Every point of the row as wired, or (measured = false) any status but Ok with a wrong value
    // and any fault: an Ok value is right, anything else is "initialising" or "no data".
    static void check(const std::string& when, bool measured = true) {
        iotest::checkRow(
            GetParam(), when,
            measured ? nullptr : +[](u32 s) { return s == QIO_AI_INITIALISING || s == QIO_AI_NO_DATA; });
    }
};

// A stall that ends in any of the module's eight slots: the write of a setting lapses while the
// read after it goes out, or the read lapses, or both: the readings stay good and right.
TEST_P(HostTiming, ASlotThatLapsesIsNoFaultAndNoWrongValue) {
    startRow();
    check("before");
    for (const unsigned end : {40u, 41u, 42u, 43u, 104u, 105u, 106u, 107u}) {
        toSlot(end - 24);
        stallUntil(end);
        for (int half = 0; half < 8; ++half) {
            ASSERT_TRUE(kernel::clockAdvanceTicks1024(64));
            check("a stall to slot " + std::to_string(end) + ", half " + std::to_string(half));
            ASSERT_FALSE(HasFatalFailure());
        }
    }
}

// A stall over one half's messages and its signal, ending before the other half's messages go out
// (40-80 ms, or a cycle more): the I/O task looks at the half whose slots lapsed after the other
// half's setting went out again unlooked, and counts the lapse only at the other half's look, later.
// The readings of that look answer a setting one step on from the one the sequence says.
TEST_P(HostTiming, AStallOverAHalfsSignalIsNoWrongValue) {
    startRow();
    check("before");
    for (const unsigned wholeCycles : {0u, 1u}) {
        for (const auto& [from, end] : {std::pair{24u, 65u}, {30u, 105u}, {88u, 1u}, {94u, 39u}}) {
            toSlot(from);
            stallUntil(end, wholeCycles);
            const std::string stall = "a stall from slot " + std::to_string(from) + " to " + std::to_string(end) +
                                      " over " + std::to_string(wholeCycles) + " whole cycles";
            for (int quarter = 0; quarter < 4 * 4; ++quarter) {
                ASSERT_TRUE(kernel::clockAdvanceTicks1024(32));
                check(stall + ", quarter " + std::to_string(quarter), false);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    }
}

// The I/O task late at every cycle (a host that keeps it from its half-cycles): no reading can be
// filed. The last ones stay Ok for three seconds at most, then show no data; they are right meanwhile.
// Once the task keeps up again the module reads well at once.
TEST_P(HostTiming, ReadingsNotRenewedShowNoDataAfterASecond) {
    startRow();
    g_late = true;
    const double from = seconds();
    bool noData = false;
    while (seconds() - from < 5.0) {
        cycles(1);
        const double held = seconds() - from;
        if (held < 0.5) check("late for " + std::to_string(held) + " s");
        for (int i = 0; i < GetParam().wanted; ++i) {
            const QioAIMeasuredValue v = measured(GetParam().want[i].point);
            if (held > 3.5) ASSERT_EQ(v.status, QIO_AI_NO_DATA) << "point " << int(GetParam().want[i].point);
            noData = noData || v.status == QIO_AI_NO_DATA;
            if (v.status == QIO_AI_NO_DATA) {
                EXPECT_EQ(v.value, 0.0f);
                EXPECT_EQ(v.secondValue, 0.0f);
            }
        }
        check("late for " + std::to_string(held) + " s", false);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_TRUE(noData);
    g_late = false;
    cycles(16);
    check("on time again");
}

// A stall of 20 s while the signals change: what is shown Ok after it was measured after it.
TEST_P(HostTiming, NothingMeasuredBeforeALongStallIsShownOkAfterIt) {
    startRow();
    for (int i = 0; i < GetParam().wanted; ++i) signal(GetParam().want[i].point, GetParam().want[i].other);
    cycles(16);
    toSlot(90);
    // The module converts its inputs only as its slots go out: it reads them as wired after the stall.
    GetParam().wire(0);
    ASSERT_TRUE(kernel::clockStall(20000000000ULL));
    for (int half = 0; half < 6; ++half) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(64));
        check("after the stall, half " + std::to_string(half), false);
        ASSERT_FALSE(HasFatalFailure());
    }
    cycles(8);
    check("later");
}

// The driver starts while the I/O task keeps coming late: until every input it converts has been
// read with the present settings, it shows "initialising" (then "no data"), never a fault or a
// count it has not read (a cleared count is a saturated one).
TEST_P(HostTiming, AStartOnALateTaskShowsNoFault) {
    slot_ = 10;
    start("", GetParam().ident, GetParam().type, 0);
    lateAfterEachExchange();
    GetParam().wire(0);
    for (int c = 0; c < 24; ++c) {
        // Late three cycles in four: the readings are held again and again.
        g_late = c % 4 != 3;
        cycles(1);
        check("starting, cycle " + std::to_string(c), false);
        ASSERT_FALSE(HasFatalFailure());
    }
    g_late = false;
    cycles(16);
    check("started");
}

INSTANTIATE_TEST_SUITE_P(Modules, HostTiming, ::testing::ValuesIn(iotest::kFilterChipModules),
                         [](const ::testing::TestParamInfo<ModuleRow>& i) { return std::string(i.param.name); });

// The module's supply dips (or it is re-seated within a slot's ident reads) at any phase of the cycle:
// the chip forgets its configuration and the settings it converts. No reading is shown Ok that does
// not answer the input, and the module reads well again within two seconds.
class SupplyDip : public HostTiming {};

TEST_P(SupplyDip, NoWrongValueIsShownOkAndTheModuleReadsAgain) {
    const ModuleRow& row = GetParam();
    startRow();
    check("before");
    for (const unsigned at : {40u, 41u, 42u, 43u, 104u, 105u, 106u, 107u}) {
        toSlot(at);
        withModule([](hw::SimModule& m) { m.powerLost(); });
        for (int quarter = 0; quarter < 64; ++quarter) {
            ASSERT_TRUE(kernel::clockAdvanceTicks1024(32));
            for (int i = 0; i < row.wanted; ++i) {
                const Want& w = row.want[i];
                const QioAIMeasuredValue v = measured(w.point);
                if (v.status != QIO_AI_GOOD) continue;
                ASSERT_NEAR(v.value, w.value, w.tolerance)
                    << "a dip at slot " << at << ", quarter " << quarter << ", point " << int(w.point);
            }
        }
        check("two seconds after a dip at slot " + std::to_string(at));
        ASSERT_FALSE(HasFatalFailure());
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, SupplyDip, ::testing::ValuesIn(iotest::kFilterChipModules),
                         [](const ::testing::TestParamInfo<ModuleRow>& i) { return std::string(i.param.name); });

// The filter chip stops converting: every count read answers the one before it again, its
// data-ready toggle unchanged. The driver takes it for a module fault at once and shows no reading
// Ok while it lasts; let go, the module reads well again.
class StuckChip : public HostTiming {};

TEST_P(StuckChip, IsAModuleFault) {
    const ModuleRow& row = GetParam();
    startRow();
    check("before");
    withModule([](hw::SimModule& m) { m.stickFilterChip(true); });
    // Watched every quarter cycle for five seconds: from the next cycle on, nothing is Ok.
    bool fault = false;
    for (int quarter = 0; quarter < 4 * 8 * 5; ++quarter) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(32));
        for (int i = 0; i < row.wanted; ++i) {
            const QioAIMeasuredValue v = measured(row.want[i].point);
            if (quarter >= 4) {
                ASSERT_NE(v.status, QIO_AI_GOOD)
                    << "quarter " << quarter << ", point " << int(row.want[i].point) << ": " << v.value;
            }
            fault = fault || v.status == QIO_AI_NO_READING;
        }
    }
    EXPECT_TRUE(fault) << "no H/W Error shown";
    withModule([](hw::SimModule& m) { m.stickFilterChip(false); });
    cycles(24);
    check("let go");
}

INSTANTIATE_TEST_SUITE_P(Modules, StuckChip, ::testing::ValuesIn(iotest::kFilterChipModules),
                         [](const ::testing::TestParamInfo<ModuleRow>& i) { return std::string(i.param.name); });

// A change of range while the readings are held (the task late at every cycle): the new range never
// converts a count of the old one, nor one it has not read since it began (the junction's, for a
// thermocouple that follows plain millivolts).
struct RangeChange {
    const char* name;
    const char* signal;
    f64 fromLow, fromHigh, toLow, toHigh;
    u32 toJunction;
    double value, tolerance;
};

class RangeChangeOnALateTask : public LateTaskTest, public ::testing::WithParamInterface<RangeChange> {};

TEST_P(RangeChangeOnALateTask, NeverConvertsAnotherRangesCounts) {
    const RangeChange& r = GetParam();
    // The channel starts off, which measures the junction: the terminals are at 20 C then. Then
    // it measures millivolts, which does not, while the terminals warm to 30 C.
    start("");
    terminal(20.0);
    signal(0, r.signal);
    cycles(8);
    configure(0, QIO_AI_MILLIVOLTS, 0, r.fromLow, r.fromHigh);
    cycles(16);
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
    terminal(30.0);
    cycles(4);
    lateAfterEachExchange();
    g_late = true;
    configure(0, QIO_AI_MILLIVOLTS, 0, r.toLow, r.toHigh, r.toJunction);
    for (int c = 0; c < 24; ++c) {
        if (c == 14) g_late = false;
        cycles(1);
        const QioAIMeasuredValue v = measured(0);
        if (v.status == QIO_AI_GOOD) {
            ASSERT_NEAR(v.value, r.value, r.tolerance) << "cycle " << c;
            if (r.toJunction != 0) {
                ASSERT_EQ(v.secondStatus, QIO_AI2_GOOD) << "cycle " << c;
                ASSERT_NEAR(v.secondValue, 30.0, 0.1) << "cycle " << c;
            }
        } else {
            ASSERT_TRUE(v.status == QIO_AI_INITIALISING || v.status == QIO_AI_NO_DATA)
                << "cycle " << c << ": " << v.status;
        }
    }
    ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
}

INSTANTIATE_TEST_SUITE_P(Changes, RangeChangeOnALateTask,
                         ::testing::Values(RangeChange{"MillivoltsToThermocouple", "tc K 500", -10, 10, -10, 60, 1,
                                                       emfK(500) - emfK(30), 0.002},
                                           RangeChange{"NarrowToWide", "mV 4.25", -10, 10, 0, 1000, 0, 4.25, 0.05}),
                         [](const ::testing::TestParamInfo<RangeChange>& i) { return std::string(i.param.name); });

// A starting driver's second EEPROM read (channel 1's table, at 136) lapses (a stall over its slot,
// 64 + 4 x 10 + 1): the block is read again, not taken from what the message held from the read
// before it (channel 0's table). Here channel 1's table is blank: channel 1 is not calibrated.
TEST_F(LateTaskTest, AnEepromReadThatLapsedIsReadAgain) {
    slot_ = 10;
    start("", 64, QIO_MODULE_AI2, 0);
    withModule([](hw::SimModule& m) {
        std::array<std::uint8_t, 256> image = m.eepromImage();
        std::fill(image.begin() + 136, image.begin() + 176, 0xFF);
        m.loadEepromImage(image);
    });
    signal(0, "mV 4.25");
    signal(1, "mV 4.25");
    configure(0, QIO_AI_MILLIVOLTS, 0, -10, 10);
    configure(1, QIO_AI_MILLIVOLTS, 0, -10, 10);
    // The driver has started (its state 0 asks for the memory to be read) and the second read is due.
    for (int i = 0;
         i < 16 && (driver() == nullptr || driver()->driverState() == 0 || driver()->eepromImageState() != 2); ++i) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(64));
    }
    ASSERT_NE(driver(), nullptr);
    ASSERT_EQ(driver()->eepromImageState(), 2u);
    toSlot(81);
    stallUntil(106);
    cycles(16);
    EXPECT_TRUE(driver()->constantsValid(0, 1));
    EXPECT_FALSE(driver()->constantsValid(1, 1));
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
    EXPECT_EQ(measured(1).status, QIO_AI_NOT_CALIBRATED);
}

// The eight-channel module's one exchange per cycle: a reply from before a long stall is not taken
// for one after it, and a reply the driver could not renew is shown Ok for three seconds at most.
class Ai8HostTiming : public iotest::Ai8ModuleTest {
protected:
    void TearDown() override {
        g_late = false;
        Ai8ModuleTest::TearDown();
    }
    void startMa() {
        startAi8(iotest::kIdentMa, QIO_MODULE_AI8_MA);
        signal(0, "mA 4.25");
        configureFiltered(0, QIO_AI_MILLIAMPS, 0, 20, 0);
        cycles(16);
        ASSERT_EQ(measured(0).status, QIO_AI_GOOD);
        ASSERT_NEAR(measured(0).value, 4.25, 0.001);
    }
};

TEST_F(Ai8HostTiming, AReplyFromBeforeALongStallIsNotShownAfterIt) {
    startMa();
    toSlot(100);  // the stall ends here too, before the driver's slot (66) comes round again
    signal(0, "mA 12");
    ASSERT_TRUE(kernel::clockStall(20000000000ULL));
    for (int half = 0; half < 6; ++half) {
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(64));
        const QioAIMeasuredValue v = measured(0);
        if (v.status == QIO_AI_GOOD) {
            ASSERT_NEAR(v.value, 12.0, 0.001) << "half " << half;
        } else {
            ASSERT_EQ(v.status, QIO_AI_NO_DATA) << "half " << half;
        }
    }
    cycles(12);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 12.0, 0.001);
}

// The driver's slot (66) lapses in every cycle (a host that keeps stalling the process there):
// no reply comes, and the last one is shown Ok for three seconds at most.
TEST_F(Ai8HostTiming, RepliesNotRenewedShowNoDataAfterASecond) {
    startMa();
    const double from = seconds();
    while (seconds() - from < 5.0) {
        toSlot(65);
        stallUntil(84);
        const QioAIMeasuredValue v = measured(0);
        if (seconds() - from < 0.5) {
            ASSERT_EQ(v.status, QIO_AI_GOOD);
            ASSERT_NEAR(v.value, 4.25, 0.001);
        }
        if (seconds() - from > 3.5) ASSERT_EQ(v.status, QIO_AI_NO_DATA);
    }
    cycles(12);
    EXPECT_EQ(measured(0).status, QIO_AI_GOOD);
    EXPECT_NEAR(measured(0).value, 4.25, 0.001);
}

}  // namespace
