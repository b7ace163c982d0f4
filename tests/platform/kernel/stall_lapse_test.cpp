// A host that holds the process up: the firings of a periodic source and the steps of a timer that
// passed meanwhile are handed to them as one lapse, counted, never replayed; the source then fires
// once and is on its grid again at once. On the manual clock clockStall models such a stall
// deterministically; on the real clock the test holds the interrupt lock for 300 ms (so no interrupt
// routine runs), and its waits are on conditions with generous bounds: nothing asserts timing.
#include "kernel_fixture.h"
#include "source_schedule.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using kernel::detail::FiringGrid;
using kerneltest::spawn;

constexpr std::uint64_t kSecond = 1000000000ULL;
constexpr FiringGrid kGrid1024{0, kSecond, 1024};

// Firings and lapses of a 1024 Hz source, counted against the grid it follows from `startNs`.
struct Counted {
    std::atomic<std::uint64_t> runs{0};
    std::atomic<std::uint64_t> lapsed{0};
    std::atomic<std::uint64_t> lapses{0};
    std::atomic<std::uint64_t> runsAfterLapse{0};
    std::uint64_t startNs = 0;
    FiringGrid grid() const { return FiringGrid{startNs, kGrid1024.periodNum, kGrid1024.periodDen}; }
    // Firings due by now, less those that ran or lapsed: 0 when the source is on its grid.
    std::int64_t behind() const {
        return static_cast<std::int64_t>(grid().lastDue(kernel::clockNowNs())) -
               static_cast<std::int64_t>(runs.load() + lapsed.load());
    }
};

void countFiring(void* arg) { static_cast<Counted*>(arg)->runs.fetch_add(1); }
void countLapse(void* arg, std::uint64_t firings) {
    auto* c = static_cast<Counted*>(arg);
    c->lapsed.fetch_add(firings);
    c->lapses.fetch_add(1);
}

// A 1024 Hz timer re-armed at each expiry for the next instant of its grid, as the board's
// periodic interval timer is; its lapse takes up the count at the last instant come and fires.
struct TimerSteps : Counted {
    std::atomic<bool> stop{false};
};
void timerLapse(void* arg, std::uint64_t nowNs);
void armNext(TimerSteps* t) {
    if (t->stop) return;
    const std::uint64_t next = t->runs.load() + t->lapsed.load() + 1;
    kernel::sourceAddTimerStep(
        "step", t->grid().deadline(next),
        [](void* a) {
            auto* self = static_cast<TimerSteps*>(a);
            self->runs.fetch_add(1);
            armNext(self);
        },
        t, timerLapse);
}
void timerLapse(void* arg, std::uint64_t nowNs) {
    auto* t = static_cast<TimerSteps*>(arg);
    const std::uint64_t last = t->grid().lastDue(nowNs);
    t->lapsed.fetch_add(last - (t->runs.load() + t->lapsed.load()) - 1);
    t->lapses.fetch_add(1);
    t->runs.fetch_add(1);
    armNext(t);
}

class ManualStall : public kerneltest::ManualClock {};

// Stalls of 0.3 s, 20 s and an hour: one lapse carries every firing of the stall, one firing
// follows, and the source is exactly on its grid; the lapse runs before that firing.
TEST_F(ManualStall, APeriodicSourceIsHandedTheStallAsOneLapseAndFiresOnce) {
    for (const std::uint64_t stallNs : {std::uint64_t{300000000}, 20 * kSecond, 3600 * kSecond}) {
        SCOPED_TRACE(stallNs);
        Counted c;
        c.startNs = kernel::clockNowNs();
        const kernel::SourceId id = kernel::sourceAddPeriodic("tick", kSecond, 1024, countFiring, &c, countLapse);
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(10));
        ASSERT_EQ(c.runs, 10u);
        ASSERT_TRUE(kernel::clockStall(stallNs));
        EXPECT_EQ(c.lapses, 1u);
        EXPECT_EQ(c.runs, 11u) << "one firing after the stall, none replayed";
        EXPECT_EQ(c.behind(), 0) << "on its grid at once";
        EXPECT_GE(c.lapsed + 11, c.grid().lastDue(c.startNs + stallNs));
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(3));
        EXPECT_EQ(c.behind(), 0) << "and it goes on from there";
        EXPECT_EQ(c.lapses, 1u);
        kernel::sourceRemove(id);
    }
}

// A source without a lapse routine lets the stall's firings go: it fires once, on its grid.
TEST_F(ManualStall, ASourceWithoutALapseRoutineFiresOnceAfterAStall) {
    Counted c;
    c.startNs = kernel::clockNowNs();
    kernel::sourceAddPeriodic("tick", kSecond, 1024, countFiring, &c);
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(4));
    ASSERT_TRUE(kernel::clockStall(kSecond));
    EXPECT_EQ(c.runs, 5u);
}

// A timer step owed after a stall: its lapse runs in its place, once, and the timer goes on.
TEST_F(ManualStall, ATimerStepOwedAfterAStallIsHandedTheClocksTimeOnce) {
    TimerSteps t;
    t.startNs = kernel::clockNowNs();
    armNext(&t);
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(8));
    ASSERT_EQ(t.runs, 8u);
    ASSERT_TRUE(kernel::clockStall(20 * kSecond));
    EXPECT_EQ(t.lapses, 1u);
    EXPECT_EQ(t.runs, 9u);
    EXPECT_EQ(t.behind(), 0);
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(2));
    EXPECT_EQ(t.runs, 11u);
    EXPECT_EQ(t.lapses, 1u);
    t.stop = true;
    ASSERT_TRUE(kernel::clockAdvanceTicks1024(2));
}

// Time-outs and plain delays that end inside the stall end at its end: the task sees the new time.
TEST_F(ManualStall, ADelayEndingInsideTheStallEndsAtItsEnd) {
    std::atomic<std::uint32_t> wokeAt{0};
    const std::uint32_t start = tickGet();
    spawn("sleeper", [&] {
        taskDelay(3);
        wokeAt = tickGet() - start;
    });
    settle();
    ASSERT_TRUE(kernel::clockStall(10 * kSecond));
    EXPECT_EQ(wokeAt, 600u) << "60 ticks a second";
}

// Advancing with clockAdvance still runs every firing one by one (lockstep).
TEST_F(ManualStall, AnAdvanceIsNoStall) {
    Counted c;
    c.startNs = kernel::clockNowNs();
    kernel::sourceAddPeriodic("tick", kSecond, 1024, countFiring, &c, countLapse);
    ASSERT_TRUE(kernel::clockAdvance(kSecond));
    EXPECT_EQ(c.runs, 1024u);
    EXPECT_EQ(c.lapses, 0u);
}

class RealClockStall : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Real); }
    void TearDown() override { kernel::clockShutdown(); }

    // Waits (bounded) until check() holds.
    template <typename Check>
    static bool eventually(Check check) {
        for (int waited = 0; waited < 30000; ++waited) {
            if (check()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return check();
    }

    // The host stops the process: no interrupt routine runs meanwhile.
    static void stall() {
        const int key = intLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        intUnlock(key);
    }
};

// After the stall both the source and the timer are handed the 300 ms as one lapse each and are on
// their grids again (within a batch); the firings of the stall are never replayed one by one.
TEST_F(RealClockStall, ThePeriodicSourceAndTheTimerStepLapseTheStallAndAreOnTheirGridsAgain) {
    Counted periodic;
    TimerSteps steps;
    periodic.startNs = kernel::clockNowNs();
    const kernel::SourceId source =
        kernel::sourceAddPeriodic("tick", kSecond, 1024, countFiring, &periodic, countLapse);
    steps.startNs = kernel::clockNowNs();
    armNext(&steps);
    ASSERT_TRUE(eventually([&] { return periodic.runs > 100 && steps.runs > 100; }));
    // A busy host may hold the executor up past a batch now and then: only what the stall adds counts.
    const std::uint64_t lapsesBefore = periodic.lapses + steps.lapses;
    const std::uint64_t periodicLapsed = periodic.lapsed, stepsLapsed = steps.lapsed;
    stall();
    ASSERT_TRUE(eventually([&] {
        return periodic.lapsed - periodicLapsed >= 250 && steps.lapsed - stepsLapsed >= 250;
    })) << periodic.lapsed - periodicLapsed
        << " " << steps.lapsed - stepsLapsed;
    EXPECT_LE(periodic.lapses + steps.lapses - lapsesBefore, 20u) << "the stall's firings lapse at once";
    EXPECT_TRUE(eventually([&] { return periodic.behind() <= 20 && steps.behind() <= 20; }))
        << periodic.behind() << " " << steps.behind();
    steps.stop = true;
    kernel::sourceRemove(source);
}

}  // namespace
