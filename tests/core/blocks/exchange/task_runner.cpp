#include "task_runner.h"

#include "exchange/exchange.h"
#include "kernel/clock.h"

void ExchangeFixture::SetUp() {
    kernel::clockStart(kernel::ClockMode::Manual);
    initialise_x();
}

void ExchangeFixture::TearDown() { kernel::clockShutdown(); }

TASK_ID ExchangeFixture::runInTask(std::function<void()> fn) {
    bodies_.push_back(std::make_unique<std::function<void()>>(std::move(fn)));
    TASK_ID id = taskSpawn(
        "tTest", 100, 0, 4096, [](std::intptr_t arg) { (*reinterpret_cast<std::function<void()>*>(arg))(); },
        reinterpret_cast<std::intptr_t>(bodies_.back().get()));
    EXPECT_NE(id, ERROR);
    EXPECT_TRUE(kernel::clockSettle());
    return id;
}
