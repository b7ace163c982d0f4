#pragma once
// The kernel's one clock and its interrupt executor.
//
// Time is kept in nanoseconds since the kernel started. In real mode an executor thread follows the
// host's monotonic clock on an absolute schedule; in manual mode (tests) time moves only when
// clockAdvance is called. Every timed wait of the kernel (delays, time-outs, watchdog timers) and
// every interrupt source runs on this clock.
//
// Manual mode is a lockstep scheduler: clockAdvance moves time event by event (each source firing,
// timer expiry or time-out in deadline order), and after each event returns only when every kernel
// task is blocked again on a kernel primitive (or has ended). A test therefore sees the state after
// each step, never a race. A task that blocks outside the kernel (a socket, a file) marks that
// region with BlockingRegion so it does not hold the clock up.
#include <cstdint>

namespace kernel {

enum class ClockMode { Real, Manual };

using IsrRoutine = void (*)(void* arg);
using SourceId = int;

// Starts (or restarts, after clockShutdown) the clock in the given mode. Called once by main() or
// by a test fixture before any task or source is created.
void clockStart(ClockMode mode);
// Stops the executor, asks every task to end and waits (bounded) for them; forgets every source,
// timer and object id. Used at process end and between tests.
void clockShutdown();
ClockMode clockMode();

// Nanoseconds since clockStart.
std::uint64_t clockNowNs();

// Manual mode: advances time by ns, firing every event due on the way, in order, each followed by
// a settle. Returns false if some task did not block again within the real-time guard (it names the
// task on stderr).
bool clockAdvance(std::uint64_t ns);
// Manual mode: advances by n periods of the 1024 Hz board tick (976562.5 ns each, kept exact).
bool clockAdvanceTicks1024(std::uint64_t n);
// Manual mode: advances by n system-clock ticks.
bool clockAdvanceSysTicks(std::uint64_t n);
// Waits until every task is blocked on a kernel primitive or gone (no time passes). Returns false
// when the guard expires.
bool clockSettle();
// The real-time guard of settling (5000 ms unless set); kept across clockShutdown.
void clockSetSettleGuard(std::uint32_t ms);

// Periodic interrupt sources: the routine runs on the executor, under the interrupt lock, every
// periodNum/periodDen nanoseconds from the time of registration (exact rational period, so
// 1024 Hz is 1e9/1024 without drift). In real mode missed firings are caught up, at most
// maxCatchUp at a time; the rest are dropped.
SourceId sourceAddPeriodic(const char* name, std::uint64_t periodNum, std::uint64_t periodDen, IsrRoutine routine,
                           void* arg);
void sourceRemove(SourceId id);
// One-shot: runs routine(arg) on the executor at clockNowNs() + delayNs.
SourceId sourceAddOneShot(const char* name, std::uint64_t delayNs, IsrRoutine routine, void* arg);
// Runs routine(arg) on the executor as soon as possible (an asynchronous interrupt: power fail, a
// device completion). In manual mode it runs on the next clockAdvance or clockSettle.
void raiseInterrupt(IsrRoutine routine, void* arg);

// Marks the calling task as blocked outside the kernel (socket I/O and the like) for its lifetime.
class BlockingRegion {
public:
    BlockingRegion();
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;
};

// Test helper: the next taskSpawn fails with this error number (0 clears it).
void injectSpawnFailure(int errnoValue);

}  // namespace kernel
