#pragma once
// Holds a task outside the kernel (inside a BlockingRegion) until the test opens it: a task busy
// with work of its own, which a manual-clock settle does not wait for. open() returns once the task
// has left the region, so it is counted runnable again before the test settles.
#include <future>

#include "kernel/clock.h"

namespace testsupport {

class OutsideGate {
public:
    void waitInside() {
        {
            kernel::BlockingRegion outside;
            opened_.get_future().wait();
        }
        passed_.set_value();
    }
    void open() {
        auto passed = passed_.get_future();
        opened_.set_value();
        passed.wait();
    }

private:
    std::promise<void> opened_;
    std::promise<void> passed_;
};

}  // namespace testsupport
