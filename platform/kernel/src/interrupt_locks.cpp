// taskLock and intLock: two global recursive locks. The interrupt executor takes intLock around every
// interrupt routine, so a task inside intLock keeps every interrupt routine out.
#include "kernel_state.h"

using namespace kernel::detail;

STATUS taskLock() {
    if (refusedAtInterruptLevel()) return ERROR;
    Kernel& k = kernelState();
    Lock lk(k.m);
    acquireGlobal(lk, k.taskLockState, currentCtx());
    return OK;
}

STATUS taskUnlock() {
    if (refusedAtInterruptLevel()) return ERROR;
    Kernel& k = kernelState();
    Lock lk(k.m);
    ThreadCtx& self = currentCtx();
    if (k.taskLockState.owner != &self) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    releaseGlobal(k.taskLockState, self, false);
    return OK;
}

int intLock() {
    Kernel& k = kernelState();
    Lock lk(k.m);
    ThreadCtx& self = currentCtx();
    const int key = k.intLockState.owner == &self ? k.intLockState.depth : 0;
    acquireGlobal(lk, k.intLockState, self);
    return key;
}

void intUnlock(int /*key*/) {
    // Unbalanced unlocks by a thread that does not hold the lock are ignored.
    Kernel& k = kernelState();
    Lock lk(k.m);
    releaseGlobal(k.intLockState, currentCtx(), false);
}

bool intContext() { return inInterrupt(); }
