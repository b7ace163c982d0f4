// The shared data areas: every record's reset values, and accessors that refuse any slot or
// point outside the areas.
#include "io_spi/data_areas.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "io_spi/module_types.h"

namespace {

using Words = std::vector<double>;

// One row of the table that both tests walk. The two functions hide the record's own type, so the
// tests can read, overwrite and compare records of different layouts with the same loop.
struct AreaCase {
    const char* name;
    // Records per module, and so also the first point index the accessor must refuse; the last
    // usable one is points - 1.
    u32 points;
    // The record's words of module m, point p as numbers (empty when the accessor refuses).
    std::function<Words(u32, u32)> read;
    // Overwrites every word of the record (to prove the reset puts it back).
    std::function<void(u32, u32)> scribble;
    // Values after a reset, in the order in which read lists the fields. Whoever adds a field to
    // one list must add it at the same place in the other, as the comparison goes by position.
    Words reset;
};

// Both helpers return double so that integer and float words can share one braced list; an
// unconverted integer variable there would be a narrowing conversion, which does not compile.
double w(const QioWord& x) { return x.load(); }
double f(const QioFloat& x) { return x.load(); }

// The table is built on the first call and kept for the life of the program, so both tests see the
// same rows through the returned reference.
const std::vector<AreaCase>& areas() {
    static const std::vector<AreaCase> cases = {
        {"AIMeasuredValueData",
         8,
         [](u32 m, u32 p) {
             // A refused slot or point comes back as a null pointer and is turned into an empty
             // list, which no real record can produce. The refusal test relies on this.
             auto* r = qioQ5100AIMeasuredValueData(m, p);
             return r ? Words{f(r->value), f(r->secondValue), w(r->status), w(r->secondStatus), w(r->userCalibrated)}
                      : Words{};
         },
         [](u32 m, u32 p) {
             // Unlike read, scribble does not check the pointer, so it may be called only with a
             // slot and point inside the area.
             auto* r = qioQ5100AIMeasuredValueData(m, p);
             r->value = 9;
             r->secondValue = 9;
             // The scribbled values must differ from the reset ones. The two status words reset to
             // 3 and 8, so zero disturbs them, while the words that reset to zero get something
             // else.
             r->status = 0;
             r->secondStatus = 0;
             r->userCalibrated = 1;
         },
         {0, 0, 3, 8, 0}},
        {"AIPointConfig",
         8,
         [](u32 m, u32 p) {
             auto* r = qioQ5100AIPointConfig(m, p);
             return r ? Words{w(r->inputType),      w(r->breakResponse), w(r->filterTimeUs),
                              w(r->changeCounter),  f(r->rangeLow),      f(r->rangeHigh),
                              f(r->leadResistance), w(r->passedThrough), w(r->internalColdJunction)}
                      : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100AIPointConfig(m, p);
             r->inputType = 2;
             r->breakResponse = 1;
             r->filterTimeUs = 7;
             // The change counter resets to 1, not 0, so a reset that merely cleared the memory
             // would be caught here, as it would by the filter time of 1000 and the upper range of
             // 10.
             r->changeCounter = 40;
             r->rangeLow = -1;
             r->rangeHigh = 20;
             r->leadResistance = 0;
             r->passedThrough = 1;
             r->internalColdJunction = 1;
         },
         {0, 0, 1000, 1, 0, 10, 5, 0, 0}},
        {"AICalData",
         8,
         [](u32 m, u32 p) {
             auto* r = qioQ5100AICalData(m, p);
             return r ? Words{w(r->range), w(r->calType), w(r->request), f(r->actualValue)} : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100AICalData(m, p);
             r->range = 3;
             // calType resets to 1, so 0 is the disturbing value.
             r->calType = 0;
             r->request = 8;
             r->actualValue = 4;
         },
         {0, 1, 0, 0}},
        {"AOData",
         2,
         [](u32 m, u32 p) {
             auto* r = qioQ5100AOData(m, p);
             return r ? Words{f(r->demand), w(r->status), w(r->userCalibrated)} : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100AOData(m, p);
             r->demand = 12;
             r->status = 0;
             r->userCalibrated = 1;
         },
         {0, 8, 0}},
        {"AOConfig",
         2,
         [](u32 m, u32 p) {
             auto* r = qioQ5100AOConfig(m, p);
             return r ? Words{w(r->outputType), f(r->rangeLow), f(r->rangeHigh)} : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100AOConfig(m, p);
             r->outputType = 2;
             r->rangeLow = 4;
             // The upper range resets to 1 while the lower one resets to 0.
             r->rangeHigh = 20;
         },
         {0, 0, 1}},
        {"AOCalData",
         2,
         [](u32 m, u32 p) {
             auto* r = qioQ5100AOCalData(m, p);
             return r ? Words{w(r->range), w(r->calType), w(r->request), f(r->outputValue), f(r->measuredCurrent)}
                      : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100AOCalData(m, p);
             r->range = 1;
             r->calType = 0;
             r->request = 7;
             r->outputValue = 3;
             r->measuredCurrent = 3;
         },
         {0, 1, 0, 0, 0}},
        {"DiData",
         16,
         [](u32 m, u32 p) {
             auto* r = qioQ5100DiData(m, p);
             return r ? Words{w(r->edgeCount), w(r->state), w(r->changeLatch), w(r->status)} : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100DiData(m, p);
             r->edgeCount = 5;
             r->state = 1;
             r->changeLatch = 1;
             r->status = 0;
         },
         {0, 0, 0, 3}},
        {"DiDebounceuS",
         16,
         [](u32 m, u32 p) {
             auto* r = qioQ5100DiDebounceuS(m, p);
             // This record is a single word, so the accessor's pointer is read directly instead of
             // through a field.
             return r ? Words{w(*r)} : Words{};
         },
         [](u32 m, u32 p) { *qioQ5100DiDebounceuS(m, p) = 500; },
         {0}},
        {"DoPointConfig",
         16,
         [](u32 m, u32 p) {
             auto* r = qioQ5100DoPointConfig(m, p);
             // Nine words, of which just the last, the change counter, has a nonzero reset value.
             return r ? Words{w(r->mode),
                              w(r->oneShotInvert),
                              w(r->pulseTrainInvert),
                              w(r->pulseTrainPeriodUs),
                              w(r->tpoMinimumPulseUs),
                              w(r->vpBacklashUs),
                              w(r->vpInertiaUs),
                              w(r->vpMinimumOnUs),
                              w(r->changeCounter)}
                      : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100DoPointConfig(m, p);
             r->mode = 4;
             r->oneShotInvert = 1;
             r->pulseTrainInvert = 1;
             r->pulseTrainPeriodUs = 2;
             r->tpoMinimumPulseUs = 2;
             r->vpBacklashUs = 2;
             r->vpInertiaUs = 2;
             r->vpMinimumOnUs = 2;
             r->changeCounter = 9;
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"DoPointRuntime",
         16,
         [](u32 m, u32 p) {
             auto* r = qioQ5100DoPointRuntime(m, p);
             return r ? Words{w(r->onOffDemand),     w(r->oneShotReset), w(r->oneShotPulse), w(r->pulseTrainReset),
                              w(r->pulseTrainCount), f(r->tpoDemand),    f(r->vpDemand),     w(r->status)}
                      : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100DoPointRuntime(m, p);
             r->onOffDemand = 1;
             r->oneShotReset = 1;
             r->oneShotPulse = 1;
             r->pulseTrainReset = 1;
             r->pulseTrainCount = 1;
             r->tpoDemand = 50;
             r->vpDemand = 50;
             // The status resets to 3, the same value as in DiData, so 0 marks it as disturbed.
             r->status = 0;
         },
         {0, 0, 0, 0, 0, 0, 0, 3}},
        {"FIData",
         2,
         [](u32 m, u32 p) {
             auto* r = qioQ5100FIData(m, p);
             return r ? Words{w(r->pulseTotal), f(r->frequency), w(r->edgeTime), w(r->pulseRecord), w(r->status)}
                      : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100FIData(m, p);
             r->pulseTotal = 1;
             r->frequency = 1;
             r->edgeTime = 1;
             r->pulseRecord = 1;
             // The reset status here is 5, unlike the 3 of the digital records.
             r->status = 0;
         },
         {0, 0, 0, 0, 5}},
        {"FIConfig",
         2,
         [](u32 m, u32 p) {
             auto* r = qioQ5100FIConfig(m, p);
             return r ? Words{w(r->inputType),    f(r->threshold), f(r->sensorSupplyMv),    f(r->stored),
                              w(r->debounceUs),   w(r->filterUs),  w(r->sensorBreakEnable), w(r->shortCircuitEnable),
                              w(r->changeCounter)}
                      : Words{};
         },
         [](u32 m, u32 p) {
             auto* r = qioQ5100FIConfig(m, p);
             r->inputType = 2;
             r->threshold = 1;
             r->sensorSupplyMv = 1;
             r->stored = 1;
             r->debounceUs = 1;
             r->filterUs = 1;
             r->sensorBreakEnable = 1;
             r->shortCircuitEnable = 1;
             r->changeCounter = 5;
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"FISecondaryUpdate",
         2,
         [](u32 m, u32 p) {
             auto* r = qioQ5100FISecondaryUpdate(m, p);
             return r ? Words{w(*r)} : Words{};
         },
         [](u32 m, u32 p) { *qioQ5100FISecondaryUpdate(m, p) = 1; },
         {0}},
    };
    return cases;
}

// Scribbles over two records of each area, resets once, then reads back every record of every
// slot.
TEST(DataAreas, EveryRecordOfEverySlotResetsToItsValues) {
    // Keeps a row dropped from the table from silently shrinking what the tests cover.
    ASSERT_EQ(areas().size(), 13u);
    for (const AreaCase& a : areas()) {
        // disturb the first and last record, then reset the lot
        a.scribble(0, 0);
        // The last record of the last slot shows whether the reset reaches the end of the area;
        // for an area of 8 points this is slot 15, point 7.
        a.scribble(15, a.points - 1);
        // Proves the scribble took effect. Without it, a scribble that happened to write the reset
        // values would let the later check pass even if the reset did nothing.
        EXPECT_NE(a.read(15, a.points - 1), a.reset) << a.name;
    }
    // Called after all the areas are disturbed, so this one call has to restore every kind of
    // record.
    qioDataAreasReset();
    for (const AreaCase& a : areas()) {
        for (u32 m = 0; m < QIO_MAX_MODULES; ++m) {
            // ASSERT ends the test at the first wrong record, as a broken reset would otherwise
            // print a failure for each slot and point.
            for (u32 p = 0; p < a.points; ++p) ASSERT_EQ(a.read(m, p), a.reset) << a.name << " m" << m << " p" << p;
        }
    }
}

// Tries each accessor on both sides of its limits, then at the largest index a u32 can hold.
TEST(DataAreas, AccessorsRefuseSlotsAndPointsOutsideTheAreas) {
    for (const AreaCase& a : areas()) {
        // The last valid record must still be readable, or an accessor that refused everything
        // would pass the lines below.
        EXPECT_FALSE(a.read(15, a.points - 1).empty()) << a.name;
        EXPECT_TRUE(a.read(16, 0).empty()) << a.name;
        // Slot and point need separate limits. With 2 points per slot, slot 0 point 2 works out as
        // index 0 * 2 + 2 = 2, which is slot 1's first record, so a check on the combined index
        // alone would let it through.
        EXPECT_TRUE(a.read(0, a.points).empty()) << a.name;
        // The largest u32 would pass an upper limit tested as a signed number, where it reads as
        // -1, and it can wrap around when multiplied into an index.
        EXPECT_TRUE(a.read(0xFFFFFFFFu, 0).empty()) << a.name;
        EXPECT_TRUE(a.read(0, 0xFFFFFFFFu).empty()) << a.name;
    }
    // This accessor takes a slot and no point, so it does not fit the table and is tested on its
    // own.
    EXPECT_NE(qioQ5100ExpectedModules(15), nullptr);
    EXPECT_EQ(qioQ5100ExpectedModules(16), nullptr);
    // records are per point: slot m's point p is index m * N + p, distinct from its neighbours
    EXPECT_NE(qioQ5100AOData(1, 0), qioQ5100AOData(0, 1));
    // With 2 outputs per slot, slot 0 point 1 is index 1 and slot 1 point 0 is index 2, so the
    // records must be adjacent with no gap between slots.
    EXPECT_EQ(qioQ5100AOData(1, 0), qioQ5100AOData(0, 1) + 1);
}

}  // namespace
