// The task's schedule, corrections and flags, with the query answered by a scripted server that
// gives the system time plus an offset.
#include <cmath>
#include <deque>

#include "instrument/instrument.h"
#include "kernel/clock.h"
#include "nvol/nvol.h"
#include "param/rules.h"
#include "sntp_fixture.h"
#include "systime/system_ticks.h"

namespace sntp_test {
namespace {

constexpr u32 kJune2024 = 1717200000;  // 2024-06-01 00:00:00 UTC

// Directs scripted_time. fail wins over the times, absolute wins over offsets, and an empty
// offsets queue means a server that agrees with the system clock.
struct Script {
    std::deque<f64> offsets;  // seconds ahead of the system time, one per query
    f64 absolute = 0.0;       // when non-zero: this time instead
    bool fail = false;
    unsigned queries = 0;
};
Script g_script;

STATUS scripted_time(const char*, int timeout_ticks, SntpTime* result) {
    ++g_script.queries;
    // Twenty seconds in kernel ticks, the wait the task asks for.
    EXPECT_EQ(timeout_ticks, 20 * sysClkRateGet());
    if (g_script.fail) return ERROR;
    f64 offset = 0.0;
    if (!g_script.offsets.empty()) {
        offset = g_script.offsets.front();
        g_script.offsets.pop_front();
    }
    // The clock counts eight ticks a second. With ticks for 100.125 s and an offset of 1.5 the
    // server reports 101.625, split below into 101 s and 625000000 ns.
    const f64 seconds = g_script.absolute != 0.0 ? g_script.absolute : get_ticks() / 8.0 + offset;
    result->seconds = static_cast<u32>(seconds);
    result->nanoseconds = static_cast<i32>(std::llround((seconds - std::floor(seconds)) * 1e9));
    return OK;
}

class SntpTask : public SntpTest {
protected:
    void SetUp() override {
        SntpTest::SetUp();
        g_script = Script{};
    }
    void start() {
        start_task(scripted_time);
        set_clock(kJune2024);
    }
    // One engine cycle's wake-up through the real path.
    static void engine_cycle() {
        maintain_system_ticks(1);
        ASSERT_TRUE(kernel::clockSettle());
    }
    // n wake-ups straight in the test (the task itself stays asleep): fast for long periods.
    static void wakes(unsigned n) {
        for (unsigned k = 0; k < n; ++k) sntp_wake_once();
    }
};

TEST_F(SntpTask, FirstQueryFollowsTheMacAddress) {
    struct Case {
        u8 mac;
        unsigned wakes_before;
    };
    // The first query waits for eight wake-ups per unit of the last MAC byte: 0xFF gives 255 * 8 =
    // 2040, and the wake-up after those asks.
    for (const Case c : {Case{0x00, 0}, Case{0x01, 8}, Case{0xFF, 2040}}) {
        recorded().mac = c.mac;
        g_script = Script{};
        start();
        for (unsigned k = 0; k < c.wakes_before; ++k) engine_cycle();
        EXPECT_EQ(g_script.queries, 0u) << "mac " << int(c.mac);
        engine_cycle();
        EXPECT_EQ(g_script.queries, 1u) << "mac " << int(c.mac);
        destroy_sntp_task();
    }
}

TEST_F(SntpTask, LaterQueriesEvery7201WakeUps) {
    start();
    engine_cycle();
    ASSERT_EQ(g_script.queries, 1u);
    // After the first query 7200 wake-ups pass in silence and the 7201st asks. At one wake-up per
    // 0.125 s tick that is about 15 minutes.
    for (unsigned k = 0; k < 7200; ++k) sntp_wake_once();
    EXPECT_EQ(g_script.queries, 1u);
    sntp_wake_once();
    EXPECT_EQ(g_script.queries, 2u);
}

TEST_F(SntpTask, SmallDifferencesSlewLargeOnesStep) {
    struct Case {
        f64 offset;
        bool step;
        i32 slip;
    };
    // A difference of exactly 2.0 s is still slewed, and a slew is passed on in milliseconds with
    // its sign.
    for (const Case c : {Case{1.5, false, 1500}, Case{-1.5, false, -1500}, Case{2.0, false, 2000}, Case{2.5, true, 0},
                         Case{-3600.0, true, 0}}) {
        start();
        recorded().slips.clear();
        instrument_set_epoch_seconds(0);
        // Starts each case without a clock write pending, so that the slew cases can expect none.
        nvol::reset_state();
        g_script.offsets = {c.offset};
        engine_cycle();
        EXPECT_EQ(SNTPServerFailure(), 0);
        // With an offset of 2.5 the server is 0.125 + 2.5 = 2.625 s past kJune2024, and the step
        // rounds that to 3 s.
        if (c.step) {
            EXPECT_TRUE(recorded().slips.empty()) << c.offset;
            // The cycle that woke the task moved the clock on by one tick (0.125 s).
            EXPECT_EQ(instrument_get_epoch_seconds(), static_cast<u32>(std::lround(kJune2024 + 0.125 + c.offset)))
                << c.offset;
            EXPECT_FALSE(nvol_is_rtc_write_complete()) << "the nvol task sets the clock";
        } else {
            ASSERT_EQ(recorded().slips.size(), 1u) << c.offset;
            EXPECT_EQ(recorded().slips[0], c.slip);
            EXPECT_EQ(instrument_get_epoch_seconds(), 0u);
            EXPECT_TRUE(nvol_is_rtc_write_complete());
        }
        destroy_sntp_task();
    }
}

TEST_F(SntpTask, YearsOutside2001To2035AreServerFailures) {
    struct Case {
        f64 seconds;
        u8 failure;
    };
    const Case cases[] = {
        {946684800.0 + 86400.0 * 200, 1},  // 2000-07-19
        {978307200.0, 0},                  // 2001-01-01 00:00:00
        {2082758399.0, 0},                 // 2035-12-31 23:59:59
        {2082758400.0, 1},                 // 2036-01-01
    };
    for (const Case& c : cases) {
        start();
        instrument_set_epoch_seconds(0);
        // A fixed time, years away from the 2024 system clock, so an accepted answer would step
        // the clock and the year decides the outcome.
        g_script.absolute = c.seconds;
        engine_cycle();
        EXPECT_EQ(SNTPServerFailure(), c.failure) << c.seconds;
        if (c.failure != 0) {
            EXPECT_EQ(instrument_get_epoch_seconds(), 0u) << "clock left alone";
        }
        destroy_sntp_task();
    }
}

TEST_F(SntpTask, FailedQuerySetsAndDisabledQueryClearsTheServerFailure) {
    start();
    g_script.fail = true;
    engine_cycle();
    EXPECT_EQ(SNTPServerFailure(), 1);
    recorded().enabled = 0;
    // Reaches the next due query, where the disabled client clears the flag instead of asking.
    wakes(7201);
    EXPECT_EQ(SNTPServerFailure(), 0);
    EXPECT_EQ(g_script.queries, 1u) << "a disabled client asks nobody";
}

TEST_F(SntpTask, FiveStepsInAVerdictPeriodFailTheSynchronisation) {
    for (const unsigned steps : {4u, 5u}) {
        start();
        engine_cycle();  // first query, first verdict
        EXPECT_EQ(SNTPTimeSyncFailure(), 0);
        // The first four or five of these 96 queries are 100 s off and step the clock; the rest
        // agree with it.
        for (unsigned q = 0; q < 96; ++q) g_script.offsets.push_back(q < steps ? 100.0 : 0.0);
        wakes(96 * 7201);
        EXPECT_EQ(SNTPTimeSyncFailure(), 0) << "verdict not yet due";
        g_script.offsets = {0.0};
        // The verdict falls on the 97th query after the last one, and only then does the count of
        // steps show in the flag: 4 leaves it at 0, 5 sets it.
        wakes(7201);
        EXPECT_EQ(SNTPTimeSyncFailure(), steps >= 5 ? 1 : 0) << steps << " steps";
        // A period without steps clears it again.
        wakes(97 * 7201);
        EXPECT_EQ(SNTPTimeSyncFailure(), 0);
        destroy_sntp_task();
    }
}

TEST_F(SntpTask, StepWaitsForTheParameterDatabaseSemaphore) {
    start();
    instrument_set_epoch_seconds(0);
    g_script.offsets = {60.0};
    // The test holds the semaphore itself, so the wake-up runs in another task, which can block
    // while the test goes on to look and release.
    get_ParameterDBSem();
    wake_in_task();
    EXPECT_FALSE(finished()) << "the step waits while another task holds the database";
    EXPECT_EQ(instrument_get_epoch_seconds(), 0u);
    release_ParameterDBSem();
    wait();
    // Exactly 60 s ahead: no engine cycle ran, so no 0.125 s tick is added.
    EXPECT_EQ(instrument_get_epoch_seconds(), kJune2024 + 60u);
}

}  // namespace
}  // namespace sntp_test
