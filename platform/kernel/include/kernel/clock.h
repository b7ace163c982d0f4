#pragma once
// The kernel's one clock and its interrupt executor.
//
// Time is kept in nanoseconds since the kernel started. In real mode an executor thread follows the
// host's monotonic clock on an absolute schedule, waking the host once for the periodic firings
// that fall due within a few milliseconds of each other (so these may come up to 16 ms late;
// one-shot sources, watchdog timers and wait time-outs come on time); in manual mode (tests) time moves
// only when clockAdvance is called, and everything comes exactly on time. Every timed wait of the kernel (delays,
// time-outs, watchdog timers) and every interrupt source runs on this clock.
//
// Manual mode is a lockstep scheduler: clockAdvance moves time event by event (each source firing,
// timer expiry or time-out in deadline order), and after each event returns only when every kernel
// task is blocked again on a kernel primitive (or has ended). A test therefore sees the state after
// each step, never a race. A task that blocks outside the kernel (a socket, a file) marks that
// region with BlockingRegion so it does not hold the clock up; a timer or task that ends such a wait
// announces it (BlockingRegion::announceWake), and the clock then waits for the woken task as for
// any other. A task blocked on anything else (a std::mutex, a busy loop) counts as running and
// makes settling fail after the real-time guard.
//
// Before clockStart, the first task, timed wait, source or timer starts the clock in manual mode.
#include <cstdint>
#include <optional>

namespace kernel {

enum class ClockMode { Real, Manual };

using IsrRoutine = void (*)(void* arg);
// What a source is handed, under the interrupt lock, for the firings that passed while the host held
// the process up (see sourceAddPeriodic): called once with their count, just before the one firing.
using LapseRoutine = void (*)(void* arg, std::uint64_t firings);
// What a timer step is handed in place of its routine when it came due while the host held the
// process up (see sourceAddTimerStep): the clock's time, from which the timer takes up its count.
using StepLapse = void (*)(void* arg, std::uint64_t nowNs);
using SourceId = int;

// Starts (or restarts, after clockShutdown) the clock in the given mode. Called once by main() or
// by a test fixture before any task or source is created. On a running clock it shuts down first.
void clockStart(ClockMode mode);
// Stops the executor, asks every task to end and waits (bounded) for them; forgets every source,
// timer and object id (semaphores, queues and watchdog timers are freed; later use of their ids is
// ERROR with S_objLib_OBJ_ID_ERROR). The system clock rate goes back to 60. Used at process end and
// between tests. A task that does not end in time (blocked outside the kernel) is named on stderr
// and left behind.
void clockShutdown();
// Joins the host threads of the tasks that have ended (a spawn and clockShutdown do it too). Tasks
// still running are left as they are.
void joinEndedTasks();
// For a process that ends without shutting the clock down (a board restart): the threads of the
// tasks that have ended, and of those that end from now on, are let go instead of joined, so none
// is left unjoined whenever a task ends before the process does.
void letTaskThreadsGo();
ClockMode clockMode();

// Nanoseconds since clockStart.
std::uint64_t clockNowNs();
// For a timed wait kept outside the kernel (a poll with a time-out of its own): on the real clock,
// the clockNowNs at which a wait of `ticks` system ticks begun now ends, the tick boundary where a
// kernel time-out would end it. The clock never runs slower than the host's, so a host wait for
// the difference to clockNowNs has reached it. Nothing on the manual clock (only the kernel's own
// time-outs and watchdog timers follow its advances) or for a negative count.
std::optional<std::uint64_t> clockRealDeadlineAfterTicks(int ticks);

// The tick count (tickGet) the next clockStart begins at; kept across clockShutdown. The process
// starts with the value of the environment variable QM_TICK_START (decimal or 0x-hex), else 0, so a
// whole test run or the instrument can be started just before the 32-bit wrap.
void clockSetFirstTick(std::uint32_t tick);
// The count the running clock started at (before a start: the one the next start begins at).
std::uint32_t clockFirstTick();

// The operating system's calendar clock (what clock_settime and clock_gettime serve on the
// target): whole seconds since 1970 that count on with the system clock's ticks from the last set,
// at the current rate, wrapping at 2^32. It reads 0 from clockStart until it is set.
void realtimeSet(std::uint32_t seconds);
std::uint32_t realtimeGet();

// Manual mode: advances time by ns, firing every event due on the way, in order, each followed by
// a settle. Returns false if some task did not block again within the real-time guard (it names the
// task on stderr); the advance then stops at that event. An interrupt routine waiting for the
// interrupt lock (held by a thread inside a BlockingRegion, or by the caller) counts as blocked: it
// runs once the lock is released. The advance and settle calls are for threads that are not kernel
// tasks (they return false from a task or interrupt routine) and false on the real clock.
bool clockAdvance(std::uint64_t ns);
// The rate of the board's two interrupt ticks (the processor tick and the FPGA tick) and so of the
// millisecond counter, which counts 1/1024 s.
constexpr std::uint32_t boardTickRate() { return 1024; }
// Manual mode: advances by n periods of the board tick (976562.5 ns each, kept exact).
bool clockAdvanceTicks1024(std::uint64_t n);
// Manual mode: advances by n system-clock ticks, to the n-th tick boundary from now (where a wait of
// n ticks begun now ends).
bool clockAdvanceSysTicks(std::uint64_t n);
// Manual mode: models a host that holds the whole process up for ns (a stopped or suspended
// process): time jumps with nothing running, then what came due meanwhile is handled at the new time
// as the real clock handles it after such a stall: a periodic source or timer step owed lapses (its
// lapse routine is handed what passed, and it fires once), everything else runs late, in deadline
// order, each followed by a settle. Same result and refusals as clockAdvance.
bool clockStall(std::uint64_t ns);
// Waits until every task is blocked on a kernel primitive or gone (no time passes). Returns false
// when the guard expires.
bool clockSettle();
// The real-time guard of settling (5000 ms unless set); kept across clockShutdown.
void clockSetSettleGuard(std::uint32_t ms);

// Interrupt sources are named for diagnostics by a text that outlives them (a string literal).
//
// Periodic interrupt sources: the routine runs on the executor, under the interrupt lock, every
// periodNum/periodDen nanoseconds from the time of registration (exact rational period, so
// 1024 Hz is 1e9/1024 without drift). In real mode the firings of a batch all run. After a stall
// (the host held the executor up past a batch) the firings missed are not replayed: the source is
// handed their count as one lapse (`lapse`, when given; else they are let go) and fires once, at the
// last instant of its grid that has come; its grid goes on from there. Returns -1 for a null routine
// or a period below one nanosecond (or periodDen 0).
SourceId sourceAddPeriodic(const char* name, std::uint64_t periodNum, std::uint64_t periodDen, IsrRoutine routine,
                           void* arg, LapseRoutine lapse = nullptr);
void sourceRemove(SourceId id);
// One-shot: runs routine(arg) on the executor at clockNowNs() + delayNs (-1 for a null routine).
// Removing it before it ran cancels it.
SourceId sourceAddOneShot(const char* name, std::uint64_t delayNs, IsrRoutine routine, void* arg);
// A one-shot that is one step of a periodic timer re-armed from its own routine, due at `atNs`
// (clockNowNs time): on the real clock it runs in the batch of periodic firings, which is what
// keeps an idle instrument from waking the host at every tick. Manual time runs it exactly. A
// step due at an instant already passed runs at once; after a stall (owed, as a periodic firing is)
// `lapse`, when given, runs in its place with the clock's time, and the timer takes up its count
// from there.
SourceId sourceAddTimerStep(const char* name, std::uint64_t atNs, IsrRoutine routine, void* arg,
                            StepLapse lapse = nullptr);
// Runs routine(arg) on the executor as soon as possible (an asynchronous interrupt: power fail, a
// device completion). In manual mode it runs on the next clockAdvance or clockSettle.
void raiseInterrupt(IsrRoutine routine, void* arg);

// Marks the calling task as blocked outside the kernel (socket I/O and the like) for its lifetime.
// Given a wake routine, the region is also ended by a delete of the task: the routine, called under
// the kernel's lock, must only signal the outside wait to return (an event descriptor, say); the
// task then ends at its next kernel call, at the latest when it enters such a region again.
class BlockingRegion {
public:
    using WakeRoutine = void (*)(void* arg);
    BlockingRegion() : BlockingRegion(nullptr, nullptr) {}
    BlockingRegion(WakeRoutine wake, void* arg);
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;
    // For whatever ends the outside wait of a region made with the wake argument `arg` (a time-out
    // routine, another task), called just before it signals that wait: on the manual clock the task
    // in that region counts as running from then on, as a task woken in the kernel does, so an
    // advance or settle waits for it to take the wake-up and block again. Nothing on the real clock.
    static void announceWake(void* arg);

private:
    WakeRoutine outerWake_;
    void* outerArg_;
};

// For a hand-off followed by a wait for the answer (a message sent, then a receive): within the
// scope, the tasks the caller wakes are signalled on the host only once the caller blocks in the
// kernel, or at the end of the scope, so the woken task does not find the kernel's mutex still held
// by the caller and block on it once more. The woken task is runnable at once; only the host's
// signal moves, and never past the caller's wait.
class WakeOnBlocking {
public:
    WakeOnBlocking();
    ~WakeOnBlocking();
    WakeOnBlocking(const WakeOnBlocking&) = delete;
    WakeOnBlocking& operator=(const WakeOnBlocking&) = delete;
};

// Test helper: the next taskSpawn fails with this error number (0 clears it).
void injectSpawnFailure(int errnoValue);

}  // namespace kernel
