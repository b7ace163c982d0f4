// The capability and quantisation answers: tables of the cases that matter, the edges of every
// quantum among them, and types or sub-types nobody knows answering 0.
#include "io_spi/io_capabilities.h"

#include <gtest/gtest.h>

#include <cmath>

#include "io_spi/data_areas.h"
#include "io_spi/fi2_settings.h"

namespace {

const QioSystem* const sys = &Q5810IOSystem_16w;

TEST(AiCapabilities, TypesCjAndMeasurableRangesPerModule) {
    // One question and its four expected answers. Cold junction support depends on the module and
    // point but not on the input type, so an AI2 still answers 1 for the unknown type 6. An
    // unsupported type has 0 for both ends of its range.
    struct Case {
        u32 type;
        u8 p;
        u32 aiType;
        u8 supported, cj;
        f32 highest, lowest;
    };
    const Case cases[] = {
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIVOLTS, 1, 1, 10300.0f, -10300.0f},
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIAMPS, 1, 1, 30.0f, -30.0f},
        {QIO_MODULE_AI2, 1, QIO_AI_OHMS_4WIRE, 1, 1, 7000.0f, 0.0f},
        {QIO_MODULE_AI2, 0, QIO_AI_POTENTIOMETER, 1, 1, 100.0f, 0.0f},
        {QIO_MODULE_AI2, 0, 6, 0, 1, 0.0f, 0.0f},
        {QIO_MODULE_AI3, 2, QIO_AI_MILLIAMPS, 1, 0, 28.0f, -28.0f},
        {QIO_MODULE_AI3, 0, QIO_AI_MILLIVOLTS, 0, 0, 0.0f, 0.0f},
        {QIO_MODULE_AI4, 3, QIO_AI_MILLIVOLTS, 1, 1, 150.0f, -150.0f},
        {QIO_MODULE_AI4, 0, QIO_AI_OHMS_2WIRE, 0, 1, 0.0f, 0.0f},
        {QIO_MODULE_ZI, 0, QIO_AI_MILLIVOLTS, 1, 1, 150.0f, -150.0f},
        {QIO_MODULE_ZI, 1, QIO_AI_MILLIVOLTS, 1, 0, 1800.0f, 0.0f},
        {QIO_MODULE_ZI, 0, QIO_AI_MILLIAMPS, 0, 1, 0.0f, 0.0f},
        {QIO_MODULE_AI8_RT, 5, QIO_AI_OHMS_3WIRE, 1, 1, 7000.0f, 0.0f},
        {QIO_MODULE_AI8_TC, 0, QIO_AI_OHMS_4WIRE, 0, 1, 0.0f, 0.0f},
        {QIO_MODULE_AI8_MA, 0, QIO_AI_MILLIAMPS, 1, 1, 30.0f, -30.0f},
        {QIO_MODULE_DI16, 0, QIO_AI_MILLIVOLTS, 0, 0, 0.0f, 0.0f},
        {200, 0, QIO_AI_MILLIVOLTS, 0, 0, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // All rows share the same assertion lines, so the trace names the row that failed. The
        // point is widened to int because a u8 would print as a character.
        SCOPED_TRACE(testing::Message() << "type " << c.type << " p " << int{c.p} << " aiType " << c.aiType);
        EXPECT_EQ(qioQ5100AIIsTypeSupported(sys, c.type, c.p, c.aiType), c.supported);
        EXPECT_EQ(qioQ5100AIIsCJSupported(sys, c.type, c.p), c.cj);
        EXPECT_EQ(qioQ5100AIGetHighestMeasureableValue(sys, c.type, c.p, c.aiType), c.highest);
        EXPECT_EQ(qioQ5100AIGetLowestMeasureableValue(sys, c.type, c.p, c.aiType), c.lowest);
    }
}

TEST(AiCapabilities, InputImpedanceFollowsTheRangeAskedFor) {
    struct Case {
        u32 type;
        u8 p;
        u32 aiType;
        f32 low, high, ohms;
    };
    // Both ends of the range decide the answer on an AI2. -150 to 150 mV keeps the high impedance,
    // and half a millivolt more drops it to 303000 ohms. Point 1 also has a high-impedance range
    // from 0 to 1800 mV, lost as soon as the low end is -1, and point 0 does not have it at all.
    // The AI4 stays at 100 megohms even for -1000 to 1000, and the two ZI points differ for the
    // same range.
    const Case cases[] = {
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIVOLTS, -150.0f, 150.0f, 100000000.0f},
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIVOLTS, -150.0f, 150.5f, 303000.0f},
        {QIO_MODULE_AI2, 1, QIO_AI_MILLIVOLTS, 0.0f, 1800.0f, 101000000.0f},
        {QIO_MODULE_AI2, 1, QIO_AI_MILLIVOLTS, -1.0f, 1800.0f, 303000.0f},
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIVOLTS, 0.0f, 1800.0f, 303000.0f},
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIAMPS, 4.0f, 20.0f, 5.0f},
        {QIO_MODULE_AI3, 0, QIO_AI_MILLIAMPS, 4.0f, 20.0f, 70.0f},
        {QIO_MODULE_AI4, 1, QIO_AI_MILLIVOLTS, -1000.0f, 1000.0f, 100000000.0f},
        {QIO_MODULE_ZI, 0, QIO_AI_MILLIVOLTS, 0.0f, 1.0f, 303000.0f},
        {QIO_MODULE_ZI, 1, QIO_AI_MILLIVOLTS, 0.0f, 1.0f, 101000000.0f},
        {QIO_MODULE_AI8_FMA, 0, QIO_AI_MILLIAMPS, 4.0f, 20.0f, 3.325f},
        {QIO_MODULE_AI8_TC, 0, QIO_AI_MILLIVOLTS, 0.0f, 1.0f, 200000.0f},
        {QIO_MODULE_AI3, 0, QIO_AI_OFF, 0.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " p " << int{c.p} << " " << c.low << ".." << c.high);
        EXPECT_EQ(qioQ5100AIGetInputImpedence(sys, c.type, c.p, c.aiType, c.low, c.high), c.ohms);
    }
}

TEST(AiCapabilities, BreakResponsesPerTypeAndPoint) {
    constexpr u32 none = 0, up = 1, down = 2;
    // The last three fields are the expected answers and share their names with the request codes
    // above: up is the code passed in, c.up is the answer it must give.
    struct Case {
        u32 type;
        u8 p;
        u32 aiType;
        f32 low, high;
        u8 none, up, down;
    };
    // On an AI2 the upward response depends on the range: -150 to 150 mV allows it, -150 to 1000
    // mV does not. Three-wire resistance is the reverse of current there, with up as the one
    // response allowed. An AI4 lets its first point choose freely but ties the second to up. An
    // input that is off accepts all three on an AI2, yet none on an AO2.
    const Case cases[] = {
        {QIO_MODULE_AI2, 0, QIO_AI_OFF, 0, 1, 1, 1, 1},
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIVOLTS, -150, 150, 1, 1, 1},
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIVOLTS, -150, 1000, 1, 0, 1},
        {QIO_MODULE_AI2, 0, QIO_AI_MILLIAMPS, 4, 20, 1, 0, 1},
        {QIO_MODULE_AI2, 0, QIO_AI_OHMS_3WIRE, 0, 400, 0, 1, 0},
        {QIO_MODULE_AI2, 0, 6, 0, 400, 0, 0, 0},
        {QIO_MODULE_AI3, 0, QIO_AI_MILLIAMPS, 4, 20, 1, 0, 1},
        {QIO_MODULE_AI4, 0, QIO_AI_MILLIVOLTS, -10, 10, 1, 1, 1},
        {QIO_MODULE_AI4, 1, QIO_AI_MILLIVOLTS, -10, 10, 0, 1, 0},
        {QIO_MODULE_ZI, 0, QIO_AI_MILLIVOLTS, 0, 1, 1, 1, 1},
        {QIO_MODULE_ZI, 1, QIO_AI_MILLIVOLTS, 0, 1, 1, 0, 0},
        {QIO_MODULE_AI8_MA, 0, QIO_AI_MILLIAMPS, 4, 20, 1, 0, 1},
        {QIO_MODULE_AI8_FMA, 0, QIO_AI_MILLIAMPS, 4, 20, 1, 0, 0},
        {QIO_MODULE_AI8_RT, 0, QIO_AI_OHMS_3WIRE, 0, 400, 0, 1, 0},
        {QIO_MODULE_AI8_RT, 0, QIO_AI_OHMS_4WIRE, 0, 400, 0, 0, 0},
        {QIO_MODULE_AO2, 0, QIO_AI_OFF, 0, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " p " << int{c.p} << " aiType " << c.aiType);
        EXPECT_EQ(qioQ5100AIIsBreakResponseSupported(sys, c.type, c.p, c.aiType, none, c.low, c.high), c.none);
        EXPECT_EQ(qioQ5100AIIsBreakResponseSupported(sys, c.type, c.p, c.aiType, up, c.low, c.high), c.up);
        EXPECT_EQ(qioQ5100AIIsBreakResponseSupported(sys, c.type, c.p, c.aiType, down, c.low, c.high), c.down);
        // A code beyond the three known ones is refused for every row, even where all the others
        // are allowed.
        EXPECT_EQ(qioQ5100AIIsBreakResponseSupported(sys, c.type, c.p, c.aiType, 3, c.low, c.high), 0);
    }
}

TEST(AiCapabilities, CalibrationRangesWithTheirLimitsAndNominalPoints) {
    struct Case {
        u32 type;
        u8 p, range;
        u32 rangeType;
        f32 low, high, nominal1, nominal2;
        u8 points;
    };
    // A range number means different things on the two AI2 points. Point 1 has an extra range, 0
    // to 1800, at number 2, so the range up to 7000 is number 3 on point 0 and number 4 on point
    // 1. A number past the last range answers 0 throughout, and as 0 is also a valid range type,
    // the point count tells the two apart. The AI8_TC calibrates at one point and repeats its 80
    // as the second nominal value.
    const Case cases[] = {
        {QIO_MODULE_AI2, 0, 0, 0, -10300.0f, 10300.0f, 2000.0f, 8000.0f, 2},
        {QIO_MODULE_AI2, 0, 2, 2, 0.0f, 464.0f, 200.0f, 400.0f, 2},
        {QIO_MODULE_AI2, 0, 3, 2, 0.0f, 7000.0f, 1200.0f, 4800.0f, 2},
        {QIO_MODULE_AI2, 0, 4, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0},  // beyond point 0's four ranges
        {QIO_MODULE_AI2, 1, 2, 0, 0.0f, 1800.0f, 800.0f, 1200.0f, 2},
        {QIO_MODULE_AI2, 1, 4, 2, 0.0f, 7000.0f, 1200.0f, 4800.0f, 2},
        {QIO_MODULE_AI3, 1, 0, 1, -28.0f, 28.0f, 4.0f, 16.0f, 2},
        {QIO_MODULE_AI4, 3, 0, 0, -150.0f, 150.0f, 20.0f, 80.0f, 2},
        {QIO_MODULE_ZI, 1, 0, 0, 0.0f, 1800.0f, 800.0f, 1200.0f, 2},
        {QIO_MODULE_AI8_TC, 7, 0, 0, -80.0f, 80.0f, 80.0f, 80.0f, 1},
        {QIO_MODULE_AI8_RT, 0, 3, 2, 0.0f, 500.0f, 150.0f, 400.0f, 2},
        {QIO_MODULE_AI8_MA, 0, 5, 0, 0.0f, 1000.0f, 0.0f, 1000.0f, 2},
        {QIO_MODULE_AI8_MA, 0, 6, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " p " << int{c.p} << " range " << int{c.range});
        EXPECT_EQ(qioQ5100AICalGetRangeType(sys, c.type, c.p, 1, c.range), c.rangeType);
        EXPECT_EQ(qioQ5100AICalGetRangeLowLimit(sys, c.type, c.p, 1, c.range), c.low);
        EXPECT_EQ(qioQ5100AICalGetRangeHighLimit(sys, c.type, c.p, 1, c.range), c.high);
        EXPECT_EQ(qioQ5100AICalGetNominalCalibrationPoint(sys, c.type, c.p, 1, c.range, 0), c.nominal1);
        EXPECT_EQ(qioQ5100AICalGetNominalCalibrationPoint(sys, c.type, c.p, 1, c.range, 1), c.nominal2);
        EXPECT_EQ(qioQ5100AICalGetNumberOfCalibrationPoints(sys, c.type, c.p, 1, c.range), c.points);
    }
    struct Count {
        u32 type;
        u8 p, ranges, calibratable;
    };
    // The number of ranges decides whether a point can be calibrated. For AI4 point 3 that number
    // is 0, although the limits of its range 0 are still answered in the table above.
    const Count counts[] = {{QIO_MODULE_AI2, 0, 4, 1},     {QIO_MODULE_AI2, 1, 5, 1}, {QIO_MODULE_AI3, 2, 1, 1},
                            {QIO_MODULE_AI4, 2, 1, 1},     {QIO_MODULE_AI4, 3, 0, 0}, {QIO_MODULE_ZI, 1, 1, 1},
                            {QIO_MODULE_AI8_FMA, 7, 6, 1}, {QIO_MODULE_FI2, 0, 0, 0}};
    for (const Count& c : counts) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " p " << int{c.p});
        EXPECT_EQ(qioQ5100AICalGetNumberOfCalibrationRanges(sys, c.type, c.p), c.ranges);
        EXPECT_EQ(qioQ5100AICalIsCalibrationTypeSupported(sys, c.type, c.p), c.calibratable);
        EXPECT_EQ(qioQ5100AICalIsCustomCalibrationPointSupported(sys, c.type, c.p), c.calibratable);
        EXPECT_EQ(qioQ5100AIGetMaxFilterTimeuS(sys, c.type), c.type == QIO_MODULE_FI2 ? 0u : 999999999u);
    }
}

// Range 0 reaches up to 10500 and range 1, of type 1, has 18 as its second nominal point. Range 2
// does not exist and answers 0, as does the maximum of an output set to none.
TEST(AoCapabilities, OnlyTheAo2AnswersWithItsTwoRanges) {
    EXPECT_EQ(qioQ5100AOIsTypeSupported(sys, QIO_MODULE_AO2, 0, QIO_AO_CURRENT), 1);
    EXPECT_EQ(qioQ5100AOIsTypeSupported(sys, QIO_MODULE_AO2, 0, 3), 0);
    EXPECT_EQ(qioQ5100AOGetMinimumOutput(sys, QIO_MODULE_AO2, 1, QIO_AO_VOLTAGE), -500.0f);
    EXPECT_EQ(qioQ5100AOGetMaximumOutput(sys, QIO_MODULE_AO2, 1, QIO_AO_CURRENT), 20.5f);
    EXPECT_EQ(qioQ5100AOGetMaximumOutput(sys, QIO_MODULE_AO2, 1, QIO_AO_NONE), 0.0f);
    EXPECT_EQ(qioQ5100AOCalIsCalibrationTypeSupported(sys, QIO_MODULE_AO2, 0, 0, 1), 1);
    EXPECT_EQ(qioQ5100AOCalIsCalibrationTypeSupported(sys, QIO_MODULE_AO2, 0, 0, 0), 0);
    EXPECT_EQ(qioQ5100AOCalGetRangeHighLimit(sys, QIO_MODULE_AO2, 0, 0, 1, 0), 10500.0f);
    EXPECT_EQ(qioQ5100AOCalGetNominalCalibrationPoint(sys, QIO_MODULE_AO2, 0, 0, 1, 1, 1), 18.0f);
    EXPECT_EQ(qioQ5100AOCalGetRangeType(sys, QIO_MODULE_AO2, 0, 0, 1, 1), 1u);
    EXPECT_EQ(qioQ5100AOCalGetRangeLowLimit(sys, QIO_MODULE_AO2, 0, 0, 1, 2), 0.0f);
    // The loop needs one element type for its braced list, hence the u32 around each value. 250
    // stands for a module type that is not known.
    for (const u32 other : {u32{QIO_MODULE_AI2}, u32{QIO_MODULE_RLY8}, u32{250}}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(qioQ5100AOIsTypeSupported(sys, other, 0, QIO_AO_VOLTAGE), 0);
        EXPECT_EQ(qioQ5100AOCalGetNumberOfCalibrationRanges(sys, other), 0);
        EXPECT_EQ(qioQ5100AOCalGetRangeHighLimit(sys, other, 0, 0, 1, 0), 0.0f);
    }
}

TEST(DigitalQuantisation, DebounceTimesAModuleReallyUses) {
    struct Case {
        u32 type;
        u32 us;
        u8 cycle;
        u32 actual;
    };
    // A DI16 rounds up to whole steps of 15625 us: 62500 is exactly 4 steps and stays, 62501
    // becomes 5 steps or 78125, and the ceiling is 60000 steps. A DI4 rounds down to whole steps
    // of 10000 us, so 2549999 becomes 2540000, and stops at 255 steps. The DI8_LGV2 follows the
    // first rule or the second depending on the cycle argument.
    const Case cases[] = {
        {QIO_MODULE_DI16, 62500, 1, 62500},
        {QIO_MODULE_DI16, 62501, 1, 78125},
        {QIO_MODULE_DI16, 0, 1, 0},
        {QIO_MODULE_DI16, 937500000, 0, 937500000},
        {QIO_MODULE_DI16, 4000000000u, 0, 937500000},
        {QIO_MODULE_DI4, 62500, 1, 60000},
        {QIO_MODULE_DI4, 3000000, 1, 2550000},
        {QIO_MODULE_DI4, 2549999, 1, 2540000},
        {QIO_MODULE_DI8_LGV2, 62500, 0, 62500},
        {QIO_MODULE_DI8_LGV2, 62500, 1, 60000},
        {QIO_MODULE_DO8, 62500, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " us " << c.us << " cycle " << int{c.cycle});
        EXPECT_EQ(qioQ5100DIGetActualDebounceTimeuS(sys, c.type, 0, c.us, c.cycle), c.actual);
    }
    EXPECT_EQ(qioQ5100DIIsDebounceSupported(sys, QIO_MODULE_DI6_HV), 1);
    EXPECT_EQ(qioQ5100DIIsPulseCountingSupported(sys, QIO_MODULE_FI2), 0);
}

TEST(DigitalQuantisation, PulseTimesAndPeriodsAModuleReallyUses) {
    struct Case {
        u32 type;
        u8 cycle;
        u32 us, tpo, vp;
    };
    // Many rows round up to whole steps of 15625 us with at least one step, so a request of 0
    // gives 15625. DO8 stops at 768 steps: 767 steps stay as they are, and 1 us more already gives
    // 12000000. DO4_LG uses steps of 10000 us for tpo and 55000 us for vp, so 55001 becomes 60000
    // and 110000. DO4_24 cuts 2000000000 to 1200000000 for vp before rounding up to 21819 steps,
    // which is why the result, 1200045000, lies above that limit.
    const Case cases[] = {
        {QIO_MODULE_DO16, 0, 1, 15625, 15625},
        {QIO_MODULE_DO16, 0, 0, 15625, 15625},
        {QIO_MODULE_RLY8, 0, 100000, 200000, 109375},
        {QIO_MODULE_RLY8, 0, 200000, 203125, 203125},
        {QIO_MODULE_DO4_LG, 0, 0, 10000, 55000},
        {QIO_MODULE_DO4_LG, 0, 55001, 60000, 110000},
        {QIO_MODULE_DO8, 0, 20000000, 12000000, 12000000},
        {QIO_MODULE_DO8, 0, 768 * 15625, 12000000, 12000000},
        {QIO_MODULE_DO8, 0, 767 * 15625 + 1, 12000000, 12000000},
        {QIO_MODULE_DO8, 0, 767 * 15625, 767 * 15625, 767 * 15625},
        {QIO_MODULE_RLY4V2, 0, 20000, 31250, 31250},
        {QIO_MODULE_RLY4V2, 1, 20000, 20000, 55000},
        {QIO_MODULE_DO4_24, 1, 200000000, 160000000, 200035000},
        {QIO_MODULE_DO4_24, 1, 2000000000, 160000000, 1200045000},
        {QIO_MODULE_DI16, 0, 1000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " cycle " << int{c.cycle} << " us " << c.us);
        EXPECT_EQ(qioQ5100DOTPOGetActualMinimumPulseTimeuS(sys, c.type, 0, c.cycle, c.us), c.tpo);
        EXPECT_EQ(qioQ5100DOVPGetActualMinimumPulseTimeuS(sys, c.type, 0, c.cycle, c.us), c.vp);
    }
    // A period is rounded up to whole steps of 125 ms and is never less than one, so 0 gives
    // 125000 and 125001 gives two steps. The RLY4V2 answers 0 to the same request.
    EXPECT_EQ(qioQ5100DOPTGetActualPerioduS(sys, QIO_MODULE_RLY4, 0, 0, 0), 125000u);
    EXPECT_EQ(qioQ5100DOPTGetActualPerioduS(sys, QIO_MODULE_RLY4, 0, 0, 125001), 250000u);
    EXPECT_EQ(qioQ5100DOPTGetActualPerioduS(sys, QIO_MODULE_RLY4V2, 0, 0, 125001), 0u);
}

TEST(DigitalCapabilities, OutputModesAndValvePairs) {
    struct Case {
        u32 type;
        u8 p;
        u32 mode;
        u8 supported;
    };
    // In a valve pair the even point raises and the odd point lowers, so RLY8 accepts raise on
    // point 2 and refuses it on point 3.
    const Case cases[] = {
        {QIO_MODULE_RLY8, 0, QIO_DO_ON_OFF, 1},      {QIO_MODULE_RLY8, 3, QIO_DO_TPO, 1},
        {QIO_MODULE_RLY8, 2, QIO_DO_VP_RAISE, 1},    {QIO_MODULE_RLY8, 3, QIO_DO_VP_RAISE, 0},
        {QIO_MODULE_RLY8, 3, QIO_DO_VP_LOWER, 1},    {QIO_MODULE_DO16, 0, QIO_DO_ONE_SHOT, 0},
        {QIO_MODULE_DO16, 0, QIO_DO_PULSE_TRAIN, 0}, {QIO_MODULE_ZI, 0, QIO_DO_ON_OFF, 1},
        {QIO_MODULE_ZI, 0, QIO_DO_TPO, 0},           {QIO_MODULE_DI16, 0, QIO_DO_ON_OFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " p " << int{c.p} << " mode " << c.mode);
        EXPECT_EQ(qioQ5100DOIsModeSupported(sys, c.type, c.p, c.mode), c.supported);
    }
    EXPECT_EQ(qioQ5100DOVPGetAssociatedPointOnModule(sys, QIO_MODULE_RLY8, 6), 7);
    EXPECT_EQ(qioQ5100DOVPGetAssociatedPointOnModule(sys, QIO_MODULE_RLY8, 7), 6);
    // The partner differs in the lowest bit of the number, as 6 and 7 do. The 0 given here is also
    // the real partner of point 1, so a caller must check the point number first.
    EXPECT_EQ(qioQ5100DOVPGetAssociatedPointOnModule(sys, QIO_MODULE_RLY8, 8), 0) << "beyond the 8 relays";
    EXPECT_EQ(qioQ5100DOVPGetAssociatedPointOnModule(sys, QIO_MODULE_DO16, 15), 14);
    EXPECT_EQ(qioQ5100DOVPIsPropertySupported(sys, QIO_MODULE_DO8, 0, 2), 1);
    EXPECT_EQ(qioQ5100DOVPIsPropertySupported(sys, QIO_MODULE_DO8, 0, 3), 0);
}

TEST(FiCapabilities, OnlyTheFi2AnswersAndThresholdsAreClamped) {
    struct Case {
        u32 fiType;
        u8 debounce, shortDetect;
        f32 minimumHz;
        f32 threshold, actual;
    };
    // Thresholds are clamped for types 2 and 3 alone, the first to 0 and 20000, the second to 20
    // at the top. Types 0 and 1 hand back what they were given, even -5 or 50000. The debounce
    // column serves for threshold support as well, since both answers agree for each type.
    const Case cases[] = {
        {0, 1, 1, 0.01f, -5.0f, -5.0f}, {1, 0, 0, 10.0f, 50000.0f, 50000.0f}, {2, 1, 0, 0.01f, 25000.0f, 20000.0f},
        {2, 1, 0, 0.01f, -1.0f, 0.0f},  {3, 1, 1, 0.01f, 21.0f, 20.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fiType);
        EXPECT_EQ(qioQ5100FIIsTypeSupported(sys, QIO_MODULE_FI2, 0, c.fiType), 1);
        EXPECT_EQ(qioQ5100FIIsDebounceSupported(sys, QIO_MODULE_FI2, 0, c.fiType), c.debounce);
        EXPECT_EQ(qioQ5100FIIsThresholdSupported(sys, QIO_MODULE_FI2, 0, c.fiType), c.debounce);
        EXPECT_EQ(qioQ5100FIIsShortCircuitDetectSupported(sys, QIO_MODULE_FI2, 0, c.fiType), c.shortDetect);
        EXPECT_EQ(qioQ5100FIGetMinimumSupportedFrequency(sys, QIO_MODULE_FI2, 0, c.fiType), c.minimumHz);
        EXPECT_EQ(qioQ5100FIGetActualThreshold(sys, QIO_MODULE_FI2, 0, c.fiType, 0, c.threshold), c.actual);
    }
    EXPECT_EQ(qioQ5100FIIsTypeSupported(sys, QIO_MODULE_FI2, 0, 4), 0);
    EXPECT_EQ(qioQ5100FIGetMaximumSupportedFrequency(sys, QIO_MODULE_FI2), 40000.0f);
    EXPECT_EQ(qioQ5100FIGetMaximumSupportedFrequency(sys, QIO_MODULE_DI16), 0.0f);
    EXPECT_EQ(qioQ5100FIGetBurdenResistance(sys, QIO_MODULE_FI2), 1000.0f);
    EXPECT_EQ(qioQ5100FIGetSlowestUpdateuS(sys, QIO_MODULE_FI2), 30000000u);
}

// A requested supply goes to the nearest one the module has, a debounce time down to a listed one.
TEST(FiCapabilities, SupplyAndDebounceAreTheModulesOwnSettings) {
    // The index changes at 10000 and at 18000, and both edges belong to the upper setting.
    // Infinities go to the end settings and NaN to the lowest, so no input may yield an index
    // outside the value table.
    const struct {
        f32 millivolts;
        u32 index;
    } supplies[] = {{-5.0f, 0},    {0.0f, 0},  {9999.9f, 0},  {10000.0f, 1},  {17999.5f, 1},
                    {18000.0f, 2}, {1e30f, 2}, {INFINITY, 2}, {-INFINITY, 0}, {NAN, 0}};
    for (const auto& c : supplies) {
        SCOPED_TRACE(c.millivolts);
        EXPECT_EQ(qioQ5100FI2GetPSUEnum(c.millivolts), c.index);
        EXPECT_EQ(qioQ5100FIGetActualSupplyMillivolts(sys, QIO_MODULE_FI2, c.millivolts),
                  static_cast<f32>(qioQ5100FI2PSUValuesmV[c.index]));
    }
    EXPECT_EQ(qioQ5100FIGetActualSupplyMillivolts(sys, QIO_MODULE_DI16, 12000.0f), 0.0f);

    // A time just short of a listed one falls to the setting below: 19999 gives index 2 and 20000
    // gives index 3. The largest u32 stays on the last index.
    const struct {
        u32 microseconds, index;
    } debounces[] = {{0, 0}, {4999, 0}, {5000, 1}, {19999, 2}, {20000, 3}, {49999, 3}, {50000, 4}, {0xFFFFFFFF, 4}};
    for (const auto& c : debounces) {
        SCOPED_TRACE(c.microseconds);
        EXPECT_EQ(qioQ5100FI2GetDebounceEnum(c.microseconds), c.index);
        // The index lookup knows nothing of the input type, so the capability answer has to apply
        // it: types 0 and 1 report 0 however long a time is asked for.
        for (u32 fiType : {0u, 1u, 2u, 3u}) {
            EXPECT_EQ(qioQ5100FIGetActualDebounceTimeuS(sys, QIO_MODULE_FI2, 0, fiType, c.microseconds),
                      fiType >= 2 ? qioQ5100FI2DebounceValuesus[c.index] : 0u);
        }
    }
    EXPECT_EQ(qioQ5100FIGetActualDebounceTimeuS(sys, QIO_MODULE_DI16, 0, 2, 5000), 0u);
}

}  // namespace
