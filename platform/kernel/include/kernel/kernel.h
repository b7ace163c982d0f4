#pragma once
// The RTOS kernel interface the instrument's code is written against, provided on POSIX threads.
//
// Priorities are recorded, never enforced: nothing may depend on them. Task deletion is cooperative.
// All time (tickGet, taskDelay, time-outs, watchdog timers) is read and waited on through this layer's
// clock (kernel/clock.h), which runs either in real time or, in tests, only when advanced.
#include <cstdint>

using STATUS = int;
constexpr STATUS OK = 0;
constexpr STATUS ERROR = -1;

using TASK_ID = int;  // ERROR (-1) when a spawn failed
using TaskEntry = void (*)(std::intptr_t arg);

constexpr int WAIT_FOREVER = -1;
constexpr int NO_WAIT = 0;

// Task options (recorded).
constexpr int VX_FP_TASK = 0x01000000;

// Error numbers, read with errnoGet() after a failed call.
constexpr int S_objLib_OBJ_ID_ERROR = 0x3D0001;
constexpr int S_objLib_OBJ_UNAVAILABLE = 0x3D0002;
constexpr int S_objLib_OBJ_DELETED = 0x3D0003;
constexpr int S_objLib_OBJ_TIMEOUT = 0x3D0004;
constexpr int S_memLib_NOT_ENOUGH_MEMORY = 0x110001;
constexpr int S_taskLib_ILLEGAL_PRIORITY = 0x3006D;
constexpr int S_taskLib_ILLEGAL_OPTIONS = 0x3006E;
constexpr int S_taskLib_ILLEGAL_STACK_INFO = 0x30071;
constexpr int S_semLib_INVALID_OPTION = 0x160065;
constexpr int S_semLib_INVALID_OPERATION = 0x160068;  // give of a mutex not owned, flush of a mutex
constexpr int S_intLib_NOT_ISR_CALLABLE = 0x500001;
constexpr int S_msgQLib_INVALID_MSG_LENGTH = 0x410001;

int errnoGet();
void errnoSet(int value);

// ---- Tasks ----------------------------------------------------------------------------------
// Spawns a thread running entry(arg). The name is copied (at most 31 characters kept; an empty name
// becomes "t<id>"). Priority 0..255 (else S_taskLib_ILLEGAL_PRIORITY); a negative stack size gives
// S_taskLib_ILLEGAL_STACK_INFO. Options and stack size are recorded; the thread gets the host's stack.
TASK_ID taskSpawn(const char* name, int priority, int options, int stackSize, TaskEntry entry, std::intptr_t arg);
// Sleeps for the given number of system-clock ticks (0 just yields). ERROR from interrupt level.
// Like every tick wait here it ends on a tick boundary: n ticks after the current tick began.
STATUS taskDelay(int ticks);
// The calling task's id; 0 for a thread that is not a kernel task (a test's main thread).
TASK_ID taskIdSelf();
// The id of the live task of that name, or ERROR.
TASK_ID taskNameToId(const char* name);
// The name of a live task, or nullptr.
const char* taskName(TASK_ID tid);
STATUS taskPrioritySet(TASK_ID tid, int priority);
STATUS taskPriorityGet(TASK_ID tid, int* priority);
// Asks a task to end: its current or next blocking kernel call does not return, the task unwinds
// and its thread ends (a delete-safe task, see taskSafe, ends once it is unsafe again). Deleting
// oneself (tid 0 or its own id) ends the caller at once. Returns without waiting. Blocking calls
// are taskDelay and semTake/msgQSend/msgQReceive with a time-out other than NO_WAIT. The unwind is a
// C++ exception that only the task's entry wrapper catches, so destructors run; a catch (...) that
// swallows it only delays the end to the next blocking call, and a blocking call made while
// unwinding (from a destructor) fails at once with S_objLib_OBJ_DELETED. Whatever the ended task
// still holds is released: its mutexes go to their longest waiters, taskLock and intLock are freed.
STATUS taskDelete(TASK_ID tid);
// Protects the calling task from deletion until the matching taskUnsafe (they nest). A delete asked
// for meanwhile does not end the task's waits; the task ends at its first blocking call once it is
// unsafe again, never inside taskUnsafe, so a destructor may make a section safe. Holding a mutex
// made with SEM_DELETE_SAFE counts as a taskSafe section for each take. taskUnsafe without a
// matching taskSafe is ERROR (S_objLib_OBJ_UNAVAILABLE); both are ERROR from interrupt level.
STATUS taskSafe();
STATUS taskUnsafe();
// True once a task has ended (returned from its entry or unwound after taskDelete); true for unknown ids.
bool taskIsGone(TASK_ID tid);

struct TaskInfo {
    TASK_ID id;
    char name[32];
    int priority;
    int options;
    int stackSize;
};
// Fills up to max entries with the live tasks in spawn order; returns how many.
int taskListGet(TaskInfo* out, int max);

// Preemption lock: one global recursive lock (held by a task, it excludes every other task's
// taskLock section). Shared with nothing else. As on the target, a task that blocks in the kernel
// while holding taskLock or intLock gives them up for the wait and has them back when it resumes.
// taskLock is ERROR from interrupt level; taskUnlock by a thread that does not hold it is ERROR.
STATUS taskLock();
STATUS taskUnlock();
inline STATUS taskCpuLock() { return taskLock(); }
inline STATUS taskCpuUnlock() { return taskUnlock(); }

// Interrupt lock: one global recursive lock that the interrupt executor holds while it runs any
// interrupt routine, so a task inside intLock excludes every interrupt routine. The key is the
// caller's nesting depth before the call; intUnlock ignores it and drops one level (nothing when the
// caller does not hold the lock).
int intLock();
void intUnlock(int key);
// True while running on the interrupt executor (inside an interrupt routine or watchdog timer).
bool intContext();

// ---- Semaphores -----------------------------------------------------------------------------
struct Semaphore;
using SEM_ID = Semaphore*;

constexpr int SEM_Q_FIFO = 0x00;
constexpr int SEM_Q_PRIORITY = 0x01;
constexpr int SEM_DELETE_SAFE = 0x04;
constexpr int SEM_INVERSION_SAFE = 0x08;

// A fixed underlying type: callers may pass any number, which semBCreate refuses.
enum SEM_B_STATE : int { SEM_EMPTY = 0, SEM_FULL = 1 };

// Binary and counting semaphores take only SEM_Q_FIFO/SEM_Q_PRIORITY; other options, a state other
// than SEM_EMPTY/SEM_FULL or a negative count give NULL with S_semLib_INVALID_OPTION.
SEM_ID semBCreate(int options, SEM_B_STATE initialState);
SEM_ID semCCreate(int options, int initialCount);
// Mutexes are recursive for their owner. Waiters are served in arrival order: a give by the owner
// hands ownership straight to the longest waiter, so a give followed at once by a take of the same
// task cannot starve the others (SEM_Q_PRIORITY is accepted and served the same way). With
// SEM_DELETE_SAFE its owner cannot be deleted while it holds it (see taskSafe).
SEM_ID semMCreate(int options);
// timeout in system-clock ticks, NO_WAIT or WAIT_FOREVER. ERROR with errno OBJ_UNAVAILABLE,
// OBJ_TIMEOUT or OBJ_DELETED. From interrupt level only NO_WAIT is allowed (else ERROR,
// S_intLib_NOT_ISR_CALLABLE), and mutexes cannot be taken there at all.
STATUS semTake(SEM_ID sem, int timeout);
// ERROR (S_semLib_INVALID_OPERATION) when a mutex is given by a task that does not own it.
// A deleted or unknown id gives ERROR with S_objLib_OBJ_ID_ERROR in every call.
STATUS semGive(SEM_ID sem);
// Wakes every waiter of a binary semaphore without making it full (their semTake returns OK).
// ERROR for a mutex.
STATUS semFlush(SEM_ID sem);
// Waiters get ERROR with S_objLib_OBJ_DELETED.
STATUS semDelete(SEM_ID sem);

// ---- Message queues -------------------------------------------------------------------------
struct MessageQueue;
using MSG_Q_ID = MessageQueue*;

constexpr int MSG_Q_FIFO = 0x00;
constexpr int MSG_Q_PRIORITY = 0x01;
constexpr int MSG_PRI_NORMAL = 0;
constexpr int MSG_PRI_URGENT = 1;

// NULL with S_msgQLib_INVALID_MSG_LENGTH when maxMsgs < 1 or maxMsgLength < 0. Waiting senders and
// receivers are each served in arrival order (MSG_Q_PRIORITY is accepted and served the same way).
MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options);
// ERROR with OBJ_UNAVAILABLE (full, NO_WAIT), OBJ_TIMEOUT, OBJ_DELETED or INVALID_MSG_LENGTH.
STATUS msgQSend(MSG_Q_ID q, const char* buffer, unsigned nBytes, int timeout, int priority);
// Bytes received, or ERROR with OBJ_UNAVAILABLE (empty, NO_WAIT), OBJ_TIMEOUT or OBJ_DELETED.
// A message longer than maxNBytes is cut to it. From interrupt level send and receive take NO_WAIT
// only (else ERROR, S_intLib_NOT_ISR_CALLABLE).
int msgQReceive(MSG_Q_ID q, char* buffer, unsigned maxNBytes, int timeout);
int msgQNumMsgs(MSG_Q_ID q);
STATUS msgQDelete(MSG_Q_ID q);

// ---- Watchdog timers ------------------------------------------------------------------------
struct KernelWatchdog;
using WDOG_ID = KernelWatchdog*;
using WdRoutine = void (*)(std::intptr_t arg);

WDOG_ID wdCreate();
// Runs routine(arg) once, at interrupt level, after delay system-clock ticks; restarting replaces
// a pending start. A delay of 0 runs it at the next step of the clock; a negative delay or a null
// routine is ERROR.
STATUS wdStart(WDOG_ID wd, int delay, WdRoutine routine, std::intptr_t arg);
STATUS wdCancel(WDOG_ID wd);
STATUS wdDelete(WDOG_ID wd);

// ---- System clock ---------------------------------------------------------------------------
// The system clock's tick count (sysClkRateGet per second, 60 by default): the target's 32-bit count,
// which may start at any value (kernel::clockSetFirstTick) and wraps at 2^32, so intervals are
// unsigned differences, never comparisons of two counts.
std::uint32_t tickGet();
int sysClkRateGet();
STATUS sysClkRateSet(int ticksPerSecond);

// The kernel's release text, as servers show it in their greetings.
inline const char* runtimeVersion() { return "6.9"; }
