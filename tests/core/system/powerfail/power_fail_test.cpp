// The power-fail task on the simulated board in manual time: it waits for the FRAM access in
// progress, lets none start after it, halts once however many events arrive, and the next start
// finds every value written before the failure.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "kernel/clock.h"
#include "nvmem/fram.h"
#include "powerfail/power_fail.h"
#include "tasks/os_task.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

constexpr u32 kOffset = 2000;

class PowerFail : public ::testing::Test {
protected:
    void SetUp() override { powerOn(); }
    void TearDown() override {
        task_.reset();
        board_.reset();
    }

    void powerOn() {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        fram_initialise();
    }
    void powerCycle() {
        task_.reset();
        board_.reset();
        powerOn();
    }

    // The task as the start-up creates it, with its own OSTask so each test ends it.
    void startTask() {
        body_ = std::make_unique<power_fail_task>();
        task_ = std::make_unique<OSTask>("power_fail", 1, 0, 5000, body_.get());
        task_->start();
        ASSERT_TRUE(kernel::clockSettle());
    }

    void fail() {
        power_fail_isr();
        ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    }

    std::array<u8, 4> framBytes() {
        std::array<u8, 4> out{};
        EXPECT_TRUE(testsupport::runInTask([&] {
            const u8* b = fram_n_byte_read(FRAM_PRIMARY, kOffset, 4);
            if (b != nullptr) std::copy(b, b + 4, out.begin());
        }));
        return out;
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    std::unique_ptr<power_fail_task> body_;
    std::unique_ptr<OSTask> task_;
};

TEST_F(PowerFail, WithoutNvolItPrintsTheMarkAndHaltsAtOnce) {
    startTask();
    testing::internal::CaptureStdout();
    fail();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#");
    EXPECT_EQ(board_->halts(), 1);
}

TEST_F(PowerFail, ALaterEventChangesNothing) {
    startTask();
    testing::internal::CaptureStdout();
    fail();
    fail();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#");
    EXPECT_EQ(board_->halts(), 1);
}

TEST_F(PowerFail, WaitsForTheAccessInProgressRaisesNvolAndLetsNoLaterAccessStart) {
    startTask();
    // "nvol" in the middle of an access: it holds the semaphore until told to finish.
    SEM_ID finish = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const TASK_ID nvol = testsupport::spawnTask(
        [finish] {
            semTake(fram_power_fail_sem, WAIT_FOREVER);
            semTake(finish, WAIT_FOREVER);
            semGive(fram_power_fail_sem);
        },
        "nvol", 105);
    ASSERT_TRUE(kernel::clockSettle());
    fail();
    EXPECT_EQ(board_->halts(), 0);
    int priority = 0;
    ASSERT_EQ(taskPriorityGet(nvol, &priority), OK);
    EXPECT_EQ(priority, 2);

    semGive(finish);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(board_->halts(), 1);

    // An access that starts now never reaches FRAM.
    std::atomic<bool> written{false};
    testsupport::spawnTask([&written] {
        const u8 bytes[4] = {9, 9, 9, 9};
        fram_n_byte_write(kOffset, bytes, 4);
        written.store(true);
    });
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(60));
    EXPECT_FALSE(written.load());
}

TEST_F(PowerFail, TheNextStartFindsWhatWasWrittenBeforeTheFailureAndNothingAfter) {
    const std::array<u8, 4> before = {1, 2, 3, 4};
    ASSERT_TRUE(testsupport::runInTask([&] { ASSERT_EQ(fram_n_byte_write(kOffset, before.data(), 4), 0); }));
    startTask();
    const TASK_ID nvol =
        testsupport::spawnTask([] { semTake(semBCreate(SEM_Q_FIFO, SEM_EMPTY), WAIT_FOREVER); }, "nvol", 105);
    ASSERT_NE(nvol, ERROR);
    ASSERT_TRUE(kernel::clockSettle());
    fail();
    ASSERT_EQ(board_->halts(), 1);
    testsupport::spawnTask([] {
        const u8 after[4] = {5, 6, 7, 8};
        fram_n_byte_write(kOffset, after, 4);
    });
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(10));

    powerCycle();
    EXPECT_EQ(framBytes(), before);
}

}  // namespace
