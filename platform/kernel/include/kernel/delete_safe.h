#pragma once
// Protects the calling task from deletion for a scope (taskSafe/taskUnsafe). A destructor that may
// wait in the kernel holds one: a task deleted meanwhile finishes the destructor and ends at its
// next blocking call, where it can unwind.
#include "kernel/kernel.h"

class DeleteSafeSection {
public:
    DeleteSafeSection() { taskSafe(); }
    ~DeleteSafeSection() { taskUnsafe(); }
    DeleteSafeSection(const DeleteSafeSection&) = delete;
    DeleteSafeSection& operator=(const DeleteSafeSection&) = delete;
};
