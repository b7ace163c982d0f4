// Kernel watchdog timers: one-shot routines run at interrupt level after a number of system ticks.
#include "watchdog_access.h"

#include <set>

using namespace kernel::detail;

// Runs one-shot timers as events in the kernel's queue, each stamped with the generation its
// watchdog had when started. Start, cancel and delete raise the generation, so an expiry already
// on its way no longer matches and yields no job. The set of live watchdogs and their fields are
// shared state, used under the kernel mutex.
struct KernelWatchdog {
    WdRoutine routine = nullptr;
    std::intptr_t arg = 0;
    std::uint64_t generation = 0;  // bumped by every start, cancel and delete
    std::optional<EventQueue::iterator> event;
};

namespace {

// Allocated once and never destroyed, so it stays usable during static destruction at exit.
std::set<KernelWatchdog*>& liveWatchdogs() {
    static auto* live = new std::set<KernelWatchdog*>;
    return *live;
}

bool valid(WDOG_ID wd) {
    if (wd != nullptr && liveWatchdogs().count(wd) != 0) return true;
    setErrno(S_objLib_OBJ_ID_ERROR);
    return false;
}

void disarm(KernelWatchdog& wd) {
    ++wd.generation;
    if (wd.event) {
        unschedule(*wd.event);
        wd.event.reset();
    }
}

}  // namespace

namespace kernel::detail {

std::optional<Job> watchdogFired(KernelWatchdog* wd, std::uint64_t generation) {
    // Membership is tested first because wd may already be deleted and must not be dereferenced.
    if (liveWatchdogs().count(wd) == 0 || wd->generation != generation) return std::nullopt;
    // Drops the iterator so a later disarm does not unschedule the event that fired; the
    // generation stays, keeping watchdogStillDue true for the job.
    wd->event.reset();
    Job job;
    job.wdRoutine = wd->routine;
    job.wdArg = wd->arg;
    job.watchdog = wd;
    job.generation = generation;
    return job;
}

bool watchdogStillDue(KernelWatchdog* wd, std::uint64_t generation) {
    return liveWatchdogs().count(wd) != 0 && wd->generation == generation;
}

void destroyAllWatchdogs() {
    for (KernelWatchdog* wd : liveWatchdogs()) delete wd;
    liveWatchdogs().clear();
}

}  // namespace kernel::detail

WDOG_ID wdCreate() {
    Lock lk(kernelState().m);
    auto* wd = new KernelWatchdog;
    liveWatchdogs().insert(wd);
    return wd;
}

STATUS wdStart(WDOG_ID wd, int delay, WdRoutine routine, std::intptr_t arg) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    if (!valid(wd)) return ERROR;
    if (delay < 0 || routine == nullptr) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    ensureStarted(lk);
    // Comes after the argument checks, so a refused start leaves a running timer alone. Restarting
    // at generation 3 stamps the new event 4, and an expiry carrying 3 is ignored.
    disarm(*wd);
    wd->routine = routine;
    wd->arg = arg;
    wd->event = schedule(*deadlineAfterTicks(delay), Event{EventKind::Watchdog, nullptr, 0, wd, wd->generation});
    return OK;
}

STATUS wdCancel(WDOG_ID wd) {
    Lock lk(kernelState().m);
    if (!valid(wd)) return ERROR;
    disarm(*wd);
    return OK;
}

STATUS wdDelete(WDOG_ID wd) {
    Lock lk(kernelState().m);
    if (!valid(wd)) return ERROR;
    disarm(*wd);
    liveWatchdogs().erase(wd);
    delete wd;
    return OK;
}
