#pragma once
// The held network stack's state is shared by the engine, the console and the DHCP client task:
// taskLock keeps them apart, held only for copies in and out, never around a callback or a wait.
#include "kernel/kernel.h"

namespace ipnet_detail {

class TaskLocked {
public:
    TaskLocked() { taskLock(); }
    ~TaskLocked() { taskUnlock(); }
    TaskLocked(const TaskLocked&) = delete;
    TaskLocked& operator=(const TaskLocked&) = delete;
};

}  // namespace ipnet_detail
