#pragma once
// A task body that blocks outside the kernel (in a socket call) may still be leaving that call
// when its OSTask is destroyed. Its owner waits for this signal, given when runTask is left by
// any path (return or unwind), before freeing the body.
#include "kernel/kernel.h"

class TaskEndSignal {
public:
    TaskEndSignal() : sem_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {}
    ~TaskEndSignal() {
        if (sem_ != nullptr) semDelete(sem_);
    }
    TaskEndSignal(const TaskEndSignal&) = delete;
    TaskEndSignal& operator=(const TaskEndSignal&) = delete;

    // Held by runTask for its whole life.
    class Guard {
    public:
        explicit Guard(TaskEndSignal& s) : s_(s) {}
        ~Guard() { semGive(s_.sem_); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        TaskEndSignal& s_;
    };

    // For a body whose task was started.
    void wait() { semTake(sem_, WAIT_FOREVER); }

private:
    SEM_ID sem_;
};
