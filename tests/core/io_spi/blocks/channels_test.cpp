// The output and digital channels on their module slots: an AO2 in slot 0, an RLY8 in slot 1 and a
// DI16 in slot 2, each point run as the engine runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io_blocks_fixture.h"
#include "io_spi/io_data.h"
#include "wiring/wire_table.h"

namespace {

using iobtest::IoBlocksTest;
using iobtest::kConfigStart;

// Slot indexes, in the same order as the [slot_n] sections that SetUp passes to start().
constexpr u8 kAo = 0, kRelay = 1, kDi = 2;
constexpr u8 kHeld = IO_MODE_HELD;
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

// Each test plays both neighbours of the I/O code: it writes point inputs and driver records
// directly, runs the point, then reads back what reached the driver and what the point reports.
class ChannelsTest : public IoBlocksTest {
protected:
    void SetUp() override {
        start(
            "[slot_0]\nident = 80\nversion = 200\n[slot_1]\nident = 34\nversion = 200\n"
            "[slot_2]\nident = 8\nversion = 200\n",
            {4, 5, 6});
        clear_wire_table(0);
        // The configuration pass comes before any test body, so driver settings such as the input
        // debounce are already in place when a test looks at them.
        for (const u8 slot : {kAo, kRelay, kDi}) runSlot(slot, kConfigStart);
    }
    // Wires are dropped before the base fixture goes, so one made by wireInput cannot make an
    // input's status count in a later test.
    void TearDown() override {
        clear_wire_table(0);
        IoBlocksTest::TearDown();
    }
    // Wires another point's PV into the point's "PV" input, so its status counts.
    static void wireInput(u8 slot, u8 point) {
        // The address holds the slot's class in the top byte, the point in the next byte and
        // 0x0107 in the low half: slot 0, point 3 gives kClass1 in the top byte, then 0x030107.
        const CISP input =
            (static_cast<CISP>(iobtest::kClass1 + slot) << 24) | (static_cast<CISP>(point) << 16) | 0x0107;
        write_wire_slot(0, 0x9D000105u, input, 0);
    }
    // Writes the input straight into the point's RAM, without going through a wire. The status
    // matters only once wireInput has been called for that point.
    static void input(u8 slot, u8 point, f32 value, u8 status = IO_PV_OK) {
        ram(slot, point)->pv_in = value;
        ram(slot, point)->pv_in_status = status;
    }
    // Last value handed to the driver: thousandths for a volts output (4.0 V is 4000), but plain
    // mA for a current output.
    static f32 demand(u8 point) { return qioQ5100AOData(kAo, point)->demand; }
};

TEST_F(ChannelsTest, AnalogueOutputScalesLimitsAndFallsBack) {
    struct Case {
        const char* what;
        u8 type;  // 0 V, 1 mA
        f32 outLow, outHigh, scaleLow, scaleHigh;
        f32 in;
        u8 status;
        bool wired;
        u8 mode;
        f32 demand, measured;
        u8 measuredStatus;
    };
    // Expected values follow outLow + (in - scaleLow) / (scaleHigh - scaleLow) * (outHigh -
    // outLow), then a limit to the output range. On the mA row, 150 gives 4 + 1.5 * 16 = 28, cut
    // to 20. On the reversed rows, 25 gives 10 - 2.5 = 7.5, and 150 gives -5, raised to 0. Equal
    // scale limits leave no span to divide by, and the output rests at 0.
    const Case cases[] = {
        {"V 0..10 from 0..100", 0, 0, 10, 0, 100, 40.0f, 0, false, 0, 4000.0f, 4.0f, IO_PV_NO_DATA},
        {"a bad input takes the fallback 30", 0, 0, 10, 0, 100, 40.0f, 2, true, 0, 3000.0f, 3.0f, IO_PV_NO_DATA},
        {"unwired: the input's status counts as good", 0, 0, 10, 0, 100, 40.0f, 2, false, 0, 4000.0f, 4.0f,
         IO_PV_NO_DATA},
        {"mA limited to 20", 1, 4, 20, 0, 100, 150.0f, 0, false, 0, 20.0f, 20.0f, IO_PV_NO_DATA},
        {"reversed output range", 0, 10, 0, 0, 100, 25.0f, 0, false, 0, 7500.0f, 7.5f, IO_PV_NO_DATA},
        {"reversed, limited below", 0, 10, 0, 0, 100, 150.0f, 0, false, 0, 0.0f, 0.0f, IO_PV_NO_DATA},
        {"equal scale limits", 0, 0, 10, 50, 50, 40.0f, 0, false, 0, 0.0f, 0.0f, IO_PV_NO_DATA},
        {"not a number", 0, 0, 10, 0, 100, kNaN, 0, false, 0, 0.0f, 0.0f, IO_PV_HW_ERROR},
        {"held in configuration", 0, 0, 10, 0, 100, 40.0f, 0, false, kHeld, 0.0f, 0.0f, IO_PV_NO_DATA},
        {"held, factory mode", 0, 0, 10, 0, 100, 40.0f, 0, false, kHeld | IO_MODE_FACTORY, 4000.0f, 4.0f,
         IO_PV_NO_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the wire of the fallback row would survive into the next row, whose bad
        // status would then count and give 3000 instead of 4000.
        clear_wire_table(0);
        if (c.wired) wireInput(kAo, 0);
        IoNv* n = nv(kAo, 0);
        n->type_out = c.type;
        n->output_low = c.outLow;
        n->output_high = c.outHigh;
        n->scale_low = c.scaleLow;
        n->scale_high = c.scaleHigh;
        // The fallback is in input units and is scaled like an input: 30 of 0..100 becomes 3.0 V.
        n->fallback_pv = 30.0f;
        input(kAo, 0, c.in, c.status);
        run(kAo, 0, c.mode);
        EXPECT_EQ(demand(0), c.demand);
        EXPECT_EQ(ram(kAo, 0)->measured, c.measured);
        EXPECT_EQ(ram(kAo, 0)->measured_status, c.measuredStatus) << "no AO2 driver: the reset status";
        // The type has to reach the driver record in the same run that sees it change, as on the
        // mA row and on the volts row after it.
        EXPECT_EQ(qioQ5100AOConfig(kAo, 0)->outputType, c.type == 0 ? QIO_AO_VOLTAGE : QIO_AO_CURRENT);
    }
}

// "Measured Value" carries the health the driver reports for the output.
TEST_F(ChannelsTest, AnalogueOutputStatusFollowsTheDriver) {
    struct Case {
        u32 driver;
        u8 shown;
    };
    const Case cases[] = {{0, IO_PV_OK},          {1, IO_PV_HW_ERROR},  {2, IO_PV_ABOVE_RANGE},
                          {3, IO_PV_BELOW_RANGE}, {4, IO_PV_BAD_RANGE}, {5, IO_PV_NO_DATA},
                          {6, IO_PV_HW_ERROR},    {7, IO_PV_HW_ERROR},  {8, IO_PV_NO_DATA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        // The test stands in for the driver here, so the status must be written before the run
        // that translates it.
        qioQ5100AOData(kAo, 1)->status = c.driver;
        run(kAo, 1);
        EXPECT_EQ(ram(kAo, 1)->measured_status, c.shown);
    }
    ram(kAo, 1)->mismatch = 1;
    qioQ5100AOData(kAo, 1)->status = 0;
    instrument_nv()->mod_expected[0] = 4;
    EXPECT_EQ(ram(kAo, 1)->measured_status, IO_PV_NO_DATA);
}

TEST_F(ChannelsTest, OutputAdjustOnAVoltsOutput) {
    IoRam* r = ram(kAo, 0);
    IoNv* n = nv(kAo, 0);
    input(kAo, 0, 40.0f);
    // Commands 1 and 2 drive the low and high presets, 3 works out the correction and 4 removes
    // it. Each takes effect in the next run, so every step is followed by one.
    r->adjust_command = 1;
    r->adjust[0] = 2.1f;  // what the instrument passes in as measured
    run(kAo, 0);
    EXPECT_EQ(demand(0), 2000.0f) << "start drives the low preset in mV";
    EXPECT_EQ(r->measured, 4.0f) << "the scaled value is reported while adjusting";
    r->adjust_command = 2;
    // The same field carries both readings, so the low one, 2.1, must have been kept during the
    // previous run.
    r->adjust[0] = 9.9f;
    run(kAo, 0);
    EXPECT_EQ(demand(0), 10000.0f);
    r->adjust_command = 3;
    run(kAo, 0);
    // The line maps readings back to presets, through (2.1, 2) and (9.9, 10): slope 8 / 7.8 is
    // about 1.0256 and offset 1.2 / -7.8 about -0.1538.
    EXPECT_FLOAT_EQ(n->op_adjust_slope, 8.0f / 7.8f);
    EXPECT_FLOAT_EQ(n->op_adjust_offset, (10.0f * 2.1f - 2.0f * 9.9f) / (2.1f - 9.9f));
    EXPECT_EQ(n->op_adjust_state, 1);
    EXPECT_EQ(r->adjust_command, 0);
    run(kAo, 0);
    // The correction applies to the scaled value before the change to mV: 4.0 becomes about 3.9487
    // V, so the demand is about 3948.7.
    EXPECT_FLOAT_EQ(demand(0), (4.0f * 8.0f / 7.8f + (10.0f * 2.1f - 2.0f * 9.9f) / (2.1f - 9.9f)) * 1000.0f);

    // Equal measurements give no line: the adjustment stays as it was.
    const f32 slope = n->op_adjust_slope;
    // 2.1 twice would divide by zero, and a NaN reading would make the slope NaN. Both are
    // refused, yet the command still returns to 0.
    for (const f32 second : {2.1f, kNaN}) {
        SCOPED_TRACE(second);
        r->adjust_command = 1;
        r->adjust[0] = 2.1f;
        run(kAo, 0);
        r->adjust_command = 2;
        r->adjust[0] = second;
        run(kAo, 0);
        r->adjust_command = 3;
        run(kAo, 0);
        EXPECT_EQ(n->op_adjust_slope, slope);
        EXPECT_EQ(r->adjust_command, 0);
    }
    r->adjust_command = 4;
    run(kAo, 0);
    EXPECT_EQ(n->op_adjust_slope, 1.0f);
    EXPECT_EQ(n->op_adjust_offset, 0.0f);
    EXPECT_EQ(n->op_adjust_state, 0);
}

TEST_F(ChannelsTest, DigitalInputStatesLatchesAndInversion) {
    QioDiDataRecord* d = qioQ5100DiData(kDi, 3);
    struct Case {
        const char* what;
        u32 status, state, latch;
        u8 invert;
        f32 pv;
        u8 pvStatus;
    };
    // The rows run in order on one point, and each depends on the state left by the one before.
    // The "off" row must precede the first pulse, because a latched change counts as a pulse only
    // if the input was off in the previous cycle. Inversion comes after the latch, so an inverted
    // pulse reads 0.
    const Case cases[] = {
        {"on", QIO_DI_GOOD, 1, 0, 0, 1.0f, IO_PV_OK},
        {"on, inverted", QIO_DI_GOOD, 1, 0, 1, 0.0f, IO_PV_OK},
        {"off", QIO_DI_GOOD, 0, 0, 0, 0.0f, IO_PV_OK},
        {"a pulse between two cycles", QIO_DI_GOOD, 0, 1, 0, 1.0f, IO_PV_OK},
        {"the pulse is shown once", QIO_DI_GOOD, 0, 0, 0, 0.0f, IO_PV_OK},
        {"a pulse, inverted", QIO_DI_GOOD, 0, 1, 1, 0.0f, IO_PV_OK},
        {"module failed", QIO_DI_FAILED, 1, 0, 0, IO_PV_FAILED, IO_PV_HW_ERROR},
        {"no data yet", QIO_DI_RESET, 1, 0, 0, 0.0f, IO_PV_NO_DATA},
        {"debounce out of range", QIO_DI_DEBOUNCE_RANGE, 1, 0, 0, 0.0f, IO_PV_BAD_RANGE},
    };
    EXPECT_EQ(*qioQ5100DiDebounceuS(kDi, 3), 62500u) << "set by the first initialise";
    run(kDi, 3);  // the configuration push
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d->status = c.status;
        d->state = c.state;
        d->changeLatch = c.latch;
        nv(kDi, 3)->invert = c.invert;
        run(kDi, 3);
        EXPECT_EQ(ram(kDi, 3)->pv, c.pv);
        EXPECT_EQ(ram(kDi, 3)->pv_status, c.pvStatus);
        // The run consumes the latch; left set, it would show the same pulse again in the next
        // cycle.
        EXPECT_EQ(d->changeLatch, 0u);
    }
    // On in the previous cycle: a latched change adds nothing.
    d->status = QIO_DI_GOOD;
    nv(kDi, 3)->invert = 0;
    d->state = 1;
    run(kDi, 3);
    // Here the latched change is just the input going off, so it must not be read as a new pulse.
    d->state = 0;
    d->changeLatch = 1;
    run(kDi, 3);
    EXPECT_EQ(ram(kDi, 3)->pv, 0.0f);
}

TEST_F(ChannelsTest, RelaysSwitchAtHalfAndFollowInversion) {
    struct Case {
        f32 in;
        u8 invert;
        u8 on;
    };
    // The threshold includes 0.5 itself, and inversion applies to the switched result, so 0.0
    // inverted is on. NaN leaves the relay off.
    const Case cases[] = {{0.49f, 0, 0}, {0.5f, 0, 1}, {0.5f, 1, 0}, {0.0f, 1, 1}, {kNaN, 0, 0}};
    // Needed before the cases, since "output" reads 0 while the driver reports the module as not
    // running, whatever is demanded.
    qioQ5100DoPointRuntime(kRelay, 4)->status = QIO_DO_GOOD;  // the driver has the module running
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " invert " << int{c.invert});
        nv(kRelay, 4)->invert = c.invert;
        input(kRelay, 4, c.in, IO_PV_HW_ERROR);
        run(kRelay, 4);
        EXPECT_EQ(ram(kRelay, 4)->output, c.on);
        EXPECT_EQ(qioQ5100DoPointRuntime(kRelay, 4)->onOffDemand, c.on);
        EXPECT_EQ(ram(kRelay, 4)->pv_status, IO_PV_OK) << "unwired: the input's status counts as good";
    }
    EXPECT_EQ(qioQ5100DoPointConfig(kRelay, 4)->mode, u32{QIO_DO_ON_OFF});
    // "Output" is what the module is driven to: nothing while it failed or is not yet running, on
    // again (and still demanded throughout) when the driver reports it good or rejects a setting.
    nv(kRelay, 4)->invert = 0;
    input(kRelay, 4, 1.0f);
    for (const auto& [status, shown] : {std::pair{QIO_DO_MODULE_FAILED, 0}, std::pair{QIO_DO_NOT_RUNNING, 0},
                                        std::pair{QIO_DO_CONFIG_REJECTED, 1}, std::pair{QIO_DO_GOOD, 1}}) {
        qioQ5100DoPointRuntime(kRelay, 4)->status = status;
        run(kRelay, 4);
        EXPECT_EQ(ram(kRelay, 4)->output, shown) << status;
        EXPECT_EQ(qioQ5100DoPointRuntime(kRelay, 4)->onOffDemand, 1u) << status;
    }
}

// In configuration every relay of the slot is off and every analogue output is at 0.0.
TEST_F(ChannelsTest, EveryOutputIsOffInConfiguration) {
    for (u8 p = 0; p < 8; ++p) input(kRelay, p, 1.0f);
    for (u8 p = 0; p < 2; ++p) input(kAo, p, 100.0f);
    runSlot(kRelay);
    runSlot(kAo);
    // The relays must really be on first, otherwise the zeros checked after the held run would
    // prove nothing.
    for (u8 p = 0; p < 8; ++p) ASSERT_EQ(qioQ5100DoPointRuntime(kRelay, p)->onOffDemand, 1u) << int{p};
    runSlot(kRelay, kHeld);
    runSlot(kAo, kHeld);
    for (u8 p = 0; p < 8; ++p) {
        EXPECT_EQ(qioQ5100DoPointRuntime(kRelay, p)->onOffDemand, 0u) << int{p};
        EXPECT_EQ(ram(kRelay, p)->output, 0) << int{p};
    }
    for (u8 p = 0; p < 2; ++p) EXPECT_EQ(demand(p), 0.0f) << int{p};
    // A configuration push while held also leaves the relay off, even inverted.
    nv(kRelay, 0)->invert = 1;
    ram(kRelay, 0)->push_request = 1;
    run(kRelay, 0, kHeld);
    EXPECT_EQ(ram(kRelay, 0)->output, 0);
}

// Points beyond the kind's outputs run no channel functions: no value, never a good zero.
TEST_F(ChannelsTest, PointsBeyondTheKindHoldNoData) {
    // Points 2 and 8 are the first past the end, as the AO2 has points 0 and 1 and the RLY8 has 0
    // to 7.
    run(kAo, 2);
    run(kRelay, 8);
    EXPECT_EQ(ram(kAo, 2)->pv_status, IO_PV_NO_DATA);
    EXPECT_EQ(ram(kRelay, 8)->pv_status, IO_PV_NO_DATA);
    // Running the point past the end must not spill into the last real output.
    EXPECT_EQ(qioQ5100AOData(kAo, 1)->demand, 0.0f);
}

}  // namespace
