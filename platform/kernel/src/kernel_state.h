#pragma once
// Shared state of the kernel layer.
//
// One mutex guards every kernel object. A thread that blocks waits on its own wake-up word and is
// woken by whoever hands it the object (so hand-off is direct and FIFO), signalled once the waker
// has released the mutex (wake_signal.h). One deadline queue
// holds every timed event for both clock modes. The runnable count (tasks and the interrupt executor
// that are neither blocked in the kernel nor inside a BlockingRegion) is what manual-mode settling
// waits on; a woken thread is counted from the moment it is woken, a task in a BlockingRegion from
// the moment its outside wait is announced as ended.
#include "clock_skip.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "source_schedule.h"
#include "wake_signal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kernel::detail {

struct ThreadCtx;
struct Waiter;

enum class WakeReason { Granted, Timeout, ObjectDeleted, Flushed, TaskDeleted };

enum class EventKind { WaiterTimeout, Source, Watchdog };
struct Event {
    EventKind kind;
    Waiter* waiter = nullptr;
    SourceId source = 0;
    KernelWatchdog* watchdog = nullptr;
    std::uint64_t generation = 0;
    bool batched = false;  // a source's firing that may wait for the real clock's batch
};
// Deadline in ns, then insertion order: equal deadlines run in the order they were scheduled.
using EventKey = std::pair<std::uint64_t, std::uint64_t>;
using EventQueue = std::map<EventKey, Event>;

// Blocked calls in arrival order, linked through the waiters themselves: no allocation to wait, and
// a waiter leaves from anywhere in the queue at once (time-out, deletion).
class WaitQueue {
public:
    bool empty() const { return head_ == nullptr; }
    Waiter* front() const { return head_; }
    void push_back(Waiter* w);
    void remove(Waiter* w);

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// A FIFO of interrupt jobs on a ring that only grows: queueing allocates nothing once it has room.
template <typename T>
class Ring {
public:
    bool empty() const { return count_ == 0; }
    const T& front() const { return items_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) % items_.size();
        --count_;
    }
    void push_back(const T& item) {
        if (count_ == items_.size()) grow();
        items_[(head_ + count_) % items_.size()] = item;
        ++count_;
    }
    void clear() { head_ = count_ = 0; }

private:
    void grow() {
        std::vector<T> bigger(items_.empty() ? 16 : 2 * items_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = items_[(head_ + i) % items_.size()];
        items_.swap(bigger);
        head_ = 0;
    }
    std::vector<T> items_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// One blocked call; lives on the blocked thread's stack.
struct Waiter {
    explicit Waiter(ThreadCtx* owner) : ctx(owner) {}
    ThreadCtx* ctx;
    WaitQueue* queue = nullptr;
    Waiter* prev = nullptr;  // links in `queue`
    Waiter* next = nullptr;
    std::optional<EventQueue::iterator> timeout;
    bool pending = true;
    bool interruptible = true;  // taskDelete ends the wait
    WakeReason reason = WakeReason::Granted;
    bool byInterrupt = false;  // woken by an interrupt routine
    // Real clock: the waiting thread wakes on its own at the time-out and then runs, in the
    // executor's place, the interrupt work due by then (so the executor need not wake for it), as
    // long as the clock has skipped nothing since (`skippedAtArm`).
    bool selfServed = false;
    std::uint64_t skippedAtArm = 0;
    // How long after the deadline the thread's own timer is set: a waiter whose deadline another
    // already has wakes a little later, woken by that one's thread before its own timer comes.
    std::uint64_t lagNs = 0;
    // Message hand-over between senders and receivers of a message queue.
    const char* sendData = nullptr;
    char* receiveBuffer = nullptr;
    unsigned size = 0;
    bool urgent = false;
    int received = 0;
};

struct Task;

// Per-thread kernel state: for tasks it lives in the Task, for the executor in the Kernel, for any
// other thread in a thread_local.
// A small number per thread, never 0: it names a mutex's owner inside the mutex's state word.
std::uint32_t newThreadNumber();

struct ThreadCtx {
    ThreadCtx() = default;
    ThreadCtx(const ThreadCtx&) = delete;
    ThreadCtx& operator=(const ThreadCtx&) = delete;
    ~ThreadCtx() { releaseWakeCell(cell); }
    WakeCell* const cell = acquireWakeCell();
    const std::uint32_t number = newThreadNumber();
    Task* task = nullptr;
    bool counted = false;       // takes part in settling (tasks and the executor)
    bool contributing = false;  // currently included in the runnable count
    bool idle = false;          // executor with nothing to do
    bool ended = false;
    int regionDepth = 0;
    // Manual clock: the outside wait of the region the task is in was ended; it counts as running
    // until it enters or leaves a region.
    bool regionWoken = false;
    Waiter* waiting = nullptr;
    std::uint64_t waitsBegun = 0;              // blocking waits entered, counted under the kernel mutex
    std::atomic<bool> deleteRequested{false};  // read without the kernel mutex by semTake
    bool unwinding = false;
    // taskSafe sections and delete-safe mutexes held: a delete waits until this is back at 0.
    // Changed by the thread itself (or under the kernel mutex), read by a deleter.
    std::atomic<int> deleteSafeDepth{0};
    // What ends the wait of the BlockingRegion the thread is in, when it has one.
    void (*regionWake)(void*) = nullptr;
    void* regionWakeArg = nullptr;
};

struct Task {
    TASK_ID id = 0;
    char name[32] = {};
    int priority = 0;
    int options = 0;
    int stackSize = 0;
    TaskEntry entry = nullptr;
    std::intptr_t arg = 0;
    ThreadCtx ctx;
    // Handed to Kernel::endedThreads when the task ends, to be joined there.
    std::thread thread;
};

// taskLock and intLock: recursive, FIFO hand-off, released while the holder blocks in the kernel.
struct GlobalLock {
    ThreadCtx* owner = nullptr;
    int depth = 0;
    WaitQueue waiters;
};

// Work for the interrupt executor. Sources and watchdogs are checked again when the job runs, so a
// removal or cancel made after dispatch still takes effect.
struct Job {
    IsrRoutine isr = nullptr;
    void* isrArg = nullptr;
    // Run first, with isrArg: the lapse of a source owed after a stall (LapseRoutine, StepLapse).
    LapseRoutine lapse = nullptr;
    std::uint64_t lapseValue = 0;
    WdRoutine wdRoutine = nullptr;
    std::intptr_t wdArg = 0;
    SourceId source = 0;
    KernelWatchdog* watchdog = nullptr;
    std::uint64_t generation = 0;
};

struct Source {
    const char* name = "";  // the caller's text (a literal), not copied: sources are re-armed often
    bool periodic = false;
    bool batched = false;  // real clock: runs with the periodic batch
    std::uint64_t periodNum = 0;
    std::uint64_t periodDen = 1;
    std::uint64_t startNs = 0;
    std::uint64_t nextIndex = 1;  // firing k is due at startNs + k * num / den
    IsrRoutine routine = nullptr;
    void* arg = nullptr;
    LapseRoutine lapse = nullptr;  // what the source is handed for the firings a stall let pass
    std::optional<EventQueue::iterator> event;
};

// The clock's time base as the calls that must not cost a turn of the kernel's mutex read it
// (tickGet, sysClkRateGet, clockNowNs on the real clock): a copy that every change of the base
// republishes under the mutex (publishTimeBaseLocked). A reader that finds the sequence count odd
// or moved reads under the mutex instead, so it always uses one whole base, the one a locked read
// would have used.
struct PublishedTimeBase {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<bool> real{false};         // started on the real clock: the rest is valid
    std::atomic<std::int64_t> epochNs{0};  // the host's steady clock at start
    std::atomic<std::uint64_t> skippedNs{0};
    std::atomic<std::uint64_t> tickBase{0};
    std::atomic<std::uint64_t> tickBaseNs{0};
    std::atomic<int> clkRate{60};
    std::atomic<std::uint32_t> firstTick{0};
};

struct Kernel {
    std::mutex m;
    std::mutex control;  // serialises clockStart/Shutdown/Advance/Settle
    bool started = false;
    bool shuttingDown = false;
    ClockMode mode = ClockMode::Manual;
    // The mode, for the calls that on the real clock must not cost a turn of the kernel's mutex.
    std::atomic<bool> manualMode{true};
    PublishedTimeBase published;

    // Time.
    std::chrono::steady_clock::time_point epoch{};
    SkipAllowance skip;  // real mode: the clock is epoch-based host time plus what it skipped
    // The waiting executor is woken early (recount) once every task blocks, for a wait it may skip.
    bool execWakesOnceTasksBlock = false;
    // Real mode: when the waiting executor wakes on its own (0 while it runs, the most while it
    // waits without a deadline); an event it would reach in time does not need to wake it, and one
    // it would not moves its timer instead.
    std::uint64_t execWakeAt = 0;
    HostTimer execTimer;
    // A thread whose time-out came is running the due interrupt work in the idle executor's place.
    bool standIn = false;
    std::uint64_t manualNow = 0;
    std::uint64_t ticks1024Remainder = 0;
    int clkRate = 60;
    // Ticks are counted unwrapped since start; tickGet adds the first count and wraps at 2^32.
    std::uint64_t tickBase = 0;
    std::uint64_t tickBaseNs = 0;
    std::uint32_t firstTick = 0;      // the count this run started at
    std::uint32_t nextFirstTick = 0;  // the count the next start begins at
    // The calendar: its seconds at an unwrapped tick count.
    std::uint32_t realtimeBase = 0;
    std::uint64_t realtimeBaseTick = 0;

    // Tasks.
    std::map<TASK_ID, std::shared_ptr<Task>> tasks;
    TASK_ID nextTaskId = 1;
    int injectedSpawnErrno = 0;
    std::condition_variable goneCv;

    // Settling.
    int runnable = 0;
    std::condition_variable settleCv;
    std::chrono::milliseconds settleGuard{5000};

    GlobalLock taskLockState;
    GlobalLock intLockState;

    // Events and interrupts. Map nodes of past events are kept for reuse (schedule/unschedule), so
    // a timed wait, a timer or a source firing allocates nothing once the kernel has warmed up.
    EventQueue events;
    std::vector<EventQueue::node_type> spareEvents;
    std::vector<std::map<SourceId, Source>::node_type> spareSources;
    std::uint64_t eventSeq = 0;
    std::map<SourceId, Source> sources;
    SourceId nextSourceId = 1;
    Ring<Job> raised;  // manual mode: waiting for the next advance or settle
    Ring<Job> jobs;    // queued for the executor

    // Threads of ended tasks, joined (joinEndedThreads) so that what a thread frees as it exits
    // (the crypto library's per-thread state) is freed before a shutdown returns.
    std::vector<std::thread> endedThreads;
    // The process is ending with its tasks running (letTaskThreadsGo): a task's thread is let go
    // as the task ends.
    bool letEndedThreadsGo = false;

    // Executor thread.
    ThreadCtx execCtx;
    std::thread executor;
    bool executorRunning = false;
    std::uint64_t executorGeneration = 0;
    bool stopExecutor = false;
};

Kernel& kernelState();

// Joins the threads of the tasks that have ended; called without the kernel mutex.
void joinEndedThreads();

// Per-thread state, here so that the fast paths read it inline.
namespace thread_state {
inline thread_local ThreadCtx* ctx = nullptr;
inline thread_local bool inInterrupt = false;
inline thread_local int errnoValue = 0;
}  // namespace thread_state

// The context of a thread that is not a kernel task, made at its first use.
ThreadCtx& foreignThreadCtx();
inline ThreadCtx& currentCtx() {
    ThreadCtx* ctx = thread_state::ctx;
    return ctx != nullptr ? *ctx : foreignThreadCtx();
}
inline void setCurrentCtx(ThreadCtx* ctx) { thread_state::ctx = ctx; }
inline bool inInterrupt() { return thread_state::inInterrupt; }
inline void setInInterrupt(bool on) { thread_state::inInterrupt = on; }
inline void setErrno(int value) { thread_state::errnoValue = value; }
// The one refusal of a call that may not run at interrupt level: true, with errno
// S_intLib_NOT_ISR_CALLABLE, when the caller is there.
inline bool refusedAtInterruptLevel() {
    if (!inInterrupt()) return false;
    setErrno(S_intLib_NOT_ISR_CALLABLE);
    return true;
}

// Thrown into a deleted task to unwind it; caught only by the task trampoline.
struct TaskUnwind {};
// A delete was asked for, the task is not unwinding yet and is not delete-safe.
inline bool unwindDue(const ThreadCtx& self) {
    return self.deleteRequested.load() && !self.unwinding && self.deleteSafeDepth.load() <= 0;
}
// Unwinds the caller when it was asked to end (call at the start of a call that may block).
void unwindIfDeleted(ThreadCtx& self);
// After a blocking call was ended by taskDelete: unwind.
[[noreturn]] void unwindNow(ThreadCtx& self);

// Runnable accounting.
void recount(ThreadCtx& ctx);
// Manual clock: counts a task inside a BlockingRegion as running until it blocks again.
void markRegionWoken(ThreadCtx& ctx);

// Blocking and waking, always with the kernel mutex held.
WakeReason blockRaw(Lock& lk, Waiter& w, WaitQueue* queue, std::optional<std::uint64_t> deadlineNs);
// As blockRaw, and releases the caller's taskLock/intLock for the wait (restored afterwards). A task
// woken by an interrupt routine goes on only once that routine has returned, as on the target's one
// processor, where the routine runs to its end before any task.
WakeReason blockOn(Lock& lk, Waiter& w, WaitQueue* queue, std::optional<std::uint64_t> deadlineNs);
void wake(Waiter& w, WakeReason reason);
// Keeps the task in the wait it is in for good: nothing wakes it any more, not even its time-out.
void holdInWait(ThreadCtx& ctx);
// Asks a task to end (with the kernel's lock held): a wait in the kernel or in a wakeable blocking
// region ends; the task unwinds at its next kernel call.
void requestDelete(ThreadCtx& ctx);
// Maps a wake reason of a timed kernel call to OK/ERROR with errno (unwinds on TaskDeleted).
STATUS finishWait(ThreadCtx& self, WakeReason reason);

// Global locks.
void acquireGlobal(Lock& lk, GlobalLock& g, ThreadCtx& self);
// Drops one level (or all with all=true); hands the lock to the longest waiter at depth 0.
void releaseGlobal(GlobalLock& g, ThreadCtx& self, bool all);

// Time, with the kernel mutex held.
// Starts the clock in a mode: a new epoch, the first tick latched, the tick executor running.
void startLocked(Lock& lk, ClockMode mode);
void ensureStarted(Lock& lk);
std::uint64_t nowNsLocked();
// Ticks since start (unwrapped) at a time, and the first nanosecond of such a tick.
std::uint64_t ticksAtLocked(std::uint64_t ns);
std::uint64_t nsAtTickLocked(std::uint64_t tick);
// Latches the first tick count of a run (at start).
void latchFirstTickLocked();
// Sets the clock's mode and its copy read without the mutex.
void setModeLocked(ClockMode mode);
// After any change of the time base (start, mode, rate, epoch, skip, first tick, reset): the copy
// read without the mutex follows it.
void publishTimeBaseLocked();
// Before a change whose new base is built on the time read under the mutex (a rate change): from
// here readers wait for the publish, so none pairs the old base with a time after the change.
void beginTimeBaseChangeLocked();
// QM_TICK_START, or 0 when unset or not a 32-bit number.
std::uint32_t firstTickFromEnvironment();
// The deadline of a wait of n system ticks (a tick boundary, as a tick interrupt would end it);
// nullopt for WAIT_FOREVER (any negative count).
std::optional<std::uint64_t> deadlineAfterTicks(int ticks);

// Events and executor, with the kernel mutex held.
EventQueue::iterator schedule(std::uint64_t deadlineNs, const Event& e);
// The event of a source's next firing.
Event sourceEvent(SourceId id, const Source& s);
// Arms a waiter's time-out. On the real clock it is self-served (Waiter::selfServed), and only the
// first waiter of each deadline sets its thread's timer on it: threads woken at one instant by their
// own timers would only contend for the kernel's mutex.
void scheduleTimeout(Waiter& w, std::uint64_t deadlineNs);
// A self-served time-out (Waiter::selfServed) taken out before it came: the executor may be
// needed sooner.
void selfServedTimeoutRemoved(std::uint64_t deadlineNs);
// Real clock, a self-served time-out come: runs the due interrupt work as the executor would when
// it is idle, the waiter's time-out among it; otherwise leaves the time-out to what runs that work.
void standInForExecutor(Lock& lk, Waiter& w);
// The host's time at which the clock reaches `ns`.
std::chrono::steady_clock::time_point hostTimeAtLocked(std::uint64_t ns);
// Takes a scheduled event out of the queue, keeping its node for the next schedule.
void unschedule(EventQueue::iterator it);
// Sources are kept the same way.
std::map<SourceId, Source>::iterator addSourceLocked(SourceId id, Source&& s);
void removeSourceLocked(std::map<SourceId, Source>::iterator it);
void pushJob(Lock& lk, const Job& job);
// Wakes the waiting executor to look at its work again (signalled once the caller releases the mutex).
void wakeExecutor();
// Runs an interrupt routine: queued for the executor, or in manual mode run at once by the caller
// (the thread advancing the clock) when the executor is idle and the interrupt lock is free.
void dispatchJob(Lock& lk, const Job& job);
// Handles one event popped from the queue; `now` is the time it is handled at. With `lapses` (the
// real clock, and a modelled stall of the manual one) a periodic firing or timer step owed lapses.
void handleEvent(Lock& lk, const Event& e, std::uint64_t now, bool lapses);
void startExecutor(Lock& lk);
// Stops the executor thread; waits at most `bound`. Called without the kernel mutex.
void stopExecutor(std::chrono::milliseconds bound);

// Settles with the kernel mutex held: flushes raised interrupts to the executor and waits until
// nothing is runnable. False when the guard expired (culprits named on stderr).
bool settleLocked(Lock& lk);

// Object tables, with the kernel mutex held: release what a dead task still owns (every mutex it
// owns goes to its longest waiter), and free all.
void releaseOwnedMutexes(ThreadCtx& self);
void destroyAllSemaphores();
void destroyAllMessageQueues();
void destroyAllWatchdogs();

}  // namespace kernel::detail

namespace kernel::detail {
inline int currentErrno() { return thread_state::errnoValue; }
}  // namespace kernel::detail
