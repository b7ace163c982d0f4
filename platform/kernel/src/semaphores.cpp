// Binary, counting and mutex semaphores. Waiters are served in arrival order and a give hands the
// semaphore straight to the longest waiter, so a task that gives and retakes at once queues behind it.
#include "kernel_state.h"

#include <algorithm>
#include <climits>
#include <set>

using namespace kernel::detail;

struct Semaphore {
    enum class Kind { Binary, Counting, Mutex };
    Kind kind = Kind::Binary;
    int count = 0;  // binary: 0 empty, 1 full
    ThreadCtx* owner = nullptr;
    int depth = 0;
    WaitQueue waiters;
};

namespace {

constexpr int kQueueOptions = SEM_Q_FIFO | SEM_Q_PRIORITY;
constexpr int kMutexOptions = kQueueOptions | SEM_DELETE_SAFE | SEM_INVERSION_SAFE;

std::set<Semaphore*>& liveSemaphores() {
    static auto* live = new std::set<Semaphore*>;
    return *live;
}

bool valid(SEM_ID sem) {
    if (sem != nullptr && liveSemaphores().count(sem) != 0) return true;
    setErrno(S_objLib_OBJ_ID_ERROR);
    return false;
}

SEM_ID create(Semaphore::Kind kind, int count) {
    Lock lk(kernelState().m);
    auto* sem = new Semaphore;
    sem->kind = kind;
    sem->count = count;
    liveSemaphores().insert(sem);
    return sem;
}

void forgetOwned(ThreadCtx& owner, Semaphore* sem) {
    auto& owned = owner.ownedMutexes;
    owned.erase(std::remove(owned.begin(), owned.end(), sem), owned.end());
}

void takeOwnership(Semaphore& sem, ThreadCtx& owner) {
    sem.owner = &owner;
    sem.depth = 1;
    owner.ownedMutexes.push_back(&sem);
}

// The mutex is free at depth 0: it goes to the longest waiter, if any.
void handOffMutex(Semaphore& sem) {
    forgetOwned(*sem.owner, &sem);
    sem.owner = nullptr;
    sem.depth = 0;
    if (sem.waiters.empty()) return;
    Waiter* next = sem.waiters.front();
    takeOwnership(sem, *next->ctx);
    wake(*next, WakeReason::Granted);
}

// Takes without waiting when possible.
bool tryTake(Semaphore& sem, ThreadCtx& self) {
    if (sem.kind != Semaphore::Kind::Mutex) {
        if (sem.count == 0) return false;
        --sem.count;
        return true;
    }
    if (sem.owner == nullptr) {
        takeOwnership(sem, self);
        return true;
    }
    if (sem.owner != &self) return false;
    ++sem.depth;
    return true;
}

}  // namespace

namespace kernel::detail {

void releaseOwnedMutexes(ThreadCtx& self) {
    while (!self.ownedMutexes.empty()) handOffMutex(*self.ownedMutexes.back());
}

void destroyAllSemaphores() {
    for (Semaphore* sem : liveSemaphores()) {
        while (!sem->waiters.empty()) wake(*sem->waiters.front(), WakeReason::ObjectDeleted);
        if (sem->owner != nullptr) forgetOwned(*sem->owner, sem);
        delete sem;
    }
    liveSemaphores().clear();
}

}  // namespace kernel::detail

SEM_ID semBCreate(int options, SEM_B_STATE initialState) {
    if ((options & ~kQueueOptions) != 0 || (initialState != SEM_EMPTY && initialState != SEM_FULL)) {
        setErrno(S_semLib_INVALID_OPTION);
        return nullptr;
    }
    return create(Semaphore::Kind::Binary, initialState == SEM_FULL ? 1 : 0);
}

SEM_ID semCCreate(int options, int initialCount) {
    if ((options & ~kQueueOptions) != 0 || initialCount < 0) {
        setErrno(S_semLib_INVALID_OPTION);
        return nullptr;
    }
    return create(Semaphore::Kind::Counting, initialCount);
}

SEM_ID semMCreate(int options) {
    if ((options & ~kMutexOptions) != 0) {
        setErrno(S_semLib_INVALID_OPTION);
        return nullptr;
    }
    return create(Semaphore::Kind::Mutex, 0);
}

STATUS semTake(SEM_ID sem, int timeout) {
    Lock lk(kernelState().m);
    if (!valid(sem)) return ERROR;
    if (inInterrupt() && (sem->kind == Semaphore::Kind::Mutex || timeout != NO_WAIT)) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return ERROR;
    }
    ThreadCtx& self = currentCtx();
    if (timeout != NO_WAIT) unwindIfDeleted(self);
    if (tryTake(*sem, self)) return OK;
    if (timeout == NO_WAIT) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    if (self.unwinding) {
        setErrno(S_objLib_OBJ_DELETED);
        return ERROR;
    }
    ensureStarted(lk);
    Waiter w(&self);
    return finishWait(self, blockOn(lk, w, &sem->waiters, deadlineAfterTicks(timeout)));
}

STATUS semGive(SEM_ID sem) {
    Lock lk(kernelState().m);
    if (!valid(sem)) return ERROR;
    switch (sem->kind) {
        case Semaphore::Kind::Mutex:
            if (inInterrupt() || sem->owner != &currentCtx()) {
                setErrno(S_semLib_INVALID_OPERATION);
                return ERROR;
            }
            if (--sem->depth == 0) handOffMutex(*sem);
            return OK;
        case Semaphore::Kind::Binary:
        case Semaphore::Kind::Counting:
            if (!sem->waiters.empty()) {
                wake(*sem->waiters.front(), WakeReason::Granted);
                return OK;
            }
            if (sem->kind == Semaphore::Kind::Binary) {
                sem->count = 1;
            } else if (sem->count == INT_MAX) {
                setErrno(S_semLib_INVALID_OPERATION);
                return ERROR;
            } else {
                ++sem->count;
            }
            return OK;
    }
    return ERROR;
}

STATUS semFlush(SEM_ID sem) {
    Lock lk(kernelState().m);
    if (!valid(sem)) return ERROR;
    if (sem->kind == Semaphore::Kind::Mutex) {
        setErrno(S_semLib_INVALID_OPERATION);
        return ERROR;
    }
    while (!sem->waiters.empty()) wake(*sem->waiters.front(), WakeReason::Flushed);
    return OK;
}

STATUS semDelete(SEM_ID sem) {
    Lock lk(kernelState().m);
    if (inInterrupt()) {
        setErrno(S_intLib_NOT_ISR_CALLABLE);
        return ERROR;
    }
    if (!valid(sem)) return ERROR;
    while (!sem->waiters.empty()) wake(*sem->waiters.front(), WakeReason::ObjectDeleted);
    if (sem->owner != nullptr) forgetOwned(*sem->owner, sem);
    liveSemaphores().erase(sem);
    delete sem;
    return OK;
}
