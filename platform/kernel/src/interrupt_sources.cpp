// Periodic and one-shot interrupt sources, and raised (asynchronous) interrupts.
#include "kernel_state.h"
#include "source_schedule.h"

namespace kernel {

using namespace detail;

namespace {

// The pointer is stored, not the text, so the caller's string must outlive the source; null
// becomes an empty name.
void setName(Source& s, const char* name) { s.name = name != nullptr ? name : ""; }

// The first firing comes at firstAt(now); periodic firings follow on the grid from now.
template <typename FirstAt>
SourceId addSource(Source s, FirstAt firstAt) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    ensureStarted(lk);
    const std::uint64_t now = nowNsLocked();
    const std::uint64_t first = firstAt(now);
    // A periodic source keeps its grid origin here, and each later deadline is computed from it
    // and the firing's index, so rounding does not add up. Any other source keeps its due time,
    // which dispatchSource compares with the clock to tell whether a timer step is owed.
    s.startNs = s.periodic ? now : first;
    const SourceId id = k.nextSourceId++;
    Source& stored = addSourceLocked(id, std::move(s))->second;
    // Scheduled only once stored: the event's iterator is kept in the source so that a removal can
    // take it out of the queue.
    stored.event = schedule(first, sourceEvent(id, stored));
    return id;
}

SourceId addSourceAfter(Source s, std::uint64_t delayNs) {
    return addSource(std::move(s), [delayNs](std::uint64_t now) { return now + delayNs; });
}

}  // namespace

SourceId sourceAddPeriodic(const char* name, std::uint64_t periodNum, std::uint64_t periodDen, IsrRoutine routine,
                           void* arg, LapseRoutine lapse) {
    // A period below one nanosecond could never be kept.
    if (routine == nullptr || periodDen == 0 || periodNum < periodDen) return -1;
    Source s;
    setName(s, name);
    s.periodic = true;
    s.periodNum = periodNum;
    s.periodDen = periodDen;
    s.routine = routine;
    s.arg = arg;
    s.lapse = lapse;
    // Firing 1 of the grid, rounded down: 1000000000/3 comes 333333333 ns from now.
    return addSourceAfter(std::move(s), periodNum / periodDen);
}

SourceId sourceAddOneShot(const char* name, std::uint64_t delayNs, IsrRoutine routine, void* arg) {
    if (routine == nullptr) return -1;
    Source s;
    setName(s, name);
    // runJob removes a one-shot before calling its routine, so inside the routine its id is
    // already unknown.
    s.routine = routine;
    s.arg = arg;
    return addSourceAfter(std::move(s), delayNs);
}

SourceId sourceAddTimerStep(const char* name, std::uint64_t atNs, IsrRoutine routine, void* arg, StepLapse lapse) {
    if (routine == nullptr) return -1;
    Source s;
    setName(s, name);
    s.batched = true;
    s.routine = routine;
    s.arg = arg;
    s.lapse = lapse;
    // The time is absolute, so the current time is ignored.
    return addSource(std::move(s), [atNs](std::uint64_t) { return atNs; });
}

void sourceRemove(SourceId id) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    auto it = k.sources.find(id);
    if (it == k.sources.end()) return;
    // A job already queued finds its source gone and is dropped, but a routine already running is
    // not waited for.
    removeSourceLocked(it);
}

void raiseInterrupt(IsrRoutine routine, void* arg) {
    if (routine == nullptr) return;
    Kernel& k = kernelState();
    Lock lk(k.m);
    ensureStarted(lk);
    // With source left at 0, runJob has no registration to check, so sourceRemove cannot cancel
    // it.
    const Job job{routine, arg};
    if (k.mode == ClockMode::Real) {
        pushJob(lk, job);
        return;
    }
    k.raised.push_back(job);
    k.settleCv.notify_all();  // a settle in progress takes it up
}

}  // namespace kernel
