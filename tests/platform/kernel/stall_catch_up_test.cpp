// The real clock held up as a stopped host holds it (the test keeps the interrupt lock for 300 ms,
// so no interrupt routine runs): afterwards every periodic firing and timer step owed still runs,
// and the catch-up lets the task a firing woke take its turn before the next one comes. The waits
// are on conditions with generous bounds; nothing asserts timing.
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
// A batch and then some: how far behind its grid a source that is caught up may still read.
constexpr std::uint64_t kCaughtUpWithin = 64;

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

// Firings counted against the grid they follow, started at `startNs`.
struct Counted {
    std::atomic<std::uint64_t> runs{0};
    std::uint64_t startNs = 0;
    // The firings due by now that have not run.
    std::uint64_t behind() const {
        const std::uint64_t ran = runs.load();
        const FiringGrid grid{startNs, kGrid1024.periodNum, kGrid1024.periodDen};
        const std::uint64_t due = grid.lastDue(kernel::clockNowNs());
        return due > ran ? due - ran : 0;
    }
};

void countFiring(void* arg) { static_cast<Counted*>(arg)->runs.fetch_add(1); }

// A 1024 Hz timer re-armed at each expiry for the next instant of its grid, as the board's
// periodic interval timer is.
struct TimerSteps : Counted {
    std::atomic<bool> stop{false};
};
void timerStep(void* arg) {
    auto* t = static_cast<TimerSteps*>(arg);
    const std::uint64_t next = t->runs.fetch_add(1) + 2;
    if (t->stop) return;
    const FiringGrid grid{t->startNs, kGrid1024.periodNum, kGrid1024.periodDen};
    kernel::sourceAddTimerStep("step", grid.deadline(next), timerStep, t);
}

TEST_F(RealClockStall, EveryFiringAndTimerStepOwedAfterAStallStillRuns) {
    Counted periodic;
    TimerSteps steps;
    periodic.startNs = kernel::clockNowNs();
    const kernel::SourceId source = kernel::sourceAddPeriodic("tick", kSecond, 1024, countFiring, &periodic);
    steps.startNs = kernel::clockNowNs();
    kernel::sourceAddTimerStep("step", kGrid1024.deadline(1) + steps.startNs, timerStep, &steps);
    ASSERT_TRUE(eventually([&] { return periodic.runs > 100 && steps.runs > 100; }));
    stall();
    // Dropped firings would leave both about 300 ms (some 300 firings) behind their grids for good.
    EXPECT_TRUE(eventually([&] { return periodic.behind() <= kCaughtUpWithin; })) << periodic.behind();
    EXPECT_TRUE(eventually([&] { return steps.behind() <= kCaughtUpWithin; })) << steps.behind();
    steps.stop = true;
    kernel::sourceRemove(source);
}

// A task woken every 32nd firing, which then works for a while before it waits again (as the I/O
// task does at its slot): while catching up, the next firing that wakes it comes only once it is
// waiting again, so no wake-up finds it still busy with the one before.
struct Signalled {
    SEM_ID sem = nullptr;
    std::uint64_t every = 32;
    std::atomic<std::uint64_t> firings{0};
    std::atomic<std::uint64_t> given{0};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> foundBusy{0};
};
void signalEvery(void* arg) {
    auto* s = static_cast<Signalled*>(arg);
    if (s->firings.fetch_add(1) % s->every != s->every - 1) return;
    if (s->given.load() != s->taken.load()) s->foundBusy.fetch_add(1);
    s->given.fetch_add(1);
    semGive(s->sem);
}

// The worker's state outlives the test's body: the clock's shutdown ends the worker.
class RealClockStallWorker : public RealClockStall {
protected:
    Signalled s;
    std::atomic<bool> stop{false};
};

TEST_F(RealClockStallWorker, TheCatchUpLetsATaskAFiringWokeFinishBeforeTheNextWakesIt) {
    s.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    spawn("worker", [this] {
        while (!stop) {
            if (semTake(s.sem, 6) != OK) continue;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
            while (std::chrono::steady_clock::now() < until) {
            }
            s.taken.fetch_add(1);
        }
    });
    const kernel::SourceId source = kernel::sourceAddPeriodic("tick", kSecond, 1024, signalEvery, &s);
    ASSERT_TRUE(eventually([&] { return s.given > 4; }));
    const std::uint64_t foundBusyBefore = s.foundBusy;
    const std::uint64_t firingsBefore = s.firings;
    stall();
    ASSERT_TRUE(eventually([&] { return s.firings > firingsBefore + 1024; }));
    kernel::sourceRemove(source);
    // A step also begins a span after the last while a task stays busy, so a host that holds the
    // worker up for a span right then lets one wake-up find it busy (seen on busy hosts); of the
    // catch-up's 32 wake-ups, unpaced steps would find it busy again and again.
    EXPECT_LE(s.foundBusy - foundBusyBefore, 1u) << "wake-ups came while the task still worked on the one before";
    EXPECT_TRUE(eventually([&] { return s.taken == s.given; }));
    stop = true;
}

// The worker's state outlives the test's body: the clock's shutdown ends the worker.
class RealClockSlowWorker : public RealClockStall {
protected:
    Signalled s;
    std::atomic<bool> stop{false};
};

// No stall of the clock, but a task an interrupt routine wakes every 64th firing that the host
// keeps from blocking again for 100 ms, longer than the 64 firings to its next wake-up: the
// firings wait for it, so that wake-up still finds it waiting.
TEST_F(RealClockSlowWorker, FiringsWaitForATaskTheyWokeThatTheHostHoldsUp) {
    s.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    s.every = 64;
    spawn("worker", [this] {
        bool first = true;
        while (!stop) {
            if (semTake(s.sem, 6) != OK) continue;
            if (first) {
                first = false;
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            s.taken.fetch_add(1);
        }
    });
    const kernel::SourceId source = kernel::sourceAddPeriodic("tick", kSecond, 1024, signalEvery, &s);
    ASSERT_TRUE(eventually([&] { return s.given > 4; }));
    kernel::sourceRemove(source);
    EXPECT_EQ(s.foundBusy, 0u) << "a wake-up came while the task was held up by the one before";
    EXPECT_TRUE(eventually([&] { return s.taken == s.given; }));
    stop = true;
}

}  // namespace
