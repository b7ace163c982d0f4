// The batch block's cycle: starts and stops by mode and scope, the hand-over to history and its
// readiness, the PV trigger, the start log, Duration and the start date and time.
#include "batch_fixture.h"

#include <cmath>
#include <limits>

#include "instrument/batch_hooks.h"
#include "systime/system_ticks.h"

namespace batchtest {
namespace {

// The tests set these modes directly in the stored record, past the rules that would limit them.
constexpr u8 kContinuous = 0, kStartStop = 1, kSteriliser = 2;
constexpr u8 kZoneGmt = 13;

TEST_F(BatchTest, StartAndStopFollowTheMode) {
    // Each row says who asks, the operator or the steriliser, and what must follow. In continuous
    // mode the operator's start works but the stop does not, so the batch is still active until
    // the forced stop.
    struct Case {
        const char* what;
        u8 mode;
        bool steriliserRequests;
        bool startsBatch;
        bool stopEndsIt;
    } const cases[] = {
        {"continuous: only a forced stop ends it", kContinuous, false, true, false},
        {"start/stop", kStartStop, false, true, true},
        {"steriliser mode ignores the operator", kSteriliser, false, false, false},
        {"steriliser mode takes the steriliser's requests", kSteriliser, true, true, true},
        {"other modes ignore the steriliser's requests", kStartStop, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use instance 3, so the fixture is set up again to remove the batch, requests
        // and messages of the previous case.
        SetUp();
        setMode(3, c.mode);
        if (c.steriliserRequests) {
            ram(3)->steriliser_start = 1;
        } else {
            start(3);
        }
        run(3);
        EXPECT_EQ(ram(3)->active, c.startsBatch ? 1 : 0);
        EXPECT_EQ(nv(3)->nv_active, c.startsBatch ? 1 : 0);
        // The hand-over is taken after each step, so the next check sees only what that step
        // produced.
        EXPECT_EQ(takeHandover(3), (std::pair<u8, u8>{c.startsBatch ? 1 : 0, 0}));
        if (c.steriliserRequests) {
            ram(3)->steriliser_stop = 1;
        } else {
            stop(3);
        }
        run(3);
        const bool ended = c.startsBatch && c.stopEndsIt;
        EXPECT_EQ(ram(3)->active, c.startsBatch && !ended ? 1 : 0);
        EXPECT_EQ(takeHandover(3).second, c.stopEndsIt ? 1 : 0);
        // A forced stop ends a batch in every mode.
        ram(3)->forced_stop = 1;
        // The forced stop is handed to history even in rows where no batch ever started, so the
        // expected value is 1 throughout.
        run(3);
        EXPECT_EQ(ram(3)->active, 0);
        EXPECT_EQ(nv(3)->nv_active, 0);
        EXPECT_EQ(takeHandover(3).second, 1);
        for (u8 other : {u8{0}, u8{4}}) EXPECT_EQ(ram(other)->start_handover, 0) << "another group's batch";
    }
}

TEST_F(BatchTest, StartWhileActiveRestartsAndStopWhileInactiveIsStillHandedOver) {
    setMode(0, kStartStop);
    nv(0)->duration = 5000;
    start(0);
    run(0);
    takeHandover(0);
    // Moving the stored start back by 60 seconds stands in for waiting. The next cycle must then
    // show 60 * 1000 = 60000 ms, and the restart below must bring that back to 0.
    nv(0)->start_time_secs = static_cast<i32>(nv(0)->start_time_secs) - 60;
    run(0);
    EXPECT_EQ(static_cast<i32>(nv(0)->duration), 60000);
    start(0);
    run(0);
    EXPECT_EQ(takeHandover(0).first, 1) << "a new start hand-over";
    EXPECT_EQ(static_cast<i32>(nv(0)->duration), 0);
    stop(0);
    run(0);
    stop(0);
    run(0);
    EXPECT_EQ(takeHandover(0).second, 1);
    EXPECT_EQ(ram(0)->active, 0);
}

TEST_F(BatchTest, HistoryReadinessDecidesWhenTheStartIsLoggedAndHoldsStops) {
    // With history not ready the start is logged in the cycle that starts the batch; with it
    // ready, one cycle later. Fetching empties the queue, so the three messages must appear in
    // just one of the two checks.
    struct Case {
        bool ready;
        int cyclesBeforeLog;
    } const cases[] = {{false, 0}, {true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ready ? "history ready: logged a cycle later" : "history not ready: logged at once");
        SetUp();
        g_ready = c.ready;
        setMode(2, kStartStop);
        start(2);
        run(2);
        EXPECT_EQ(texts(2).size(), c.cyclesBeforeLog == 0 ? 3u : 0u);  // start, versions, one field
        run(2);
        EXPECT_EQ(texts(2).size(), c.cyclesBeforeLog == 1 ? 3u : 0u);
    }
    // Continues with the batch that the last case left running. The stop request stays set through
    // two cycles and takes effect in the first cycle with history ready.
    g_ready = false;
    stop(2);
    run(2);
    run(2);
    EXPECT_EQ(ram(2)->active, 1) << "a stop waits for history";
    EXPECT_EQ(ram(2)->stop_request & 1, 1);
    g_ready = true;
    run(2);
    EXPECT_EQ(ram(2)->active, 0);
    EXPECT_EQ(takeHandover(2).second, 1);
}

// A mode write or a scope change while the history is not ready leaves a forced stop waiting; a
// batch started after it keeps running once the history is ready.
TEST_F(BatchTest, AForcedStopWaitingForHistoryDoesNotEndABatchStartedAfterIt) {
    // The second case calls the batch hooks of the instrument block, so they have to be installed
    // first.
    batch_block::install_instrument_hooks();
    struct Case {
        const char* what;
        void (*force)(u8 instance);
    } const cases[] = {
        {"mode written", [](u8 i) { batch_Effects(31, raw_ram(i), raw_nv(i), 2, 0); }},
        {"scope changed", [](u8 i) { instrument_block::batch_hooks().request_stop(i, be_text("Eve").data()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // History has to be unavailable before the stop is forced, otherwise the next cycle would
        // carry it out at once.
        g_ready = false;
        setMode(5, kStartStop);
        c.force(5);
        run(5);
        // This start comes after the forced stop and so overrides it. Its hand-over is taken
        // below, so the later check on the stop starts from clean bytes.
        start(5);
        run(5);
        takeHandover(5);
        g_ready = true;
        // Two cycles with history ready give a leftover stop every chance to act. The operator's
        // stop at the end shows that dropping the old one did not block new ones.
        run(5);
        run(5);
        EXPECT_EQ(ram(5)->active, 1);
        EXPECT_EQ(nv(5)->nv_active, 1) << "still active after a restart";
        EXPECT_EQ(takeHandover(5).second, 0) << "no stop handed to history";
        stop(5);
        run(5);
        EXPECT_EQ(ram(5)->active, 0) << "the operator's own stop still ends it";
    }
}

TEST_F(BatchTest, GoldenMessagesOfStartAndStop) {
    // With history not ready the start is logged in the same cycle, so a single run is enough to
    // collect the messages.
    g_ready = false;
    setMode(1, kStartStop);
    // The start is to log two fields and the stop one. With the start and version messages that
    // makes four at the start, and two at the stop.
    nv(1)->on_start_log = 2;
    nv(1)->on_stop_log = 1;
    batch_set_batch_data(0, be_text("Lot 42").data(), 1);
    batch_block::install_instrument_hooks();
    // The 18 bytes are the eight letters and the terminator, at two bytes each.
    std::memcpy(ram(1)->initiator, be_text("Operator").data(), 18);
    start(1);
    run(1);
    const std::vector<std::string> started = texts(1);
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(started[0], "Batch Start Operator");
    // Only the fixed wording of the version message is compared, since the revision values are not
    // set by this test.
    EXPECT_EQ(started[1].rfind("Config Revision: ", 0), 0u) << started[1];
    EXPECT_NE(started[1].find(" : Security Revision: "), std::string::npos) << started[1];
    EXPECT_EQ(started[2], "Field 1 Lot 42");
    EXPECT_EQ(started[3], "Field 2 Data 2");
    EXPECT_EQ(narrow(ram(1)->initiator), "Automatic");
    // The data is edited while the batch runs, so the copies differ: the stop message must show
    // Lot 43 while the running copy still holds Lot 42.
    batch_set_batch_data(0, be_text("Lot 43").data(), 1);
    // A stop waits for history, so readiness has to return before it.
    g_ready = true;
    stop(1);
    run(1);
    EXPECT_EQ(texts(1), (std::vector<std::string>{"Batch Stop Automatic", "Field 1 Lot 43"}))
        << "the stop logs the editable data";
    EXPECT_EQ(narrow(nv(1)->data_running), "Lot 42") << "the running copy keeps the start's data";
    EXPECT_TRUE(texts(0).empty());
}

TEST_F(BatchTest, StartInConfigurationIsRefusedWithAMessage) {
    setMode(4, kStartStop);
    std::memcpy(ram(4)->initiator, be_text("Ann").data(), 8);
    // The instrument enters configuration mode before the request is set, so the cycle meets both
    // together. It drops the request, reports the refusal under the initiator's name and resets
    // that name.
    g_mode = 2;
    start(4);
    run(4);
    EXPECT_EQ(ram(4)->active, 0);
    EXPECT_EQ(ram(4)->start_request & 1, 0) << "the request is discarded";
    EXPECT_EQ(texts(4), (std::vector<std::string>{"Ann: Batch start failed, instrument in config mode"}));
    EXPECT_EQ(narrow(ram(4)->initiator), "Automatic");
}

TEST_F(BatchTest, PvStartChangeStartsABatchOnlyFromAGoodValue) {
    struct Step {
        // Each step is one cycle with a value and its status, where status 0 is good. The first
        // good value only gives something to compare with, and so does the first good value after
        // a bad one: in 1, 2 (bad), 3, 4 the batch starts at 4, not at 3.
        f32 value;
        u8 status;
        bool starts;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } const cases[] = {
        {"a change of a good value", {{1.0f, 0, false}, {2.0f, 0, true}}},
        {"an equal value", {{5.0f, 0, false}, {5.0f, 0, false}}},
        {"a change while bad", {{1.0f, 0, false}, {2.0f, 4, false}}},
        {"right after a bad value", {{1.0f, 0, false}, {2.0f, 4, false}, {3.0f, 0, false}, {4.0f, 0, true}}},
        {"NaN is bad and never a change", {{1.0f, 0, false}, {nan, 0, false}, {nan, 0, false}, {3.0f, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture also forgets the last value seen, so the first step of a case is not
        // compared with the case before.
        SetUp();
        setMode(6, kStartStop);
        nv(6)->batch_field1 = 1;
        for (const Step& s : c.steps) {
            nv(6)->pv_start = s.value;
            nv(6)->pv_start_status = s.status;
            run(6);
            // Taking the hand-over at every step keeps a start from being counted again in the
            // next one.
            EXPECT_EQ(takeHandover(6).first, s.starts ? 1 : 0) << s.value;
        }
    }
}

TEST_F(BatchTest, PvStartTakesItsValueAsData1AndNamesItselfTheInitiator) {
    g_ready = false;
    setMode(6, kStartStop);
    nv(6)->batch_field1 = 1;
    // This first cycle only records 10 as the value to compare with; the change to 1234.4 then
    // triggers the start.
    nv(6)->pv_start = 10.0f;
    run(6);
    nv(6)->pv_start = 1234.4f;
    run(6);
    // The value is written as text without decimals, both in the editable data and in the copy
    // kept for the running batch.
    EXPECT_EQ(narrow(nv(6)->data), "1234");
    EXPECT_EQ(narrow(nv(6)->data_running), "1234");
    EXPECT_EQ(texts(6).front(), "Batch Start PV Start");
}

TEST_F(BatchTest, PvStartChangeInConfigurationIsRefused) {
    instrument_nv()->batch_scope = 0;
    // The first loop gives both instances a known value in normal operation. The second changes it
    // in configuration mode, so both meet a trigger that must be refused.
    for (u8 i = 0; i < 2; ++i) {
        nv(i)->batch_field1 = 1;
        nv(i)->pv_start = 1.0f;
        run(i);
    }
    g_mode = 2;
    for (u8 i = 0; i < 2; ++i) {
        nv(i)->pv_start = 2.0f;
        run(i);
    }
    EXPECT_EQ(ram(0)->start_request & 1, 0);
    // Exactly one message is expected in each sampled group. A message from instance 1 as well
    // would show up as a second one in group 1 or be spread like instance 0's.
    for (unsigned g : {0u, 17u, 29u}) {
        EXPECT_EQ(texts(g), (std::vector<std::string>{"PV Start: Batch start failed, instrument in config mode"}))
            << "instance 0 tells every group, the others nothing";
    }
}

TEST_F(BatchTest, InstrumentScopeFansOutFromInstanceZero) {
    instrument_nv()->batch_scope = 0;
    setMode(0, kStartStop);
    nv(0)->fields = 3;
    batch_set_batch_descriptor(2, be_text("Product").data(), 0);
    // Only instance 0 gets the request; the effect of rule 29 passes it on. Each instance then
    // starts in its own cycle, which is why all of them are run before the checks.
    start(0);
    batch_Effects(29, raw_ram(0), raw_nv(0), 2, 0);
    runAll();
    for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) {
        SCOPED_TRACE(int{i});
        EXPECT_EQ(ram(i)->active, 1);
        EXPECT_EQ(takeHandover(i).first, 1);
        EXPECT_EQ(nv(i)->fields, 3);
        EXPECT_EQ(nv(i)->mode, kStartStop);
        // Descriptors lie 21 characters apart, so index 2 begins at 2 * 21 = 42.
        EXPECT_EQ(narrow(nv(i)->field + 42), "Product");
    }
    EXPECT_TRUE(batch_is_active(17));
    EXPECT_EQ(batch_number_of_fields(17), 3);
    stop(0);
    // The stop takes the same route as the start: rule 30 spreads the request and the following
    // cycles carry it out.
    batch_Effects(30, raw_ram(0), raw_nv(0), 2, 0);
    runAll();
    for (u8 i = 0; i < batch_MAX_INSTANCES; ++i) EXPECT_EQ(takeHandover(i).second, 1) << int{i};
    EXPECT_FALSE(batch_is_active(17));
}

TEST_F(BatchTest, NewClearsTheDataFieldsItIsToldTo) {
    instrument_nv()->batch_scope = 0;
    nv(0)->on_new_clear = 2;
    // Instance 5 gets a different count to show that it is not used: instance 0's 2 replaces it.
    nv(5)->on_new_clear = 9;
    ram(0)->new_request = 1;
    run(0);
    for (u8 i : {u8{0}, u8{5}}) {
        EXPECT_EQ(narrow(nv(i)->data), "") << int{i};
        // Each data text takes 61 characters, so the second starts at 61 and the third at 122. A
        // count of 2 clears the first two and leaves the third at its default.
        EXPECT_EQ(narrow(nv(i)->data + 61), "");
        EXPECT_EQ(narrow(nv(i)->data + 122), "Data 3");
        EXPECT_EQ(nv(i)->on_new_clear, 2) << "instance 0's count";
    }
    EXPECT_EQ(ram(0)->new_request & 1, 0);
}

TEST_F(BatchTest, ModeWrittenToSteriliserFilesByNameAndStopsTheBatch) {
    setMode(7, kContinuous);
    nv(7)->file_by_name = 0;
    start(7);
    run(7);
    takeHandover(7);
    setMode(7, kSteriliser);
    // The write acts in two steps: it files by name and clears the active flag at once, and the
    // next cycle clears the stored flag and hands the stop to history.
    batch_Effects(31, raw_ram(7), raw_nv(7), 2, 0);
    EXPECT_EQ(nv(7)->file_by_name, 1);
    EXPECT_EQ(ram(7)->active, 0);
    run(7);
    EXPECT_EQ(nv(7)->nv_active, 0);
    EXPECT_EQ(takeHandover(7).second, 1);
}

TEST_F(BatchTest, BatchScopeWriteStopsAContinuousBatch) {
    batch_block::install_instrument_hooks();
    setMode(8, kContinuous);
    start(8);
    run(8);
    takeHandover(8);
    // An ordinary stop is tried first, to show that the hook's stop is of the stronger kind that
    // ends a continuous batch too.
    stop(8);
    run(8);
    EXPECT_EQ(ram(8)->active, 1) << "Stop does not end a continuous batch";
    instrument_block::batch_hooks().request_stop(8, be_text("Eve").data());
    EXPECT_EQ(ram(8)->start_request & 1, 0);
    run(8);
    EXPECT_EQ(ram(8)->active, 0);
    EXPECT_EQ(takeHandover(8).second, 1);
    const std::vector<std::string> got = texts(8);
    ASSERT_FALSE(got.empty());
    // The start's messages are still in the queue, so the stop is looked for from the end. It is
    // followed by one field message, which makes it the last but one.
    EXPECT_EQ(got[got.size() - 2], "Batch Stop Eve");
}

TEST_F(BatchTest, DurationStaysWithinItsRange) {
    // Duration is held in milliseconds in a signed 32-bit value. Thirty days are 2,592,000,000 ms,
    // more than 2,147,483,647, so the result stops at that limit. A start in the future gives 0,
    // not a negative time.
    struct Case {
        const char* what;
        i32 startBeforeNow;  // seconds
        i32 duration;
    } const cases[] = {
        {"a minute", 60, 60000},
        {"30 days, past time32's 24.8", 30 * 86400, 2147483647},
        {"a clock set back before the start", -3600, 0},
    };
    setMode(9, kContinuous);
    start(9);
    run(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The clock counts eight ticks a second, so dividing by 8 and cutting off the fraction
        // gives whole seconds, the unit of the stored start.
        const i32 now = static_cast<i32>(std::trunc(get_ticks() / 8));
        nv(9)->start_time_secs = now - c.startBeforeNow;
        run(9);
        EXPECT_EQ(static_cast<i32>(nv(9)->duration), c.duration);
    }
}

TEST_F(BatchTest, RestartKeepsAnActiveBatchTimedFromItsStart) {
    setMode(10, kStartStop);
    start(10);
    run(10);
    const i32 secs = nv(10)->start_time_secs;
    // Only the RAM is lost, as in a restart. The stored record keeps the active flag and the start
    // time, and the start-up cycle rebuilds the rest from them.
    std::memset(ram(10), 0, sizeof(batch_ram_t));
    run(10, 0x41);
    EXPECT_EQ(ram(10)->active, 1);
    EXPECT_EQ(ram(10)->start_ticks, static_cast<f64>(secs) * 8);
    // Moving only the stored start back by 100 seconds gives 100000 ms, so the duration follows
    // the stored time and not the tick count restored above.
    nv(10)->start_time_secs = secs - 100;
    run(10);
    EXPECT_EQ(static_cast<i32>(nv(10)->duration), 100000);
}

TEST_F(BatchTest, FeatureInitEndsTheBatchAndHandsAStopToHistory) {
    setMode(11, kStartStop);
    start(11);
    run(11);
    takeHandover(11);
    // Takes effect at once: the flags, the duration and the hand-over are checked without another
    // cycle.
    batch_feature_init(11);
    EXPECT_EQ(ram(11)->active, 0);
    EXPECT_EQ(nv(11)->nv_active, 0);
    EXPECT_EQ(static_cast<i32>(nv(11)->duration), 0);
    EXPECT_EQ(takeHandover(11).second, 1);
}

TEST_F(BatchTest, EnabledSteriliserLocksTheFirstTwoInstancesToSteriliserMode) {
    instrument_nv()->enable_steriliser = 1;
    // This cycle forces the first two instances to steriliser mode and raises their mode limit to
    // 2. The others keep their mode, with a limit of 1 that leaves steriliser mode out.
    runAll(0x01);
    EXPECT_EQ(nv(0)->mode, kSteriliser);
    EXPECT_EQ(nv(1)->mode, kSteriliser);
    EXPECT_EQ(ram(1)->mode_limit, 2);
    EXPECT_EQ(nv(2)->mode, kContinuous);
    EXPECT_EQ(ram(2)->mode_limit, 1);
    // The name is stored as Data 1 by the call itself, and the batch starts in the next cycle,
    // which also copies the data for the running batch.
    batch_steriliser_start(1, be_text("Ster-3").data());
    run(1);
    EXPECT_EQ(ram(1)->active, 1);
    EXPECT_EQ(narrow(nv(1)->data), "Ster-3");
    EXPECT_EQ(narrow(nv(1)->data_running), "Ster-3");
    EXPECT_TRUE(texts(1).empty()) << "steriliser batches log nothing themselves";
    batch_steriliser_start(1, be_text("Ster-4").data());
    EXPECT_EQ(narrow(nv(1)->data), "Ster-3") << "refused while active";
    batch_steriliser_stop(1);
    run(1);
    EXPECT_EQ(ram(1)->active, 0);
    // Instance 2 is in continuous mode, so the call must leave no start request behind.
    batch_steriliser_start(2, be_text("Ster-5").data());
    EXPECT_EQ(ram(2)->steriliser_start, 0) << "only in steriliser mode";
}

TEST_F(BatchTest, StartDateAndTimeInEachDateFormat) {
    // 951782400 is midnight at the start of 29 February 2000, and 3723 seconds are 1 h 2 min 3 s,
    // so the time of day is 3723000 ms. Formats 0, 1 and 2 put the day, the month and the year
    // first.
    struct Case {
        u8 format;
        i32 secs;
        const char* date;
        i32 timeMs;
    } const cases[] = {
        {0, 951782400 + 3723, "29/02/00", 3723000},  // 2000-02-29 01:02:03, a leap day
        {1, 951782400 + 3723, "02/29/00", 3723000}, {2, 951782400 + 3723, "00/02/29", 3723000},
        {0, 1735689599, "31/12/24", 86399000},  // the last second of 2024
        {2, 2114380799, "36/12/31", 86399000},
    };
    // With GMT and no daylight saving, local time equals the stored seconds, so the expected texts
    // do not depend on earlier settings.
    instrument_nv()->time_zone = kZoneGmt;
    instrument_nv()->dst_enable = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        instrument_nv()->date_format = c.format;
        // No batch is started: date and time are worked out from the stored start seconds alone.
        nv(12)->start_time_secs = c.secs;
        run(12, 0x01);
        EXPECT_EQ(narrow(ram(12)->start_date), c.date);
        EXPECT_EQ(static_cast<i32>(ram(12)->start_time), c.timeMs);
    }
    // The fixture does not reset the date format, so the test puts it back itself.
    instrument_nv()->date_format = 0;
}

}  // namespace
}  // namespace batchtest
