/*
 * Starts the manual clock before initialise_x rebuilds the table, and settles after each spawn, so
 * a test finds its task finished or blocked.
 */
#include "task_runner.h"

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "testsupport/kernel_task.h"

void ExchangeFixture::SetUp() {
    kernel::clockStart(kernel::ClockMode::Manual);
    initialise_x();
}

void ExchangeFixture::TearDown() { kernel::clockShutdown(); }

TASK_ID ExchangeFixture::runInTask(std::function<void()> fn) {
    const TASK_ID id = testsupport::spawnTask(std::move(fn), "tTest", 100, 4096);
    EXPECT_NE(id, ERROR);
    EXPECT_TRUE(kernel::clockSettle());
    return id;
}
