// Binary, counting and mutex semaphores. Waiters are served in arrival order and a give hands the
// semaphore straight to the longest waiter, so a task that gives and retakes at once queues behind it.
//
// Each semaphore keeps its state in one atomic word: the generation of its id, a "waiters queued"
// flag, and the count (binary, counting) or the owner's thread number (mutex). A take or give that
// finds nobody queued is a compare-and-swap on that word and no kernel lock; anything that queues,
// wakes or reports an error runs under the kernel mutex. Once the flag is set only the kernel-mutex
// side changes the word, so the two never race.
#include "kernel_state.h"
#include "object_table.h"

#include <climits>

using namespace kernel::detail;

struct Semaphore {
    enum class Kind { Binary, Counting, Mutex };
    Kind kind = Kind::Binary;
    std::atomic<std::uint64_t> state{0};
    int depth = 0;            // mutex nesting; changed by the owner, or under the kernel mutex on a hand-off
    bool deleteSafe = false;  // a mutex whose owner cannot be deleted
    WaitQueue waiters;
};

namespace {

constexpr int kQueueOptions = SEM_Q_FIFO | SEM_Q_PRIORITY;
constexpr int kMutexOptions = kQueueOptions | SEM_DELETE_SAFE | SEM_INVERSION_SAFE;
constexpr std::uint32_t kQueued = 0x80000000u;
constexpr std::uint32_t kValue = 0x7FFFFFFFu;

std::uint64_t word(std::uint32_t generation, std::uint32_t value) {
    return (static_cast<std::uint64_t>(generation) << 32) | value;
}
std::uint32_t generationOf(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 32); }
std::uint32_t valueOf(std::uint64_t w) { return static_cast<std::uint32_t>(w); }

ObjectTable<Semaphore>& semaphoreTable() {
    static auto* t = new ObjectTable<Semaphore>;
    return *t;
}

std::uintptr_t idOf(SEM_ID sem) { return reinterpret_cast<std::uintptr_t>(sem); }

// The semaphore an id names, or nullptr with S_objLib_OBJ_ID_ERROR.
Semaphore* find(SEM_ID sem, std::uint32_t* generation) {
    Semaphore* s = semaphoreTable().find(idOf(sem), generation);
    if (s == nullptr) setErrno(S_objLib_OBJ_ID_ERROR);
    return s;
}

SEM_ID create(Semaphore::Kind kind, std::uint32_t value, bool deleteSafe = false) {
    Lock lk(kernelState().m);
    std::uintptr_t id = 0;
    auto* slot = newObjectSlot(semaphoreTable(), lk, &id);
    if (slot == nullptr) return nullptr;
    Semaphore& s = slot->object;
    s.kind = kind;
    s.depth = 0;
    s.deleteSafe = deleteSafe;
    s.state.store(word(slot->generation.load(std::memory_order_relaxed), value), std::memory_order_release);
    return reinterpret_cast<SEM_ID>(id);
}

// ---- Without the kernel mutex: nobody queued ----

bool takeFast(Semaphore& s, std::uint32_t generation, const ThreadCtx& self) {
    std::uint64_t cur = s.state.load(std::memory_order_acquire);
    if (generationOf(cur) != generation) return false;
    const std::uint32_t v = valueOf(cur);
    if (s.kind == Semaphore::Kind::Mutex) {
        if (v == 0) {
            if (!s.state.compare_exchange_strong(cur, word(generation, self.number), std::memory_order_acquire))
                return false;
            s.depth = 1;
            return true;
        }
        if ((v & kValue) != self.number) return false;
        ++s.depth;
        return true;
    }
    if ((v & kQueued) != 0 || v == 0) return false;
    return s.state.compare_exchange_strong(cur, cur - 1, std::memory_order_acquire);
}

bool giveFast(Semaphore& s, std::uint32_t generation, const ThreadCtx& self) {
    std::uint64_t cur = s.state.load(std::memory_order_acquire);
    if (generationOf(cur) != generation) return false;
    const std::uint32_t v = valueOf(cur);
    if (s.kind == Semaphore::Kind::Mutex) {
        if ((v & kValue) != self.number || inInterrupt()) return false;
        if (s.depth > 1) {
            --s.depth;
            return true;
        }
        if ((v & kQueued) != 0) return false;
        return s.state.compare_exchange_strong(cur, word(generation, 0), std::memory_order_release);
    }
    if ((v & kQueued) != 0) return false;
    if (s.kind == Semaphore::Kind::Binary) {
        return v == 1 || s.state.compare_exchange_strong(cur, word(generation, 1), std::memory_order_release);
    }
    return v < kValue && s.state.compare_exchange_strong(cur, cur + 1, std::memory_order_release);
}

// ---- Under the kernel mutex ----

// The mutex is free at depth 0: it goes to the longest waiter, if any.
void handOffMutex(Semaphore& s, std::uint32_t generation) {
    if (s.waiters.empty()) {
        s.state.store(word(generation, 0), std::memory_order_release);
        return;
    }
    Waiter* next = s.waiters.front();
    s.depth = 1;
    s.state.store(word(generation, next->ctx->number | (next->next != nullptr ? kQueued : 0)),
                  std::memory_order_release);
    wake(*next, WakeReason::Granted);
}

void wakeAll(Semaphore& s, WakeReason reason) {
    while (!s.waiters.empty()) wake(*s.waiters.front(), reason);
}

// A delete-safe mutex deleted while held no longer protects its owner, who can give it no more.
void leaveDeleteSafety(const Semaphore& s) {
    const std::uint32_t owner = valueOf(s.state.load(std::memory_order_acquire)) & kValue;
    if (owner == 0) return;
    for (const auto& [id, task] : kernelState().tasks) {
        if (task->ctx.number != owner) continue;
        ThreadCtx& ctx = task->ctx;
        // A delete that waited for the owner to be unsafe takes effect now, even in its wait.
        if ((ctx.deleteSafeDepth -= s.depth) <= 0 && ctx.deleteRequested) requestDelete(ctx);
    }
}

// Takes without waiting when possible; otherwise marks the semaphore as having waiters (the caller
// then queues) and answers false.
bool takeOrMarkQueued(Semaphore& s, std::uint32_t generation, const ThreadCtx& self, bool mark) {
    for (;;) {
        std::uint64_t cur = s.state.load(std::memory_order_acquire);
        const std::uint32_t v = valueOf(cur);
        if (s.kind == Semaphore::Kind::Mutex) {
            if ((v & kValue) == 0) {
                // Free with a stale flag (its waiters timed out): taking it keeps the flag.
                if (!s.state.compare_exchange_strong(cur, word(generation, self.number | (v & kQueued)))) continue;
                s.depth = 1;
                return true;
            }
            if ((v & kValue) == self.number) {
                ++s.depth;
                return true;
            }
        } else if ((v & kValue) != 0) {
            if (!s.state.compare_exchange_strong(cur, cur - 1)) continue;
            return true;
        }
        if (!mark || (v & kQueued) != 0 || s.state.compare_exchange_strong(cur, cur | kQueued)) return false;
    }
}

STATUS take(SEM_ID sem, Semaphore& s, std::uint32_t generation, int timeout, ThreadCtx& self) {
    if (timeout != NO_WAIT) unwindIfDeleted(self);
    if (takeFast(s, generation, self)) return OK;

    Lock lk(kernelState().m);
    if (find(sem, &generation) == nullptr) return ERROR;
    const bool mayWait = timeout != NO_WAIT && !self.unwinding;
    if (takeOrMarkQueued(s, generation, self, mayWait)) return OK;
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
    return finishWait(self, blockOn(lk, w, &s.waiters, deadlineAfterTicks(timeout)));
}

}  // namespace

namespace kernel::detail {

void releaseOwnedMutexes(ThreadCtx& self) {
    semaphoreTable().forEachLive([&self](Semaphore& s, std::uintptr_t id) {
        if (s.kind != Semaphore::Kind::Mutex) return;
        const std::uint64_t cur = s.state.load(std::memory_order_acquire);
        if ((valueOf(cur) & kValue) != self.number) return;
        s.depth = 0;
        handOffMutex(s, static_cast<std::uint32_t>(id >> ObjectTable<Semaphore>::kIndexBits));
    });
}

void destroyAllSemaphores() {
    semaphoreTable().forEachLive([](Semaphore& s, std::uintptr_t id) {
        wakeAll(s, WakeReason::ObjectDeleted);
        s.state.store(0, std::memory_order_release);
        semaphoreTable().destroy(id);
    });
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
    return create(Semaphore::Kind::Counting, static_cast<std::uint32_t>(initialCount));
}

SEM_ID semMCreate(int options) {
    if ((options & ~kMutexOptions) != 0) {
        setErrno(S_semLib_INVALID_OPTION);
        return nullptr;
    }
    return create(Semaphore::Kind::Mutex, 0, (options & SEM_DELETE_SAFE) != 0);
}

STATUS semTake(SEM_ID sem, int timeout) {
    std::uint32_t generation = 0;
    Semaphore* s = find(sem, &generation);
    if (s == nullptr) return ERROR;
    if ((s->kind == Semaphore::Kind::Mutex || timeout != NO_WAIT) && refusedAtInterruptLevel()) return ERROR;
    ThreadCtx& self = currentCtx();
    const bool deleteSafe = s->deleteSafe;
    const STATUS result = take(sem, *s, generation, timeout, self);
    if (result == OK && deleteSafe) ++self.deleteSafeDepth;
    return result;
}

STATUS semGive(SEM_ID sem) {
    std::uint32_t generation = 0;
    Semaphore* s = find(sem, &generation);
    if (s == nullptr) return ERROR;
    ThreadCtx& self = currentCtx();
    const bool deleteSafe = s->deleteSafe;
    if (giveFast(*s, generation, self)) {
        if (deleteSafe) --self.deleteSafeDepth;
        return OK;
    }

    Lock lk(kernelState().m);
    if (find(sem, &generation) == nullptr) return ERROR;
    const std::uint32_t v = valueOf(s->state.load(std::memory_order_acquire));
    switch (s->kind) {
        case Semaphore::Kind::Mutex:
            if (inInterrupt() || (v & kValue) != self.number) {
                setErrno(S_semLib_INVALID_OPERATION);
                return ERROR;
            }
            if (--s->depth == 0) handOffMutex(*s, generation);
            if (deleteSafe) --self.deleteSafeDepth;
            return OK;
        case Semaphore::Kind::Binary:
        case Semaphore::Kind::Counting: break;
    }
    if (!s->waiters.empty()) {
        // Queued waiters mean the flag is set, so nothing else changes the word meanwhile.
        Waiter* next = s->waiters.front();
        if (next->next == nullptr) s->state.store(word(generation, v & kValue), std::memory_order_release);
        wake(*next, WakeReason::Granted);
        return OK;
    }
    // Nobody queued: a stale flag goes, or a fast take or give raced this one.
    for (;;) {
        std::uint64_t cur = s->state.load(std::memory_order_acquire);
        const std::uint32_t count = valueOf(cur) & kValue;
        if (s->kind == Semaphore::Kind::Counting && count == kValue) {
            setErrno(S_semLib_INVALID_OPERATION);
            return ERROR;
        }
        const std::uint32_t next = s->kind == Semaphore::Kind::Binary ? 1 : count + 1;
        if (s->state.compare_exchange_strong(cur, word(generation, next), std::memory_order_release)) return OK;
    }
}

STATUS semFlush(SEM_ID sem) {
    Lock lk(kernelState().m);
    std::uint32_t generation = 0;
    Semaphore* s = find(sem, &generation);
    if (s == nullptr) return ERROR;
    if (s->kind == Semaphore::Kind::Mutex) {
        setErrno(S_semLib_INVALID_OPERATION);
        return ERROR;
    }
    if (s->waiters.empty()) return OK;
    wakeAll(*s, WakeReason::Flushed);
    s->state.store(word(generation, 0), std::memory_order_release);  // waiters meant the count was 0
    return OK;
}

STATUS semDelete(SEM_ID sem) {
    Lock lk(kernelState().m);
    if (refusedAtInterruptLevel()) return ERROR;
    std::uint32_t generation = 0;
    Semaphore* s = find(sem, &generation);
    if (s == nullptr) return ERROR;
    if (s->deleteSafe) leaveDeleteSafety(*s);
    wakeAll(*s, WakeReason::ObjectDeleted);
    s->state.store(0, std::memory_order_release);
    semaphoreTable().destroy(idOf(sem));
    return OK;
}
