// The shared-data and calibration functions: configuration setters store and count a change once,
// demands are plain stores, calibration calls leave the request the driver acts on (with the
// refusals of abort and restore), and calls outside the areas change nothing.
#include "io_spi/io_data.h"

#include <gtest/gtest.h>

namespace {

// Calls the setters for a module and point, then reads the record back through the accessors, so
// stored state can be checked without a board or a running I/O task. The tests also play the
// driver's part by writing status, counts and request codes straight into the records, which is
// how they reach states that no setter produces. The records are shared by all the tests here, so
// the fixture resets them around each one. Change counters are compared with a value read just
// before the calls, so no start value is assumed.
const QioSystem* const ioDataSys = &Q5810IOSystem_16w;

class IoDataTest : public ::testing::Test {
protected:
    // Reset on both sides: before, so that records left by earlier tests in the process do not
    // count here, and after, so that nothing set here reaches later ones.
    void SetUp() override { qioDataAreasReset(); }
    void TearDown() override { qioDataAreasReset(); }
};

TEST_F(IoDataTest, ConfigurationSettersCountAChangeOnce) {
    const u32 ai = qioQ5100AIPointConfig(2, 5)->changeCounter;
    // A good value is planted first, because only then does the drop to the initialising status
    // after the change show.
    qioQ5100AIMeasuredValueData(2, 5)->value = 7.0f;
    qioQ5100AIMeasuredValueData(2, 5)->status = QIO_AI_GOOD;
    qioQ5100AISetConfiguration(ioDataSys, 2, 5, QIO_AI_MILLIAMPS, QIO_AI_BREAK_LOW, 2000, 1, 0, 4.0, 20.0, 5.0);
    EXPECT_EQ(qioQ5100AIPointConfig(2, 5)->changeCounter, ai + 1);
    EXPECT_EQ(qioQ5100AIMeasuredValueData(2, 5)->status, QIO_AI_INITIALISING) << "old value dropped";
    // Put back to good by hand; otherwise the status would already be initialising and a wrong
    // restart by the repeated call would go unseen.
    qioQ5100AIMeasuredValueData(2, 5)->status = QIO_AI_GOOD;
    // Same values again (the doubles narrow to the stored floats): nothing restarts.
    qioQ5100AISetConfiguration(ioDataSys, 2, 5, QIO_AI_MILLIAMPS, QIO_AI_BREAK_LOW, 2000, 1, 0, 4.0, 20.0, 5.0);
    EXPECT_EQ(qioQ5100AIPointConfig(2, 5)->changeCounter, ai + 1);
    EXPECT_EQ(qioQ5100AIMeasuredValueData(2, 5)->status, QIO_AI_GOOD);
    // One differing argument, 20.5 for 20.0, is enough to count as a change.
    qioQ5100AISetConfiguration(ioDataSys, 2, 5, QIO_AI_MILLIAMPS, QIO_AI_BREAK_LOW, 2000, 1, 0, 4.0, 20.5, 5.0);
    EXPECT_EQ(qioQ5100AIPointConfig(2, 5)->changeCounter, ai + 2);

    const u32 dOut = qioQ5100DoPointConfig(1, 3)->changeCounter;
    qioQ5100DOSetMode(ioDataSys, 1, 3, QIO_DO_TPO);
    qioQ5100DOSetMode(ioDataSys, 1, 3, QIO_DO_TPO);
    qioQ5100DOTPOSetMinimumPulseTimeuS(ioDataSys, 1, 3, 200000);
    // Three calls, two counts: the first mode call and the pulse time each change something, the
    // repeated mode call does not.
    EXPECT_EQ(qioQ5100DoPointConfig(1, 3)->changeCounter, dOut + 2);
    EXPECT_EQ(qioQ5100DoPointConfig(1, 3)->tpoMinimumPulseUs, 200000u);

    // Valve-positioning words live in the pair's even record; the odd point's counter counts.
    const u32 odd = qioQ5100DoPointConfig(1, 5)->changeCounter;
    const u32 even = qioQ5100DoPointConfig(1, 4)->changeCounter;
    // Point 5 pairs with even point 4, so the 3000 is found in record 4 while counter 5 moves.
    // Code that looks for a change must watch the counter of the point it was called for, not that
    // of the record holding the value.
    qioQ5100DOVPSetBacklashuS(ioDataSys, 1, 5, 3000);
    EXPECT_EQ(qioQ5100DoPointConfig(1, 4)->vpBacklashUs, 3000u);
    EXPECT_EQ(qioQ5100DoPointConfig(1, 5)->vpBacklashUs, 0u);
    EXPECT_EQ(qioQ5100DoPointConfig(1, 5)->changeCounter, odd + 1);
    EXPECT_EQ(qioQ5100DoPointConfig(1, 4)->changeCounter, even);

    qioQ5100AOSetConfiguration(ioDataSys, 0, 1, QIO_AO_VOLTAGE, 0.0, 10000.0);
    EXPECT_EQ(qioQ5100AOConfig(0, 1)->outputType, QIO_AO_VOLTAGE);
    EXPECT_EQ(qioQ5100AOConfig(0, 1)->rangeHigh, 10000.0f);

    const u32 fi = qioQ5100FIConfig(3, 1)->changeCounter;
    // A total other than 0, so that the restart of the counts is visible.
    qioQ5100FIData(3, 1)->pulseTotal = 40;
    qioQ5100FISetConfiguration(ioDataSys, 3, 1, 2, 5000, 0, 1, 0, 3.5f, 12000.0f, 0.0f);
    qioQ5100FISetConfiguration(ioDataSys, 3, 1, 2, 5000, 0, 1, 0, 3.5f, 12000.0f, 0.0f);
    EXPECT_EQ(qioQ5100FIConfig(3, 1)->changeCounter, fi + 1);
    EXPECT_EQ(qioQ5100FIData(3, 1)->pulseTotal, 0u) << "the slot does not expect an FI2: counts start again";

    qioQ5100DISetDebounceTimeuS(ioDataSys, 4, 15, 62500);
    EXPECT_EQ(*qioQ5100DiDebounceuS(4, 15), 62500u);
}

TEST_F(IoDataTest, DemandsAndDigitalReads) {
    qioQ5100AOSetDemand(ioDataSys, 5, 1, 4000.0f);
    EXPECT_EQ(qioQ5100AOData(5, 1)->demand, 4000.0f);
    qioQ5100AOSecondarySetStatus(ioDataSys, 5, 1, 2);
    EXPECT_EQ(qioQ5100AOGetStatus(ioDataSys, 5, 1), 2u);
    qioQ5100DOOOSetState(ioDataSys, 5, 7, 1);
    qioQ5100DOTPOSetDemand(ioDataSys, 5, 7, 42.0f);
    // The three demands have separate fields, so setting one leaves the others. On/off and TPO
    // demands stay in point 7's own record, but the VP demand goes to point 6.
    qioQ5100DOVPSetDemand(ioDataSys, 5, 7, 12.0f);
    EXPECT_EQ(qioQ5100DoPointRuntime(5, 7)->onOffDemand, 1u);
    EXPECT_EQ(qioQ5100DoPointRuntime(5, 7)->tpoDemand, 42.0f);
    EXPECT_EQ(qioQ5100DoPointRuntime(5, 6)->vpDemand, 12.0f) << "the pair's even point";
    EXPECT_EQ(qioQ5100DOGetStatus(ioDataSys, 5, 7), QIO_DO_NOT_RUNNING);

    // The returned pointer is to the live record, so the test can fill it as if inputs had been
    // sampled.
    QioDiDataRecord* r = qioQ5100DIGetDataPtr(ioDataSys, 6, 9);
    r->edgeCount = 5;
    r->state = 1;
    r->changeLatch = 1;
    r->status = QIO_DI_GOOD;
    QioDIData d;
    qioQ5100DIGetData(ioDataSys, 6, 9, &d);
    EXPECT_EQ(d.edgeCount, 5u);
    EXPECT_EQ(d.changeLatch, 1u);
    EXPECT_EQ(d.state, 1u);
    // Reading consumes: the first call returns 5 edges and the latch, the second returns 0 for
    // both, while state is a level and stays 1. Two readers of one point would therefore split the
    // edges between them.
    qioQ5100DIGetData(ioDataSys, 6, 9, &d);
    EXPECT_EQ(d.edgeCount, 0u) << "a read clears the count and the latch";
    EXPECT_EQ(d.changeLatch, 0u);
    EXPECT_EQ(d.state, 1u);
}

TEST_F(IoDataTest, CalibrationRequestsAndTheirRefusals) {
    QioAICalDataRecord* ai = qioQ5100AICalData(1, 2);
    // The request is still 0 after the reset, and an abort must not turn that into an abort
    // request.
    qioQ5100AICalPointCalibrationAbort(ioDataSys, 1, 2);
    EXPECT_EQ(ai->request, 0u) << "nothing to abort";
    // Starting a calibration also counts as a configuration change of the point, so the counter is
    // read before the call.
    const u32 counter = qioQ5100AIPointConfig(1, 2)->changeCounter;
    qioQ5100AICalPointCalibrationStart(ioDataSys, 1, 2, 3);
    EXPECT_EQ(ai->request, u32{QIO_AI_CAL_START});
    EXPECT_EQ(ai->calType, 3u);
    EXPECT_EQ(qioQ5100AIPointConfig(1, 2)->changeCounter, counter + 1);
    // Each calibration call stores its value and overwrites the single request word, so the latest
    // call is the one left for the driver.
    qioQ5100AICalSetCalibrationRange(ioDataSys, 1, 2, 0, 4);
    EXPECT_EQ(ai->range, 4u);
    EXPECT_EQ(ai->request, u32{QIO_AI_CAL_RANGE_SET});
    qioQ5100AICalSetActualCalibrationPoint(ioDataSys, 1, 2, 0, 0, 0, 80.5f);
    EXPECT_EQ(ai->actualValue, 80.5f);
    EXPECT_EQ(ai->request, u32{QIO_AI_CAL_ACTUAL_SET});

    struct State {
        u32 request;
        u8 calState;
    };
    // Request 5 reads as state 0 and 6 as state 1; the other requests tried, idle 0 among them,
    // read as 2.
    for (const State s : {State{5, 0}, State{6, 1}, State{0, 2}, State{4, 2}, State{7, 2}}) {
        ai->request = s.request;
        EXPECT_EQ(qioQ5100AICalGetCalState(ioDataSys, 1, 2), s.calState) << s.request;
    }
    // The loop above leaves request 7, its last entry, so here there is something to abort. With
    // the idle entry last, this call would be refused like the first one.
    qioQ5100AICalPointCalibrationAbort(ioDataSys, 1, 2);
    EXPECT_EQ(ai->request, u32{QIO_AI_CAL_ABORT});
    ai->request = 10;
    qioQ5100AICalSetDefaultCalibration(ioDataSys, 1, 2);
    EXPECT_EQ(ai->request, 10u) << "still restoring";
    ai->request = 0;
    qioQ5100AICalSetDefaultCalibration(ioDataSys, 1, 2);
    EXPECT_EQ(ai->request, u32{QIO_AI_CAL_RESTORE_DEFAULTS});
    // The process word belongs to the module, not to a point: the call takes no point, and both
    // word and request land in the record of point 0.
    qioQ5100AICalSetProcessWord(ioDataSys, 1, 0xBEEF);
    EXPECT_EQ(qioQ5100AICalData(1, 0)->processWord, 0xBEEFu);
    EXPECT_EQ(qioQ5100AICalData(1, 0)->request, u32{QIO_AI_CAL_WRITE_PROCESS_WORD});

    QioAOCalDataRecord* ao = qioQ5100AOCalData(3, 1);
    qioQ5100AOCalPointCalibrationAbort(ioDataSys, 3, 1);
    EXPECT_EQ(ao->request, 0u);
    qioQ5100AOCalSetOutput(ioDataSys, 3, 1, 9000.0f);
    EXPECT_EQ(ao->outputValue, 9000.0f);
    EXPECT_EQ(ao->request, u32{QIO_AO_CAL_OUTPUT_SET});
    qioQ5100AOCalSetCurrentOutputMeasurement(ioDataSys, 3, 1, 18.1f);
    EXPECT_EQ(ao->measuredCurrent, 18.1f);
    EXPECT_EQ(ao->request, u32{QIO_AO_CAL_MEASURED_SET});
    qioQ5100AOCalPointCalibrationComplete(ioDataSys, 3, 1);
    EXPECT_EQ(ao->request, u32{QIO_AO_CAL_COMPLETE});
    // On the output side 9 is the code that blocks a restore; on the input side it was 10.
    ao->request = 9;
    qioQ5100AOCalDefaultCalibration(ioDataSys, 3, 1, 1);
    EXPECT_EQ(ao->request, 9u) << "still restoring";
    ao->request = 10;  // the AI refusal code is no AO refusal
    qioQ5100AOCalDefaultCalibration(ioDataSys, 3, 1, 1);
    EXPECT_EQ(ao->request, u32{QIO_AO_CAL_RESTORE_DEFAULTS});
}

// Slots and points outside the areas: nothing is written anywhere, reads answer 0 or null.
TEST_F(IoDataTest, CallsOutsideTheAreasDoNothing) {
    struct Point {
        u8 m, p;
    };
    // Slot 16 is the first past the last slot, 255 is the largest u8, and the third case has a
    // valid slot with a point far out of range, so both indices are checked separately.
    for (const Point at : {Point{16, 0}, Point{255, 1}, Point{0, 200}}) {
        SCOPED_TRACE(testing::Message() << "m " << int{at.m} << " p " << int{at.p});
        qioQ5100AISetConfiguration(ioDataSys, at.m, at.p, 1, 0, 0, 0, 0, 0.0, 1.0, 0.0);
        qioQ5100AOSetDemand(ioDataSys, at.m, at.p, 1.0f);
        qioQ5100DOSetMode(ioDataSys, at.m, at.p, QIO_DO_TPO);
        qioQ5100DOOOSetState(ioDataSys, at.m, at.p, 1);
        qioQ5100DISetDebounceTimeuS(ioDataSys, at.m, at.p, 1);
        qioQ5100AICalPointCalibrationStart(ioDataSys, at.m, at.p, 1);
        qioQ5100AOCalDefaultCalibration(ioDataSys, at.m, at.p, 1);
        qioQ5100FISetConfiguration(ioDataSys, at.m, at.p, 1, 0, 0, 0, 0, 0.0f, 0.0f, 0.0f);
        // Filled with 7 so that even a copy of zeros would show.
        QioDIData d{7, 7, 7, 7};
        qioQ5100DIGetData(ioDataSys, at.m, at.p, &d);
        EXPECT_EQ(d.edgeCount, 7u) << "nothing copied";
        EXPECT_EQ(qioQ5100AOGetStatus(ioDataSys, at.m, at.p), 0u);
        EXPECT_EQ(qioQ5100DOGetStatus(ioDataSys, at.m, at.p), 0u);
        // State 2 is also what an idle point answers, so a caller cannot tell a bad address from
        // an idle point by it.
        EXPECT_EQ(qioQ5100AICalGetCalState(ioDataSys, at.m, at.p), 2);
        EXPECT_EQ(qioQ5100DIGetDataPtr(ioDataSys, at.m, at.p), nullptr);
        EXPECT_EQ(qioQ5100AIGetMeasuredValueDataPtr(ioDataSys, at.m, at.p), nullptr);
    }
    // The edge of the area: the last AO point of slot 15 is written, point 2 of it is not.
    qioQ5100AOSetDemand(ioDataSys, 15, 1, 3.0f);
    qioQ5100AOSetDemand(ioDataSys, 15, 2, 4.0f);
    EXPECT_EQ(qioQ5100AOData(15, 1)->demand, 3.0f);
    // Scans every output record, so a refused write that spilled into a neighbouring point or slot
    // would be found. It relies on the reset in SetUp having left all demands at 0.
    for (u32 m = 0; m < QIO_MAX_MODULES; ++m) {
        for (u32 p = 0; p < QIO_AO_POINTS; ++p) {
            if (m != 15 || p != 1) EXPECT_EQ(qioQ5100AOData(m, p)->demand, 0.0f) << m << "." << p;
        }
    }
}

}  // namespace
