// The recursive interface lock: nesting per owning task, waiting of other tasks, and refusal of a
// release by a task that does not hold it.
#include <gtest/gtest.h>

#include <atomic>

#include "exchange/exchange.h"
#include "kernel/clock.h"
#include "task_runner.h"

namespace {

constexpr int kInterfaceLockPending = -1;

class InterfaceLockTest : public ExchangeFixture {
protected:
    // A task that takes the lock as `id` `depth` times, then waits to be told to release it.
    void ownerTask(u32 id, int depth) {
        runInTask([this, id, depth] {
            for (int i = 0; i < depth; ++i) lock_interface(id);
            held = depth;
            for (int i = 0; i < depth; ++i) {
                while (releases.load() <= i) taskDelay(1);
                released[i] = unlock_interface();
            }
        });
    }
    std::atomic<int> held{0};
    std::atomic<int> releases{0};
    std::atomic<int> released[4] = {kInterfaceLockPending, kInterfaceLockPending, kInterfaceLockPending,
                                    kInterfaceLockPending};
};

TEST_F(InterfaceLockTest, NestsForOneOwnerWhileAnotherWaits) {
    ownerTask(7, 2);
    ASSERT_EQ(held.load(), 2);
    std::atomic<int> other{kInterfaceLockPending};
    runInTask([&] {
        other = lock_interface(8);
        unlock_interface();
    });
    EXPECT_EQ(other.load(), kInterfaceLockPending);

    releases = 1;
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(released[0].load(), EXCH_OK);
    EXPECT_EQ(other.load(), kInterfaceLockPending) << "still held once";

    releases = 2;
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(released[1].load(), EXCH_OK);
    EXPECT_EQ(other.load(), EXCH_OK);
    EXPECT_EQ(lock_if_free(g_interface_lock), 1) << "free again after the other owner";
    unlock(g_interface_lock);
}

TEST_F(InterfaceLockTest, ReleaseByANonOwnerIsRefused) {
    EXPECT_EQ(unlock_interface(), EXCH_ERROR) << "nobody holds it";
    ownerTask(7, 1);
    EXPECT_EQ(unlock_interface(), EXCH_ERROR) << "this thread does not hold it";
    std::atomic<int> fromOtherTask{kInterfaceLockPending};
    runInTask([&] { fromOtherTask = unlock_interface(); });
    EXPECT_EQ(fromOtherTask.load(), EXCH_ERROR);
    EXPECT_EQ(lock_if_free(g_interface_lock), 0) << "still held by its owner";

    releases = 1;
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
    EXPECT_EQ(released[0].load(), EXCH_OK);
    EXPECT_EQ(lock_if_free(g_interface_lock), 1);
    unlock(g_interface_lock);
}

TEST_F(InterfaceLockTest, OwnershipFollowsTheTaskNotTheNamedId) {
    runInTask([&] {
        lock_interface(7);
        lock_interface(9);  // same task, another name: nests instead of waiting on itself
        held = 2;
        released[0] = unlock_interface();
        released[1] = unlock_interface();
    });
    EXPECT_EQ(held.load(), 2);
    EXPECT_EQ(released[0].load(), EXCH_OK);
    EXPECT_EQ(released[1].load(), EXCH_OK);
    EXPECT_EQ(lock_if_free(g_interface_lock), 1);
    unlock(g_interface_lock);
}

}  // namespace
