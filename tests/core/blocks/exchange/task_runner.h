#pragma once
// Test fixture on the manual kernel clock with a fresh exchange table, and a way to run a piece of
// test code as a kernel task.
#include <gtest/gtest.h>

#include <functional>

#include "kernel/kernel.h"

class ExchangeFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Spawns a kernel task running fn and settles, so it has finished or blocks when this returns.
    TASK_ID runInTask(std::function<void()> fn);
};
