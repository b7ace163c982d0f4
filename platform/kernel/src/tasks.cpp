// Tasks on POSIX threads: spawn, delay, lookup, recorded priorities, cooperative deletion.
#include "kernel_state.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <system_error>

using namespace kernel::detail;

namespace {

constexpr int kLowestPriority = 255;

// Last step on the task's own thread, all under the kernel mutex. Erasing the map entry does not
// destroy the Task, because taskMain still holds a shared_ptr to it until it returns.
void endTask(Task& t) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    ThreadCtx& self = t.ctx;
    // Locks and mutexes never stay with a task that has ended.
    releaseGlobal(k.taskLockState, self, true);
    releaseGlobal(k.intLockState, self, true);
    releaseOwnedMutexes(self);
    // Must be set before recount, which would otherwise keep the finished task in the runnable
    // total, and a settle waiting for zero would not finish.
    self.ended = true;
    recount(self);
    // The handle has to be detached or moved away either way: destroying a std::thread that is
    // still joinable terminates the process.
    if (k.letEndedThreadsGo) {
        t.thread.detach();
    } else {
        k.endedThreads.push_back(std::move(t.thread));
    }
    k.tasks.erase(t.id);
    k.goneCv.notify_all();
}

// A normal return, a deletion and a stray exception all lead to endTask. The catch-all matters
// because an exception leaving a thread's function terminates the process.
void taskMain(std::shared_ptr<Task> t) {
    setCurrentCtx(&t->ctx);
    char shortName[16] = {};  // the host keeps 15 characters of a thread name
    // Copies a fixed 15 bytes, so Task::name must be at least that long; the zeroed last byte ends
    // the string.
    std::memcpy(shortName, t->name, sizeof shortName - 1);
    pthread_setname_np(pthread_self(), shortName);
    try {
        t->entry(t->arg);
    } catch (const TaskUnwind&) {
        // Deleted: the task has unwound.
    } catch (...) {
        std::fprintf(stderr, "kernel: task %s ended by an exception\n", t->name);
    }
    endTask(*t);
}

// The live task for tid (0 = the caller), or nullptr with errno set.
Task* findTask(TASK_ID tid) {
    Kernel& k = kernelState();
    if (tid == 0) {
        Task* self = currentCtx().task;
        if (self == nullptr) setErrno(S_objLib_OBJ_ID_ERROR);
        return self;
    }
    // The caller must hold the kernel mutex and keep it while using the result, since endTask
    // erases entries under it.
    auto it = k.tasks.find(tid);
    if (it != k.tasks.end()) return it->second.get();
    setErrno(S_objLib_OBJ_ID_ERROR);
    return nullptr;
}

int spawnCheck(int priority, int stackSize, TaskEntry entry) {
    Kernel& k = kernelState();
    // An injected error comes before the argument checks and is used up by one spawn: after
    // injecting 5, the next spawn fails with 5 and the one after is checked normally.
    if (k.injectedSpawnErrno != 0) {
        const int injected = k.injectedSpawnErrno;
        k.injectedSpawnErrno = 0;
        return injected;
    }
    if (priority < 0 || priority > kLowestPriority) return S_taskLib_ILLEGAL_PRIORITY;
    if (stackSize < 0) return S_taskLib_ILLEGAL_STACK_INFO;
    if (entry == nullptr || k.shuttingDown) return S_objLib_OBJ_ID_ERROR;
    return 0;
}

}  // namespace

void kernel::detail::joinEndedThreads() {
    std::vector<std::thread> ended;
    {
        Kernel& k = kernelState();
        Lock lk(k.m);
        // The swap gives each handle to a single caller, so two spawns never join the same thread.
        // Joining happens after the mutex is released, so a slow exit holds nobody else up.
        ended.swap(k.endedThreads);
    }
    for (std::thread& thread : ended) thread.join();
}

TASK_ID taskSpawn(const char* name, int priority, int options, int stackSize, TaskEntry entry, std::intptr_t arg) {
    if (refusedAtInterruptLevel()) return ERROR;
    joinEndedThreads();
    Kernel& k = kernelState();
    Lock lk(k.m);
    if (const int error = spawnCheck(priority, stackSize, entry); error != 0) {
        setErrno(error);
        return ERROR;
    }
    ensureStarted(lk);
    auto t = std::make_shared<Task>();
    t->id = k.nextTaskId++;
    if (name != nullptr && name[0] != '\0') {
        std::snprintf(t->name, sizeof t->name, "%s", name);
    } else {
        // An unnamed task is named after its id, so id 7 gives "t7".
        std::snprintf(t->name, sizeof t->name, "t%d", t->id);
    }
    t->priority = priority;
    t->options = options;
    // Recorded for taskListGet; std::thread is given no stack size.
    t->stackSize = stackSize;
    t->entry = entry;
    t->arg = arg;
    t->ctx.task = t.get();
    t->ctx.counted = true;
    try {
        // The new thread may run at once, but it cannot get through endTask before the mutex is
        // released, by which time the handle is stored and the task is in the map.
        t->thread = std::thread(taskMain, t);
    } catch (const std::system_error&) {
        setErrno(S_memLib_NOT_ENOUGH_MEMORY);
        return ERROR;
    }
    // Runnable from the spawn on, so a settle right after waits for the task's first block.
    recount(t->ctx);
    k.tasks.emplace(t->id, t);
    const TASK_ID id = t->id;
    // Under the manual clock a spawn from outside the tasks (a test) returns once the new task has
    // blocked, so what the caller does next never races the task's first steps.
    if (k.mode == kernel::ClockMode::Manual && currentCtx().task == nullptr) {
        lk.unlock();
        kernel::clockSettle();
    }
    return id;
}

STATUS taskDelay(int ticks) {
    if (refusedAtInterruptLevel()) return ERROR;
    Kernel& k = kernelState();
    Lock lk(k.m);
    ThreadCtx& self = currentCtx();
    unwindIfDeleted(self);
    if (ticks <= 0) {
        lk.unlock();
        std::this_thread::yield();
        return OK;
    }
    // A destructor running during the unwinding can get here; it gets an error instead of starting
    // a new wait.
    if (self.unwinding) {
        setErrno(S_objLib_OBJ_DELETED);
        return ERROR;
    }
    ensureStarted(lk);
    Waiter w(&self);
    // Without a queue the normal end is the time-out, which is success here, so finishWait, which
    // turns it into ERROR, is not used.
    const WakeReason reason = blockOn(lk, w, nullptr, deadlineAfterTicks(ticks));
    if (reason == WakeReason::TaskDeleted) unwindNow(self);
    return OK;
}

TASK_ID taskIdSelf() {
    Task* self = currentCtx().task;
    return self != nullptr ? self->id : 0;
}

TASK_ID taskNameToId(const char* name) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    if (name != nullptr) {
        for (const auto& [id, task] : k.tasks) {
            // Compares with the stored name, which spawn may have cut to fit; among duplicates the
            // first in map order wins.
            if (std::strcmp(task->name, name) == 0) return id;
        }
    }
    setErrno(S_objLib_OBJ_ID_ERROR);
    return ERROR;
}

const char* taskName(TASK_ID tid) {
    Lock lk(kernelState().m);
    Task* t = findTask(tid);
    return t != nullptr ? t->name : nullptr;
}

STATUS taskPrioritySet(TASK_ID tid, int priority) {
    Lock lk(kernelState().m);
    Task* t = findTask(tid);
    if (t == nullptr) return ERROR;
    if (priority < 0 || priority > kLowestPriority) {
        setErrno(S_taskLib_ILLEGAL_PRIORITY);
        return ERROR;
    }
    t->priority = priority;
    return OK;
}

STATUS taskPriorityGet(TASK_ID tid, int* priority) {
    Lock lk(kernelState().m);
    Task* t = findTask(tid);
    if (t == nullptr || priority == nullptr) return ERROR;
    *priority = t->priority;
    return OK;
}

STATUS taskDelete(TASK_ID tid) {
    if (refusedAtInterruptLevel()) return ERROR;
    Lock lk(kernelState().m);
    Task* t = findTask(tid);
    if (t == nullptr) return ERROR;
    ThreadCtx& ctx = t->ctx;
    if (&ctx == &currentCtx()) {
        ctx.deleteRequested = true;
        // The throw releases the mutex through lk's destructor, so endTask can take it again. If
        // unwinding is not due yet, the request stays set for a later check.
        if (unwindDue(ctx)) unwindNow(ctx);
        return OK;
    }
    // Does not wait for the task to end: it stays in the map until its own thread reaches endTask.
    requestDelete(ctx);
    return OK;
}

STATUS taskSafe() {
    if (refusedAtInterruptLevel()) return ERROR;
    ++currentCtx().deleteSafeDepth;
    return OK;
}

STATUS taskUnsafe() {
    if (refusedAtInterruptLevel()) return ERROR;
    ThreadCtx& self = currentCtx();
    if (self.deleteSafeDepth.load() <= 0) {
        setErrno(S_objLib_OBJ_UNAVAILABLE);
        return ERROR;
    }
    // Calls nest, so two taskSafe calls need two of these. Reaching zero does not unwind here; a
    // pending delete takes effect at a later blocking call.
    --self.deleteSafeDepth;
    return OK;
}

bool taskIsGone(TASK_ID tid) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    // For 0 the question is about the caller: true on a thread that is not a task.
    if (tid == 0) return currentCtx().task == nullptr;
    return k.tasks.count(tid) == 0;
}

int taskListGet(TaskInfo* out, int max) {
    Kernel& k = kernelState();
    Lock lk(k.m);
    int n = 0;
    for (const auto& [id, task] : k.tasks) {
        // The result counts the entries copied, not the tasks that exist: five tasks with max 3
        // give 3, and a null out gives 0.
        if (n >= max || out == nullptr) break;
        TaskInfo& info = out[n++];
        info.id = id;
        std::memcpy(info.name, task->name, sizeof info.name);
        info.priority = task->priority;
        info.options = task->options;
        info.stackSize = task->stackSize;
    }
    return n;
}

namespace kernel {

void injectSpawnFailure(int errnoValue) {
    Lock lk(kernelState().m);
    // Replaces an injection not yet used; 0 cancels it.
    kernelState().injectedSpawnErrno = errnoValue;
}

}  // namespace kernel
