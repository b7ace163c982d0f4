#include "tasks/os_task.h"

#include <cstdio>

#include "kernel/clock.h"
#include "kernel/delete_safe.h"
#include "tasks/preemption_lock.h"

namespace {

// Kernel error numbers a failed spawn can leave beside those kernel.h names.
constexpr int kObjectTableFull = 0x580001;
constexpr int kPriorityOutOfRange = 0x110003;

// How long a destroyed wrapper waits for its task to unwind, in system-clock ticks.
constexpr int kGoneWaitTicks = 120;

const char* spawnFailureReason(int error) {
    switch (error) {
        case S_memLib_NOT_ENOUGH_MEMORY:
        case S_objLib_OBJ_ID_ERROR:
        case kObjectTableFull: return "out of memory";
        case S_taskLib_ILLEGAL_PRIORITY:
        case kPriorityOutOfRange: return "invalid priority";
        case S_taskLib_ILLEGAL_OPTIONS: return "illegal options";
        case S_taskLib_ILLEGAL_STACK_INFO: return "illegal stack information";
        default: return "unknown error";
    }
}

}  // namespace

OSTask::OSTask(const char* name, u16 priority, u32 options, u32 stackSize, OSRunnableTask* body)
    : options_(options | VX_FP_TASK),
      priority_(priority == 0 ? kDefaultPriority : priority),
      stackSize_(stackSize),
      name_{},
      runnable_(body) {
    if (name != nullptr) {
        for (std::size_t i = 0; i < kNameLength && name[i] != '\0'; ++i) name_[i] = name[i];
    }
}

void OSTask::start() {
    if (taskId_ != 0) return;
    PreemptionLock locked;
    taskId_ = taskSpawn(name_, static_cast<int>(priority_), static_cast<int>(options_), static_cast<int>(stackSize_),
                        &OSTask::taskEntry, reinterpret_cast<std::intptr_t>(this));
    if (taskId_ == ERROR) {
        std::printf("OSTask : Failed to create task %s (%s)\n", name_, spawnFailureReason(errnoGet()));
        std::fflush(stdout);
    }
}

void OSTask::taskEntry(std::intptr_t self) {
    auto* task = reinterpret_cast<OSTask*>(self);
    task->runnable_->runTask();
    task->completed_.store(1);
    for (;;) taskDelay(60);
}

OSTask::~OSTask() {
    // A body destroying its own wrapper is only asked to stop: deleting the running task from
    // inside a destructor cannot unwind. For the same reason an owner deleted meanwhile (every task
    // is, when the instrument stops) finishes the wait for its task first.
    DeleteSafeSection safe;
    const bool running = taskId_ != 0 && taskId_ != ERROR && taskIdSelf() != taskId_;
    bool finished = false;
    {
        PreemptionLock locked;
        finished = completed_.load() != 0;
        if (!finished && runnable_ != nullptr) runnable_->stop();
        if (running) taskDelete(taskId_);
    }
    // A finished task only sleeps, touching neither wrapper nor body, and the delete ends that
    // sleep: nothing is waited for, so an owner reaping finished tasks never waits on the clock.
    if (running && !finished) waitUntilGone();
}

void OSTask::waitUntilGone() const {
    if (kernel::clockMode() == kernel::ClockMode::Manual && taskIdSelf() == 0) {
        // Manual time only moves when a test advances it: settling lets the task reach its next
        // kernel call, where it unwinds, without waiting on the clock.
        kernel::clockSettle();
    } else {
        taskDelay(0);
        for (int t = 0; t < kGoneWaitTicks && !taskIsGone(taskId_); ++t) taskDelay(1);
    }
    if (!taskIsGone(taskId_)) {
        std::printf("OSTask : task %s did not end\n", name_);
        std::fflush(stdout);
    }
}
