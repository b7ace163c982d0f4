#pragma once
// Holds the kernel's preemption lock (taskLock) for a scope. The kernel gives the lock up while the
// holder pends in a kernel call and hands it back on waking; a task deleted while pending unwinds
// through the scope without it, and the release then does nothing.
#include "kernel/kernel.h"

class PreemptionLock {
public:
    PreemptionLock() { taskLock(); }
    ~PreemptionLock() { taskUnlock(); }
    PreemptionLock(const PreemptionLock&) = delete;
    PreemptionLock& operator=(const PreemptionLock&) = delete;
};
