// The analogue input channel on an AI2 in slot 0 (points 0 and 1), run as the engine runs it. The
// module's measured record is written by the test between cycles: the clock does not move, so the
// driver never overwrites it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hw/sensors.h"
#include "io_blocks/io_module.h"
#include "io_blocks_fixture.h"
#include "io_lin/lin_tables.h"
#include "io_spi/io_data.h"
#include "systime/system_ticks.h"

namespace {

using hw::sensors::Thermocouple;
using iobtest::IoBlocksTest;
using iobtest::kConfigStart;

// The values are positional and are written straight into type_in, so an entry inserted in the
// middle would shift those after it. TEST is 11, which makes 12 the first number beyond the input
// types.
enum : u8 { OFF, MA, TC, MV, HIZMV, V, RTD2, RTD3, RTD4, OHMS, POT, TEST };
enum : u8 { LIN_K = 6, LIN_USER1 = 17, LIN_PT100 = 22, LIN_LINEAR = 29, LIN_SQRT = 30 };
enum : u8 { CJ_NONE, CJ_INTERNAL, CJ_EXTERNAL, CJ_REMOTE };
constexpr u8 kRanging = 5, kOverflow = 6, kOff = 1;

// The reference's result is dereferenced unchecked, so t must lie where the type K reference has a
// value.
f64 kMv(f64 t) { return *hw::sensors::thermocoupleMillivolts(Thermocouple::K, t); }
// The temperature of a type K voltage, by bisection on the reference.
f64 kC(f64 mv) {
    // The limits keep every midpoint inside the range kMv() is asked for. Each pass halves the
    // 1642 degree interval, moving lo up when the midpoint's voltage is too small and hi down
    // otherwise, so about 31 passes reach 1e-6. It relies on the voltage rising with temperature.
    f64 lo = -270.0, hi = 1372.0;
    while (hi - lo > 1e-6) (kMv((lo + hi) / 2) < mv ? lo : hi) = (lo + hi) / 2;
    return lo;
}

// A point's configuration as the user sets it.
struct Config {
    // The cases fill this struct by position and leave the rest at these defaults, so the order of
    // the fields matters: type, table, input limits, range limits, units, junction, scale limits,
    // break response.
    u8 type = MV;
    u8 lin = LIN_LINEAR;
    f32 inLow = 0.0f, inHigh = 100.0f;
    f32 rangeLow = 0.0f, rangeHigh = 100.0f;
    u8 units = 0;
    u8 cj = CJ_INTERNAL;
    f32 scaleLow = 0.0f, scaleHigh = 100.0f;
    u8 brk = 0;
};

// Tests work in two steps. configure() writes a point's stored settings and runs the cycle that
// pushes them to the driver; measure() then plays the driver's part by filling the measured record
// and runs the cycle that turns it into a PV. Each helper includes its own cycle, so a value is
// read only after the call returns.
class AiChannelTest : public IoBlocksTest {
protected:
    void SetUp() override {
        start("[slot_0]\nident = 64\nversion = 203\n", {1});
        runSlot(0, kConfigStart);
        // The user tables are globals shared by the points, so they are reset on both sides of a
        // test; otherwise a table filled or invalidated by one test would reach the next.
        ioUserLinReset();
    }
    void TearDown() override {
        ioUserLinReset();
        IoBlocksTest::TearDown();
    }
    // Configures the point and runs the set-up cycle; true when it pushed a configuration.
    static bool configure(u8 p, const Config& c) {
        // The settings are written directly, without io_module_Effects(), so scale and units stay
        // exactly as the case gives them. Offset and input adjustment are not touched and carry
        // over from one call to the next within a test.
        IoNv* n = nv(0, p);
        n->type_in = c.type;
        n->lin_type = c.lin;
        n->input_low = c.inLow;
        n->input_high = c.inHigh;
        n->range_low = c.rangeLow;
        n->range_high = c.rangeHigh;
        n->range_units = c.units;
        n->cj_type = c.cj;
        n->scale_low = c.scaleLow;
        n->scale_high = c.scaleHigh;
        n->sensor_brk = c.brk;
        n->filter = 0.5f;
        // The driver's change counter shows whether a configuration was really handed over; the
        // request flag alone would not tell a push from a refusal.
        const u32 before = config(p)->changeCounter;
        ram(0, p)->push_request = 1;
        run(0, p);
        // The set-up cycle shows "Ranging" with 0.0 for usable and unusable settings alike. These
        // checks are EXPECT and not ASSERT because a fatal assertion returns without a value,
        // which a function returning bool cannot do.
        EXPECT_EQ(ram(0, p)->pv_status, kRanging);
        EXPECT_EQ(ram(0, p)->pv, 0.0f);
        return config(p)->changeCounter != before;
    }
    static QioAIPointConfigRecord* config(u8 p) { return qioQ5100AIPointConfig(0, p); }
    // The driver's measurement, then one cycle.
    static void measure(u8 p, f32 value, u32 status = QIO_AI_GOOD, f32 second = 25.0f,
                        u32 secondStatus = QIO_AI2_GOOD) {
        QioAIMeasuredValueRecord* r = qioQ5100AIMeasuredValueData(0, p);
        // The value is in the module's own unit, so a volts input is given in millivolts: 2500
        // stands for 2.5 V. The second value is the cold junction temperature, 25 C and good
        // unless a test says otherwise.
        r->value = value;
        r->secondValue = second;
        r->status = status;
        r->secondStatus = secondStatus;
        run(0, p);
    }
    static f32 pv(u8 p) { return ram(0, p)->pv; }
    static u8 status(u8 p) { return ram(0, p)->pv_status; }
};

TEST_F(AiChannelTest, SetUpConfiguresTheModule) {
    // The low and high columns are what the module must be able to measure, in its own units. The
    // junction flag is 1 only for the thermocouple with an internal junction, although the other
    // cases keep the default CJ_INTERNAL: a type without a junction must not switch it on.
    struct Case {
        const char* what;
        Config c;
        u32 aiType, cjFlag;
        f64 low, high;
    };
    // Input Low and Input High are both 0, which would be an empty span for a current input. The
    // expected limits therefore prove that a thermocouple takes them from the range through its
    // table.
    Config tcK{TC, LIN_K, 0, 0, 0.0f, 1000.0f};
    Config tcNone = tcK;
    tcNone.cj = CJ_NONE;
    Config tcExternal = tcK;
    tcExternal.cj = CJ_EXTERNAL;
    Config tcRemote = tcK;
    tcRemote.cj = CJ_REMOTE;
    // A warm junction lowers the voltage at the terminals, so the low limit is widened by the
    // voltage of an 80 C junction: for 0..1000 C the module needs about -3.27 to 41.28 mV. The
    // high limit stays, as a junction at 0 C gives the largest voltage.
    const Case cases[] = {
        {"type K 0..1000 C, internal junction", tcK, QIO_AI_MILLIVOLTS, 1, kMv(0.0) - kMv(80.0), kMv(1000.0)},
        {"no junction: the range alone", tcNone, QIO_AI_MILLIVOLTS, 0, kMv(0.0), kMv(1000.0)},
        {"external junction at 0 C", tcExternal, QIO_AI_MILLIVOLTS, 0, kMv(0.0) - kMv(0.0), kMv(1000.0)},
        {"remote junction widens by 80 C", tcRemote, QIO_AI_MILLIVOLTS, 0, kMv(0.0) - kMv(80.0), kMv(1000.0)},
        {"mA 4..20", {MA, LIN_LINEAR, 4.0f, 20.0f}, QIO_AI_MILLIAMPS, 0, 4.0, 20.0},
        {"V 0..10 in mV", {V, LIN_LINEAR, 0.0f, 10.0f}, QIO_AI_MILLIVOLTS, 0, 0.0, 10000.0},
        {"HiZmV is always 0..1800", {HIZMV, LIN_LINEAR, 10.0f, 20.0f}, QIO_AI_MILLIVOLTS, 0, 0.0, 1800.0},
        {"RTD 3-wire Pt100 0..100 C", {RTD3, LIN_PT100, 0, 0, 0.0f, 100.0f}, QIO_AI_OHMS_3WIRE, 0, 100.0, 138.5055},
        {"RTD 2-wire", {RTD2, LIN_PT100, 0, 0, 0.0f, 100.0f}, QIO_AI_OHMS_2WIRE, 0, 100.0, 138.5055},
        {"RTD 4-wire", {RTD4, LIN_PT100, 0, 0, 0.0f, 100.0f}, QIO_AI_OHMS_4WIRE, 0, 100.0, 138.5055},
        {"ohms", {OHMS, LIN_LINEAR, 0.0f, 400.0f}, QIO_AI_OHMS_3WIRE, 0, 0.0, 400.0},
        {"potentiometer", {POT, LIN_LINEAR}, QIO_AI_POTENTIOMETER, 0, 0.0, 100.0},
        {"off", {OFF}, QIO_AI_OFF, 0, 0.0, 10000.0},
        {"test", {TEST}, QIO_AI_OFF, 0, 0.0, 10000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case thus starts from the same other record, and the counter change seen next
        // belongs to the case itself, even where neighbours such as "off" and "test" expect equal
        // records.
        configure(0, {OHMS, LIN_LINEAR, 1.0f, 2.0f});  // a different configuration first
        EXPECT_TRUE(configure(0, c.c));
        EXPECT_EQ(config(0)->inputType, c.aiType);
        EXPECT_EQ(config(0)->internalColdJunction, c.cjFlag);
        // The table's interpolation against the reference: within a tenth of a degree.
        const f64 tolerance = c.aiType == QIO_AI_MILLIVOLTS ? 0.004 : 0.04;
        // Type K gives about 0.04 mV per degree and Pt100 about 0.39 ohm, which is where the two
        // tolerances come from.
        EXPECT_NEAR(config(0)->rangeLow, c.low, tolerance);
        EXPECT_NEAR(config(0)->rangeHigh, c.high, tolerance);
        // The filter is set in seconds and handed over in microseconds: 0.5 becomes 500000.
        EXPECT_EQ(config(0)->filterTimeUs, 500000u);
        EXPECT_EQ(ram(0, 0)->push_request, 0);
    }
}

// An unusable configuration pushes nothing and the point stays "Ranging" while it is requested.
TEST_F(AiChannelTest, InvalidSetUpKeepsThePointRanging) {
    struct Case {
        const char* what;
        Config c;
    };
    // Which pair of limits must be a rising span depends on the type and table: mA is refused for
    // its input limits, while mV or a potentiometer through a temperature table is refused for its
    // range, whatever its input limits are.
    const Case cases[] = {
        {"mA with Input High not above Input Low", {MA, LIN_LINEAR, 20.0f, 4.0f}},
        {"mV through a table with an empty range", {MV, LIN_K, 0.0f, 10.0f, 50.0f, 50.0f}},
        {"thermocouple with Range High below Range Low", {TC, LIN_K, 0, 0, 100.0f, 0.0f}},
        {"RTD with an empty range", {RTD3, LIN_PT100, 0, 0, 100.0f, 100.0f}},
        {"potentiometer through a table with an empty range", {POT, LIN_K, 0, 0, 10.0f, 10.0f}},
        {"a Lin Type beyond the tables", {MV, 33}},
        {"a Type beyond the input types", {12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(configure(1, c.c));
        // The request is not consumed when the set-up fails, unlike in the usable cases above. It
        // is tried again in the next cycle, so a good measurement still cannot show.
        EXPECT_EQ(ram(0, 1)->push_request, 1);
        measure(1, 5.0f);
        EXPECT_EQ(status(1), kRanging) << "the request stays: still no value";
        EXPECT_EQ(pv(1), 0.0f);
        // The failed request would stay pending, so the test withdraws it itself before the next
        // case.
        ram(0, 1)->push_request = 0;
    }
}

// Unlike the unusable settings above, this configuration is pushed, because the module's range is
// fixed at 0..1800 mV. The fault shows only once a reading arrives: a good 5 mV still gives "bad
// range" and 0.0. An Input Low of 1800 leaves no span below the top, so it fails like -5.
TEST_F(AiChannelTest, HiZmVOutsideItsInputShowsBadRange) {
    for (const f32 low : {-5.0f, 1800.0f}) {
        SCOPED_TRACE(low);
        configure(1, {HIZMV, LIN_LINEAR, low, 1900.0f});
        EXPECT_EQ(config(1)->rangeHigh, 1800.0f) << "still configured for 0..1800";
        measure(1, 5.0f);
        EXPECT_EQ(status(1), IO_PV_BAD_RANGE);
        EXPECT_EQ(pv(1), 0.0f);
        EXPECT_EQ(ram(0, 1)->measured_status, IO_PV_BAD_RANGE);
    }
}

// The driver's status through to "PV", for a few input types and break responses (mA and ohms
// 4..20 / 0..400 scaled 0..100).
TEST_F(AiChannelTest, DriverStatusesBecomePointStatuses) {
    struct Case {
        u8 type;
        u8 brk;
        u32 status, second;
        f32 pv;
        u8 shown;
    };
    // 12 mA on 4..20 is halfway, hence 50. Over and under range are pinned 10 percent of the scale
    // outside it, at 110 and -10, and a sensor break takes one of these two values by the break
    // response. The other faults show the raw 12 unscaled, so the status must tell that it is no
    // good value.
    const Case cases[] = {
        {MA, 0, QIO_AI_GOOD, QIO_AI2_GOOD, 50.0f, IO_PV_OK},
        {MA, 0, QIO_AI_OVER_RANGE, 0, 110.0f, IO_PV_ABOVE_RANGE},
        {MA, 0, QIO_AI_UNDER_RANGE, 0, -10.0f, IO_PV_BELOW_RANGE},
        {MA, 0, QIO_AI_INITIALISING, 0, 12.0f, kRanging},
        {MA, 0, QIO_AI_CONFIG_NOT_SUPPORTED, 0, 12.0f, IO_PV_BAD_RANGE},
        {MA, 0, QIO_AI_NO_READING, 0, 12.0f, IO_PV_HW_ERROR},
        {MA, 0, QIO_AI_NOT_CALIBRATED, 0, 12.0f, IO_PV_HW_ERROR},
        {MA, 0, QIO_AI_CALIBRATING, 0, 12.0f, IO_PV_NO_DATA},
        {MA, 0, QIO_AI_NO_DATA, 0, 12.0f, IO_PV_NO_DATA},
        {MA, 0, QIO_AI_SENSOR_BREAK, 0, 110.0f, IO_PV_ABOVE_RANGE},  // "None" drives high
        {MA, 1, QIO_AI_SENSOR_BREAK, 0, -10.0f, IO_PV_BELOW_RANGE},
        {MA, 0, 10, 0, 12.0f, IO_PV_HW_ERROR},  // a status no driver gives is no good value
        {MA, 0, 0xFFFFFFFFu, 0, 12.0f, IO_PV_HW_ERROR},
        {OHMS, 2, QIO_AI_GOOD, QIO_AI2_LEAD_FROM_CONFIG, 110.0f, IO_PV_ABOVE_RANGE},  // a lead lost
        {RTD2, 2, QIO_AI_GOOD, QIO_AI2_LEAD_FROM_CONFIG, 12.0f, IO_PV_OK},  // a 2-wire input has no lead to lose
        {OFF, 0, QIO_AI_GOOD, 0, 0.0f, kOff},
        {OFF, 0, QIO_AI_SENSOR_BREAK, 0, 0.0f, kOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.type} << " brk " << int{c.brk} << " status " << c.status);
        const bool ohms = c.type == OHMS || c.type == RTD2;
        // The input limits count for ohms but not for the 2-wire RTD: its 12 ohms pass through the
        // linear table over the range 0..100 and show as 12, where 0..400 would have given 3.
        Config cfg{c.type, LIN_LINEAR, ohms ? 0.0f : 4.0f, ohms ? 400.0f : 20.0f};
        cfg.brk = c.brk;
        configure(0, cfg);
        measure(0, 12.0f, c.status, 0.0f, c.second);
        EXPECT_FLOAT_EQ(pv(0), c.pv);
        EXPECT_EQ(status(0), c.shown);
        // The raw reading is kept whatever the status, so a fault can still be looked into. The
        // hardware error flag follows the shown status, not the driver's own code.
        EXPECT_EQ(ram(0, 0)->measured, 12.0f);
        EXPECT_EQ(ram(0, 0)->hw_error, c.shown == IO_PV_HW_ERROR ? 1 : 0);
    }
}

TEST_F(AiChannelTest, MismatchAndBeyondTheBackplaneAreHardwareErrors) {
    configure(0, {MA, LIN_LINEAR, 4.0f, 20.0f});
    instrument_nv()->mod_expected[0] = 3;  // an AI4 expected where an AI2 is fitted
    run(0, 0, 0, 2);
    EXPECT_EQ(ram(0, 0)->mismatch, 1);
    // The driver reports a good 12 mA, yet the mismatch wins: PV becomes the failed value and the
    // channel counts as failed.
    measure(0, 12.0f);
    EXPECT_EQ(status(0), IO_PV_HW_ERROR);
    EXPECT_EQ(pv(0), IO_PV_FAILED);
    EXPECT_EQ(ram(0, 0)->measured_status, IO_PV_HW_ERROR);
    EXPECT_EQ(io_module_analogue_ip_chan_fail(0), 1);
    // The expected kind is put back and a cycle is run first, so that the error checked next can
    // come only from beyond_backplane.
    instrument_nv()->mod_expected[0] = 1;
    run(0, 0);
    ram(0, 0)->beyond_backplane = 1;
    measure(0, 12.0f);
    EXPECT_EQ(status(0), IO_PV_HW_ERROR);
    EXPECT_EQ(pv(0), IO_PV_FAILED);
}

// A result beyond f32 is no number to show: "Overflow" with 0.0.
TEST_F(AiChannelTest, AResultBeyondF32IsOverflow) {
    // By position the scale is 0..3.0e38. A reading of 1000 mA is 62.25 spans above 4 mA, so the
    // result is near 1.9e40, past the f32 limit of about 3.4e38, although the driver's status is
    // good.
    configure(0, {MA, LIN_LINEAR, 4.0f, 20.0f, 0, 100, 0, 0, 0.0f, 3.0e38f});
    measure(0, 1000.0f);
    EXPECT_EQ(status(0), kOverflow);
    EXPECT_EQ(pv(0), 0.0f);
}

TEST_F(AiChannelTest, ScalesLinearisesAndCompensates) {
    struct Case {
        const char* what;
        Config c;
        f32 raw, junction;
        f32 pv, tolerance;
    };
    // Range units 1 is Fahrenheit and 2 is kelvin. The scale is set equal to the range, so the PV
    // is the temperature itself: 138.5 ohm is 100 C, shown as 212 or 373.15.
    Config fahrenheit{RTD3, LIN_PT100, 0, 0, 32.0f, 392.0f, 1};
    fahrenheit.scaleLow = 32.0f;
    fahrenheit.scaleHigh = 392.0f;
    Config kelvin{RTD3, LIN_PT100, 0, 0, 273.15f, 373.15f, 2};
    kelvin.scaleLow = 273.15f;
    kelvin.scaleHigh = 373.15f;
    Config kScaled{TC, LIN_K, 0, 0, 0.0f, 1000.0f};
    kScaled.scaleLow = 0.0f;
    kScaled.scaleHigh = 1000.0f;
    // 8 mA is a quarter of 4..20, and the root of 0.25 is 0.5, so the flow shows 50 and not 25.
    Config sqrtFlow{MA, LIN_SQRT, 4.0f, 20.0f};
    const Case cases[] = {
        {"mA 4..20 to 0..100", {MA, LIN_LINEAR, 4.0f, 20.0f}, 12.0f, 25.0f, 50.0f, 1e-4f},
        {"V 0..10 to 0..100 (mV from the module)", {V, LIN_LINEAR, 0.0f, 10.0f}, 2500.0f, 25.0f, 25.0f, 1e-4f},
        {"Pt100 138.5 ohm in F", fahrenheit, 138.5f, 25.0f, 212.0f, 0.05f},
        {"Pt100 138.5 ohm in K", kelvin, 138.5f, 25.0f, 373.15f, 0.05f},
        {"type K 500 C over a 25 C junction", kScaled, static_cast<f32>(kMv(500.0) - kMv(25.0)), 25.0f, 500.0f, 0.5f},
        {"square root of a quarter", sqrtFlow, 8.0f, 25.0f, 50.0f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure(0, c.c);
        measure(0, c.raw, QIO_AI_GOOD, c.junction);
        EXPECT_EQ(status(0), IO_PV_OK);
        EXPECT_NEAR(pv(0), c.pv, c.tolerance);
    }
    // "Offset" is added to the result.
    nv(0, 0)->offset = 2.5f;
    // configure() leaves the offset alone, so it survives this set-up and turns the 50 into 52.5.
    configure(0, {MA, LIN_LINEAR, 4.0f, 20.0f});
    measure(0, 12.0f);
    EXPECT_FLOAT_EQ(pv(0), 52.5f);
}

// Points on one table with their own junctions, taken in turn, each compensate with their own;
// a user table refilled under a point at an unchanged junction compensates with the new table.
TEST_F(AiChannelTest, EachPointCompensatesWithItsOwnJunctionAndTable) {
    Config k{TC, LIN_K, 0, 0, 0.0f, 1000.0f};
    k.scaleHigh = 1000.0f;
    configure(0, k);
    configure(1, k);
    // The second round measures each point again after the other has used the same table. A
    // junction voltage remembered per table would then be the wrong one: mixing up 25 C and 40 C
    // shifts the result by about 14 degrees, far outside the tolerance.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [p, junction] : {std::pair<u8, f32>{0, 25.0f}, std::pair<u8, f32>{1, 40.0f}}) {
            measure(p, static_cast<f32>(kMv(500.0) - kMv(junction)), QIO_AI_GOOD, junction);
            EXPECT_NEAR(pv(p), 500.0f, 0.5f) << int{p} << " at " << junction << " C";
        }
    }

    const f32 raw[] = {0.0f, 10.0f};
    const f32 tenPerMv[] = {0.0f, 100.0f};
    const f32 twentyPerMv[] = {0.0f, 200.0f};
    Config user{TC, LIN_USER1, 0, 0, 0.0f, 100.0f};
    struct Case {
        const f32* eng;
        f32 pv;  // (3 mV + the 20 C junction's voltage) on the table
    };
    // The first table gives 10 C per mV, so the 20 C junction counts as 2 mV and 3 + 2 = 5 mV
    // reads 50. The second gives 20 C per mV: the junction is 1 mV and 4 mV reads 80. With the
    // junction voltage of the first table kept, it would read 100.
    for (const Case& c : {Case{tenPerMv, 50.0f}, Case{twentyPerMv, 80.0f}}) {
        ASSERT_TRUE(ioUserLinFill(type_user_lin1, raw, c.eng, 2));
        configure(0, user);
        measure(0, 3.0f, QIO_AI_GOOD, 20.0f);
        EXPECT_EQ(status(0), IO_PV_OK);
        EXPECT_NEAR(pv(0), c.pv, 1e-4f);
    }
}

TEST_F(AiChannelTest, ColdJunctionFaultsAreHardwareErrors) {
    struct Case {
        const char* what;
        u8 cj;
        u32 secondStatus;
        u8 remoteStatus;
        u8 shown;
    };
    // Only the junction source selected by cj may fail the point. A remote junction that is still
    // ranging is accepted, as is an internal one still starting, while a remote one above range is
    // a fault even though it has a value.
    const Case cases[] = {
        {"internal, measured", CJ_INTERNAL, QIO_AI2_GOOD, 0, IO_PV_OK},
        {"internal, still starting", CJ_INTERNAL, QIO_AI2_INITIALISING, 0, IO_PV_OK},
        {"internal, failed", CJ_INTERNAL, QIO_AI2_MEASUREMENT_FAILED, 0, IO_PV_HW_ERROR},
        {"internal, not calibrated", CJ_INTERNAL, QIO_AI2_NOT_CALIBRATED, 0, IO_PV_HW_ERROR},
        {"remote, good", CJ_REMOTE, QIO_AI2_MEASUREMENT_FAILED, IO_PV_OK, IO_PV_OK},
        {"remote, ranging", CJ_REMOTE, 0, kRanging, IO_PV_OK},
        {"remote, bad", CJ_REMOTE, 0, IO_PV_HW_ERROR, IO_PV_HW_ERROR},
        {"remote, above range", CJ_REMOTE, 0, IO_PV_ABOVE_RANGE, IO_PV_HW_ERROR},
        {"none never fails", CJ_NONE, QIO_AI2_MEASUREMENT_FAILED, IO_PV_HW_ERROR, IO_PV_OK},
        {"external never fails", CJ_EXTERNAL, QIO_AI2_MEASUREMENT_FAILED, IO_PV_HW_ERROR, IO_PV_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config k{TC, LIN_K, 0, 0, 0.0f, 1000.0f};
        k.cj = c.cj;
        k.scaleHigh = 1000.0f;
        configure(0, k);
        // All the junction inputs are filled in every case, so that using the wrong source would
        // show in the value as well as in the status.
        ram(0, 0)->remote_cj = 20.0f;
        ram(0, 0)->remote_cj_status = c.remoteStatus;
        nv(0, 0)->ext_cj = 0.0f;
        measure(0, static_cast<f32>(kMv(300.0) - kMv(20.0)), QIO_AI_GOOD, 20.0f, c.secondStatus);
        EXPECT_EQ(status(0), c.shown);
        if (c.shown == IO_PV_HW_ERROR) EXPECT_EQ(pv(0), IO_PV_FAILED);
        // Internal and remote junctions stand at 20 C; none and external (at 0 C) take the voltage alone.
        const f64 expected = c.cj == CJ_INTERNAL || c.cj == CJ_REMOTE ? 300.0 : kC(kMv(300.0) - kMv(20.0));
        // The voltage measured is about 11.41 mV. With the 20 C junction added it reads 300 C,
        // alone about 281 C, so the half degree tolerance separates the two clearly.
        if (c.shown == IO_PV_OK) EXPECT_NEAR(pv(0), expected, 0.5);
    }
}

// Test signal "Triangle 40 Sec" on -20..20 and "Sine 40 Sec" on 0..50, through a period.
TEST_F(AiChannelTest, TestWaveformsFollowElapsedTime) {
    configure(0, {TEST});
    nv(0, 0)->scale_low = -20.0f;
    nv(0, 0)->scale_high = 20.0f;
    nv(0, 0)->test_signal = 3;
    configure(1, {TEST});
    nv(0, 1)->scale_low = 0.0f;
    nv(0, 1)->scale_high = 50.0f;
    nv(0, 1)->test_signal = 7;
    // The steps below are a quarter period of 80 ticks, so they hold for a clock of 8 ticks per
    // second and a period of 320.
    constexpr u32 kPeriod = 40 * get_ticks_per_second();
    const u32 phase = static_cast<u32>(static_cast<u64>(get_elapsed_ticks()) % kPeriod);
    // Moves the clock to a whole multiple of the period, where both waveforms begin. The outer
    // remainder turns a full period into 0 when the clock already stands there.
    maintain_system_ticks(static_cast<u16>((kPeriod - phase) % kPeriod));
    struct Step {
        u16 advance;  // ticks since the step before
        f32 triangle, sine;
    };
    const Step steps[] = {
        {0, 0.0f, 25.0f}, {80, 20.0f, 50.0f}, {80, 0.0f, 25.0f}, {80, -20.0f, 0.0f}, {80, 0.0f, 25.0f}};
    for (const Step& s : steps) {
        maintain_system_ticks(s.advance);
        SCOPED_TRACE(get_elapsed_ticks());
        // The raw value is 0 throughout, so what the PV shows can come only from the clock and the
        // scale.
        measure(0, 0.0f);
        measure(1, 0.0f);
        EXPECT_EQ(status(0), IO_PV_OK);
        EXPECT_NEAR(pv(0), s.triangle, 1e-4);
        EXPECT_NEAR(pv(1), s.sine, 1e-3);
    }
}

// Input adjust on mV 0..100 scaled 0..100 (unit scaling): targets 10 and 90 captured at 9 and 91.
TEST_F(AiChannelTest, InputAdjustCapturesTwoPointsAndApplies) {
    configure(0, {MV, LIN_LINEAR, 0.0f, 100.0f});
    IoRam* r = ram(0, 0);
    IoNv* n = nv(0, 0);
    // Runs a whole adjustment: 1 starts it, 2 and 3 capture the raw value of that very cycle
    // against the target in adjust[0], and 4 applies it. Command and target must therefore be set
    // before measure(). The status given applies to the second capture alone, and a command back
    // at 0 shows that the cycle has taken it.
    const auto adjust = [&](f32 first, f32 second, u32 secondStatus) {
        r->adjust_command = 1;
        measure(0, 50.0f);
        r->adjust_command = 2;
        r->adjust[0] = 10.0f;
        measure(0, first);
        r->adjust_command = 3;
        r->adjust[0] = 90.0f;
        measure(0, second, secondStatus);
        r->adjust_command = 4;
        measure(0, second);
        EXPECT_EQ(r->adjust_command, 0);
    };
    adjust(9.0f, 91.0f, QIO_AI_GOOD);
    EXPECT_EQ(n->ip_adjust_state, 1);
    // The slope is the target span over the captured span, (90 - 10) / (91 - 9). With the matching
    // offset of about 1.22, a raw 9 gives 10 and a raw 91 gives 90.
    EXPECT_FLOAT_EQ(n->ip_adjust_slope, 80.0f / 82.0f);
    measure(0, 9.0f);
    EXPECT_FLOAT_EQ(pv(0), 10.0f);
    measure(0, 91.0f);
    EXPECT_FLOAT_EQ(pv(0), 90.0f);

    // A new set-up keeps a stored adjustment.
    configure(0, {MV, LIN_LINEAR, 0.0f, 100.0f});
    measure(0, 91.0f);
    EXPECT_FLOAT_EQ(pv(0), 90.0f);

    // Abort returns to the stored adjustment, remove drops it.
    r->adjust_command = 1;
    measure(0, 91.0f);
    EXPECT_FLOAT_EQ(pv(0), 91.0f) << "the start measures unadjusted";
    // 5 is the abort: nothing was captured since the start, and the stored slope and offset apply
    // again.
    r->adjust_command = 5;
    measure(0, 91.0f);
    EXPECT_FLOAT_EQ(pv(0), 90.0f);
    r->adjust_command = 6;
    measure(0, 91.0f);
    EXPECT_EQ(n->ip_adjust_state, 0);
    EXPECT_FLOAT_EQ(pv(0), 91.0f);

    // A capture with a bad status, or two equal captures, give no adjustment.
    struct Failure {
        const char* what;
        f32 first, second;
        u32 secondStatus;
    };
    // The first row spoils only the second capture. The second row captures 50 twice, a span of 0
    // by which no slope can be divided.
    const Failure failures[] = {{"bad status", 9.0f, 91.0f, QIO_AI_OVER_RANGE}, {"equal raw values", 50.0f, 50.0f, 0}};
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        // A valid adjustment is stored first, so the checks below show that a failed one clears it
        // to slope 1 and offset 0 instead of leaving the old one active.
        adjust(9.0f, 91.0f, QIO_AI_GOOD);
        adjust(f.first, f.second, f.secondStatus);
        EXPECT_EQ(n->ip_adjust_state, 0);
        EXPECT_EQ(n->ip_adjust_slope, 1.0f);
        EXPECT_EQ(n->ip_adjust_offset, 0.0f);
        measure(0, 91.0f);
        EXPECT_FLOAT_EQ(pv(0), 91.0f);
    }
}

// A user table: a fill raises the point's changed flag (a new set-up); invalid points hold the
// point in "Ranging" until they are corrected.
TEST_F(AiChannelTest, UserTablesPushOnChangeAndHoldWhileInvalid) {
    configure(0, {MV, LIN_USER1, 0.0f, 10.0f, 0.0f, 100.0f});
    measure(0, 5.0f);
    EXPECT_EQ(status(0), IO_PV_OK);
    EXPECT_FLOAT_EQ(pv(0), 50.0f) << "the start table (0,0) (1,1) over 0..100";

    const f32 raw[] = {0.0f, 5.0f, 10.0f}, eng[] = {0.0f, 80.0f, 100.0f};
    ASSERT_TRUE(ioUserLinFill(type_user_lin1, raw, eng, 3));
    // Filling a table only raises flags. The point's next cycle takes its flag and runs the
    // set-up, so this reading is not used, and only the one after it shows the new table's 80.
    measure(0, 5.0f);
    EXPECT_EQ(status(0), kRanging) << "the changed flag asks for a set-up";
    // Each point has its own flag and clears that one only; a shared flag would let the first
    // point to run hide the change from the other.
    EXPECT_EQ(type_user_lin1.changed[0], 0);
    EXPECT_EQ(type_user_lin1.changed[1], 1) << "point 1 has not run yet";
    measure(0, 5.0f);
    EXPECT_NEAR(pv(0), 80.0f, 1e-4);

    // The raw values must rise, and 4 after 5 does not. The refused fill also marks the table
    // invalid, so the point does not carry on with the earlier points.
    const f32 falling[] = {0.0f, 5.0f, 4.0f};
    EXPECT_FALSE(ioUserLinFill(type_user_lin1, falling, eng, 3));
    EXPECT_EQ(type_user_lin1.invalid, 1u);
    for (int i = 0; i < 3; ++i) {
        measure(0, 5.0f);
        EXPECT_EQ(status(0), kRanging);
    }
    ASSERT_TRUE(ioUserLinFill(type_user_lin1, raw, eng, 3));
    // The first cycle after the repair is the set-up and the second gives the value.
    measure(0, 5.0f);
    measure(0, 5.0f);
    EXPECT_NEAR(pv(0), 80.0f, 1e-4);

    // A count the table cannot hold is refused as well; a table with a count outside 2..66 is no
    // table for the set-up.
    EXPECT_FALSE(ioUserLinFill(type_user_lin2, raw, eng, 1));
    // The arrays hold three points, so a count of 67 has to be refused before any point is read.
    EXPECT_FALSE(ioUserLinFill(type_user_lin2, raw, eng, 67));
    // The count is set directly, past the checks of the fill, to reach the set-up's own check.
    // LIN_USER1 + 2 selects this third table.
    type_user_lin3.count = 0;
    EXPECT_FALSE(configure(0, {MV, LIN_USER1 + 2, 0.0f, 10.0f}));
}

// A short configuration session (enter configuration, change "Type", return to operation) written
// faster than the engine runs the point: the configuration cycle of the mode change comes before
// the point's next cycle and must not lose the push the change asked for, nor show the reading of
// the old configuration as good.
TEST_F(AiChannelTest, AConfigurationCycleKeepsAPendingPush) {
    constexpr u8 kConfigCycle = IO_MODE_CONFIG_CYCLE;
    constexpr u8 kHeld = IO_MODE_HELD;
    struct Case {
        const char* what;
        std::vector<u8> cyclesAfterTheChange;  // the engine's modes before the point next measures
    };
    const Case cases[] = {
        {"back to operation at once", {kConfigCycle}},
        {"one held cycle, then operation", {kHeld, kConfigCycle}},
        {"back to operation twice", {kConfigCycle, kConfigCycle}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left the point on mA, so going back to mV is a real change and the
        // counter must move.
        ASSERT_TRUE(configure(0, {MV, LIN_LINEAR, 0.0f, 100.0f}));
        measure(0, 60.0f);
        ASSERT_EQ(status(0), IO_PV_OK);
        run(0, 0, kConfigCycle | kHeld);  // configuration mode entered
        // The new type has to be stored first, because the effect works from the stored settings.
        // It then raises the push request that the following cycles must not lose.
        nv(0, 0)->type_in = MA;
        io_module_Effects(26, ram(0, 0), nv(0, 0), 0);
        EXPECT_EQ(status(0), kRanging) << "from the change on, before the point runs again";
        EXPECT_EQ(pv(0), 0.0f);
        // These cycles go through run() and not measure(), as the driver has delivered nothing new
        // yet. A good status here could only come from the old mV reading of 60.
        for (const u8 mode : c.cyclesAfterTheChange) {
            run(0, 0, mode);
            EXPECT_NE(status(0), IO_PV_OK) << "no good value from the old configuration";
        }
        EXPECT_EQ(config(0)->inputType, QIO_AI_MILLIAMPS);
        // The old reading is gone with the push: until the driver measures, the point is ranging.
        EXPECT_EQ(qioQ5100AIMeasuredValueData(0, 0)->status.load(), QIO_AI_INITIALISING);
        run(0, 0);
        EXPECT_EQ(status(0), kRanging);
        measure(0, 12.0f);
        EXPECT_EQ(status(0), IO_PV_OK);
        // The type change took the scale from the input limits 0..100, so 12 mA reads 12.
        EXPECT_FLOAT_EQ(pv(0), 12.0f);
    }
}

// Changing "Type" keeps the linearisation, scale, span and units in step.
TEST_F(AiChannelTest, TypeChangeEffects) {
    struct Case {
        u8 point;
        u8 type;
        u8 shown;  // the type after the change
        u8 lin, linLow, linHigh;
        f32 scaleLow, scaleHigh;
        // The degree sign is split from its letter in the cases because C and F are hex digits:
        // written together, the escape would swallow the letter.
        const char* units;
    };
    // Electrical types take scale and span from the input limits 4..20, temperature types from the
    // range -50..250, and a potentiometer is fixed at 0..100. Thermocouples and RTDs also replace
    // the linear table by a fitting one and narrow the choice of tables to 0..20 or 17..28.
    const Case cases[] = {
        {1, MA, MA, LIN_LINEAR, 0, 32, 4.0f, 20.0f, "mA"},
        {1, HIZMV, HIZMV, LIN_LINEAR, 0, 32, 4.0f, 20.0f, "mV"},
        {0, HIZMV, MV, LIN_LINEAR, 0, 32, 4.0f, 20.0f, "mV"},  // point 0 of an AI2 has no HiZ input
        {1, V, V, LIN_LINEAR, 0, 32, 4.0f, 20.0f, "V"},
        {1, OHMS, OHMS, LIN_LINEAR, 0, 32, 4.0f, 20.0f, "ohms"},
        {1, POT, POT, LIN_LINEAR, 0, 32, 0.0f, 100.0f, "%"},
        {1, OFF, OFF, LIN_LINEAR, 0, 32, 4.0f, 20.0f, ""},
        {1, TC, TC, LIN_K, 0, 20, -50.0f, 250.0f,
         "\xB0"
         "C"},
        {1, RTD3, RTD3, LIN_PT100, 17, 28, -50.0f, 250.0f,
         "\xB0"
         "C"},
        {1, TEST, TEST, LIN_LINEAR, 0, 32, -20.0f, 20.0f, " "},  // point 1: signal 3 on -20..20
        {0, TEST, TEST, LIN_LINEAR, 0, 32, 0.0f, 50.0f, " "},    // point 0: signal 7 on 0..50
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "point " << int{c.point} << " type " << int{c.type});
        // Each case starts from the same settings with different input and range limits, so the
        // resulting scale tells which pair it came from. The format starts at 3 to show that it is
        // reset.
        IoNv* n = nv(0, c.point);
        n->lin_type = LIN_LINEAR;
        n->lin_low = 0;
        n->lin_high = 32;
        n->input_low = 4.0f;
        n->input_high = 20.0f;
        n->range_low = -50.0f;
        n->range_high = 250.0f;
        n->range_units = 0;
        n->pv_format = 3;
        n->type_in = c.type;
        // Cleared so that the 1 checked below is the effect's own request.
        ram(0, c.point)->push_request = 0;
        EXPECT_EQ(io_module_Effects(26, ram(0, c.point), n, 0), 1);
        EXPECT_EQ(n->type_in, c.shown);
        EXPECT_EQ(n->lin_type, c.lin);
        EXPECT_EQ(n->lin_low, c.linLow);
        EXPECT_EQ(n->lin_high, c.linHigh);
        EXPECT_EQ(n->scale_low, c.scaleLow);
        EXPECT_EQ(n->scale_high, c.scaleHigh);
        EXPECT_EQ(n->span_low_a, c.scaleLow);
        EXPECT_EQ(n->span_high_a, c.scaleHigh);
        EXPECT_EQ(text(n->units), c.units);
        EXPECT_EQ(n->pv_format, 0);
        EXPECT_EQ(ram(0, c.point)->push_request, 1);
    }
    // The range units name the temperature units.
    nv(0, 1)->range_units = 1;
    io_module_Effects(31, ram(0, 1), nv(0, 1), 0);
    EXPECT_EQ(text(nv(0, 1)->units),
              "\xB0"
              "F");
    nv(0, 1)->range_units = 2;
    io_module_Effects(31, ram(0, 1), nv(0, 1), 0);
    EXPECT_EQ(text(nv(0, 1)->units), "K");
    // A range change moves the scale and span with it.
    nv(0, 1)->range_low = 10.0f;
    nv(0, 1)->range_high = 20.0f;
    io_module_Effects(30, ram(0, 1), nv(0, 1), 0);
    EXPECT_EQ(nv(0, 1)->scale_low, 10.0f);
    EXPECT_EQ(nv(0, 1)->span_high_a, 20.0f);
}

TEST_F(AiChannelTest, ColdStartDefaultsByKind) {
    // The AI2 points were cold-started by the first cycle.
    const IoNv* n = nv(0, 1);
    // Read before any configure(), which would overwrite the defaults under test.
    EXPECT_EQ(n->type_in, MV);
    EXPECT_EQ(text(n->units), "mV");
    EXPECT_EQ(n->input_high, 10.0f);
    EXPECT_EQ(n->scale_high, 10.0f);
    EXPECT_EQ(n->span_high_b, 10.0f);
    EXPECT_EQ(n->lin_type, LIN_LINEAR);
    EXPECT_EQ(n->cj_type, CJ_INTERNAL);
    EXPECT_EQ(n->filter, 1.6f);
    EXPECT_EQ(n->shunt, 100.0f);
    EXPECT_EQ(n->range_high, 100.0f);
    EXPECT_EQ(n->scale_type, 0);
    EXPECT_EQ(n->lin_high, 32);
    EXPECT_EQ(text(n->closed_string), "Closed");
    // The first value after the push: 4.25 mV on 0..10 mV scaled 0..10.
    measure(1, 4.25f);
    // No configure() is needed: the cold start had already asked for the push, so the first
    // reading gives a value.
    EXPECT_FLOAT_EQ(pv(1), 4.25f);

    struct Case {
        u8 kind;
        u8 type;
        f32 low, high;
        const char* units;
    };
    // The defaults follow the expected kind stored for the point, not the module in the slot,
    // which stays an AI2 throughout. Calling cold_start directly therefore covers the other kinds
    // without fitting them.
    const Case cases[] = {{2, MA, 4.0f, 20.0f, "mA"},  {11, MA, 4.0f, 20.0f, "mA"}, {13, MA, 4.0f, 20.0f, "mA"},
                          {12, OFF, 0.0f, 100.0f, ""}, {10, MV, 0.0f, 10.0f, "mV"}, {3, MV, 0.0f, 10.0f, "mV"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.kind});
        IoNv* point = nv(0, 0);
        point->module_expected = c.kind;
        AI_FB.cold_start(ram(0, 0), point);
        EXPECT_EQ(point->type_in, c.type);
        EXPECT_EQ(point->input_low, c.low);
        EXPECT_EQ(point->scale_high, c.high);
        EXPECT_EQ(point->span_low_b, c.low);
        EXPECT_EQ(text(point->units), c.units);
    }
}

TEST_F(AiChannelTest, AvailabilityFollowsTheType) {
    struct Case {
        u16 rule;
        u8 type, lin, cj, kind;
        u8 answer;
    };
    // Most rules appear with settings on both sides of their condition. Rule 21, for instance,
    // says no to the linear and square root tables and yes to a temperature table, even on mA;
    // rules 24 and 25 separate the external junction from the remote one.
    const Case cases[] = {
        {5, OFF, LIN_LINEAR, 0, 1, 0},      {5, MA, LIN_LINEAR, 0, 1, 1},     {11, TEST, LIN_LINEAR, 0, 1, 0},
        {11, MV, LIN_LINEAR, 0, 1, 1},      {12, MV, LIN_LINEAR, 0, 12, 0},   {13, MV, LIN_LINEAR, 0, 12, 1},
        {17, TEST, LIN_LINEAR, 0, 1, 1},    {18, OHMS, LIN_LINEAR, 0, 1, 1},  {18, RTD3, LIN_PT100, 0, 1, 0},
        {21, MA, LIN_LINEAR, 0, 1, 0},      {21, MA, LIN_K, 0, 1, 1},         {21, POT, LIN_SQRT, 0, 1, 0},
        {21, RTD2, LIN_PT100, 0, 1, 1},     {23, TC, LIN_K, 0, 1, 1},         {23, MV, LIN_LINEAR, 0, 1, 0},
        {24, TC, LIN_K, CJ_EXTERNAL, 1, 1}, {24, TC, LIN_K, CJ_REMOTE, 1, 0}, {25, TC, LIN_K, CJ_REMOTE, 1, 1},
        {30, OFF, LIN_LINEAR, 0, 1, 1},     {3, MV, LIN_LINEAR, 0, 1, 0},     {15, MV, LIN_LINEAR, 0, 1, 0},
        {40, MV, LIN_LINEAR, 0, 1, 0},      {57, OFF, LIN_LINEAR, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rule " << c.rule << " type " << int{c.type});
        IoNv* n = nv(0, 0);
        n->type_in = c.type;
        n->lin_type = c.lin;
        n->cj_type = c.cj;
        n->module_expected = c.kind;
        // The answer is taken from the stored settings as they stand, so no cycle or push is run
        // between the cases.
        EXPECT_EQ(AI_FB.avail_alt(c.rule, ram(0, 0), n, 0, 0), c.answer);
    }
    nv(0, 0)->type_in = MV;
    // Rule 38 is asked with an adjustment stored in both checks, so the change of answer comes
    // from the type: a test signal offers no adjustment even when one is kept.
    nv(0, 0)->ip_adjust_state = 1;
    EXPECT_EQ(AI_FB.avail_alt(38, ram(0, 0), nv(0, 0), 0, 0), 1);
    nv(0, 0)->type_in = TEST;
    EXPECT_EQ(AI_FB.avail_alt(38, ram(0, 0), nv(0, 0), 0, 0), 0);
}

}  // namespace
