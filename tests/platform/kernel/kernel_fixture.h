#pragma once
// A manual clock per test, and tasks whose body is a lambda.
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

namespace kerneltest {

inline TASK_ID spawn(const std::string& name, std::function<void()> body, int priority = 100) {
    return testsupport::spawnTask(std::move(body), name.c_str(), priority, 4096);
}

// Holds a task outside the kernel (inside a BlockingRegion) until the test opens it. open() returns
// once the task has left the region, so it is counted runnable again before the test settles.
class Gate {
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

class ManualClock : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }

    static void settle() { ASSERT_TRUE(kernel::clockSettle()); }
    static void advanceTicks(std::uint64_t n) { ASSERT_TRUE(kernel::clockAdvanceSysTicks(n)); }
    // The count may start anywhere (just before the wrap in the wrap runs): tests read elapsed ticks.
    static std::uint32_t ticksSinceStart() { return tickGet() - kernel::clockFirstTick(); }
};

}  // namespace kerneltest
