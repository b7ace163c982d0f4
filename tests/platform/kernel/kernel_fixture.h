#pragma once
// A manual clock per test, and tasks whose body is a lambda.
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"
#include "testsupport/outside_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace kerneltest {

inline TASK_ID spawn(const std::string& name, std::function<void()> body, int priority = 100) {
    return testsupport::spawnTask(std::move(body), name.c_str(), priority, 4096);
}

using Gate = testsupport::OutsideGate;

// How a call that may wait should end: its time-out, the tick at which the test relieves it (0:
// never), its result, its errno when it fails, and the tick it returns at.
struct WaitCase {
    int timeout;
    int relieveAtTick;
    int expected;
    int expectedErrno;
    std::uint32_t returnTick;
};

class ManualClock : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }

    static void settle() { ASSERT_TRUE(kernel::clockSettle()); }
    static void advanceTicks(std::uint64_t n) { ASSERT_TRUE(kernel::clockAdvanceSysTicks(n)); }
    // The count may start anywhere (just before the wrap in the wrap runs): tests read elapsed ticks.
    static std::uint32_t ticksSinceStart() { return tickGet() - kernel::clockFirstTick(); }

    // Runs call in a task of its own; relieves it at its tick (else a time-out must expire exactly
    // then) and checks how it ended. *task (when given) names the task.
    static void expectWaitEnds(const WaitCase& c, const std::function<int()>& call,
                               const std::function<void()>& relieve, TASK_ID* task = nullptr) {
        const std::uint32_t start = tickGet();
        std::atomic<bool> done{false};
        std::atomic<int> result{99}, error{0};
        std::atomic<std::uint32_t> when{0};
        const TASK_ID waiter = spawn("waiter", [&] {
            const int r = call();
            error = errnoGet();
            when = tickGet() - start;
            result = r;
            done = true;
        });
        if (task != nullptr) *task = waiter;
        settle();
        if (c.relieveAtTick != 0) {
            advanceTicks(static_cast<std::uint64_t>(c.relieveAtTick));
            EXPECT_FALSE(done);
            relieve();
            settle();
        } else if (c.timeout > 0) {
            advanceTicks(static_cast<std::uint64_t>(c.timeout) - 1);
            EXPECT_FALSE(done);
            advanceTicks(1);
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(c.expected, result.load());
        if (c.expected == ERROR) {
            EXPECT_EQ(c.expectedErrno, error.load());
        }
        EXPECT_EQ(c.returnTick, when.load());
    }
};

}  // namespace kerneltest
