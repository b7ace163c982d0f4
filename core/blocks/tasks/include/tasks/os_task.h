#pragma once
// Task objects: a body derived from OSRunnableTask holds the task's loop in runTask(); an OSTask
// spawns the kernel task that runs it.
//
// A body polls stopRequested() in its loop and returns from runTask() when it is set. Destroying
// the OSTask of a running body sets that flag and deletes the kernel task (its next blocking
// kernel call ends it), then waits a bounded time for the task to be gone, so the body may be
// freed afterwards. The wrapper of a completed body deletes its task without waiting. A body must
// not destroy its own wrapper.
#include <atomic>

#include "base/types.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"

class OSRunnableTask {
public:
    OSRunnableTask() = default;
    // The task's whole life.
    virtual void runTask() = 0;
    virtual ~OSRunnableTask() = default;

    OSRunnableTask(const OSRunnableTask&) = delete;
    OSRunnableTask& operator=(const OSRunnableTask&) = delete;

    void stop() { stop_.store(1); }
    bool stopRequested() const { return stop_.load() != 0; }

private:
    std::atomic<u8> stop_{0};
};

class OSTask {
public:
    static constexpr u32 kDefaultPriority = 101;  // used when 0 is given
    static constexpr std::size_t kNameLength = 23;

    // Records the settings (priority 0 means 101; the floating-point option is always added); does
    // not spawn. The body is not owned.
    OSTask(const char* name, u16 priority, u32 options, u32 stackSize, OSRunnableTask* body);
    // The same with the settings of the task table.
    OSTask(const TaskSpec& spec, OSRunnableTask* body)
        : OSTask(spec.name, static_cast<u16>(spec.priority), static_cast<u32>(spec.options),
                 static_cast<u32>(spec.stackSize), body) {}
    ~OSTask();

    OSTask(const OSTask&) = delete;
    OSTask& operator=(const OSTask&) = delete;

    // Spawns the kernel task. On failure prints why (by the kernel's error number) and leaves the
    // task id at -1; the body never runs. A second call does nothing.
    void start();

    // 1 once runTask has returned.
    u8 completed() const { return completed_.load(); }
    // 0 before start, then the kernel task's id, or -1 when spawning failed.
    TASK_ID get_taskid() const { return taskId_; }

    u32 priority() const { return priority_; }
    u32 options() const { return options_; }
    u32 stackSize() const { return stackSize_; }
    const char* name() const { return name_; }

    // Kernel entry: runs the body, marks it completed and then sleeps for ever, so the kernel task
    // never exits on its own.
    static void taskEntry(std::intptr_t self);

private:
    void waitUntilGone() const;

    std::atomic<u8> completed_{0};
    u32 options_;
    TASK_ID taskId_ = 0;
    u32 priority_;
    u32 stackSize_;
    char name_[kNameLength + 1];
    OSRunnableTask* runnable_;
};
