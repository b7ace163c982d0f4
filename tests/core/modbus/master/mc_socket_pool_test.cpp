// The connection pool: which requests share a connection, and what pruning closes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "kernel/clock.h"
#include "master/mc_socket_pool.h"
#include "systime/system_ticks.h"
#include "testsupport/kernel_task.h"

namespace {

TEST(McSocketPool, MatchingRule) {
    kernel::clockStart(kernel::ClockMode::Manual);
    {
        // The first three fields describe the existing connection, the next three the request, and
        // the last one says whether the request may use that connection.
        const struct {
            const char* host;
            u8 unit;
            bool share;
            const char* request;
            u8 requestUnit;
            bool requestShare;
            bool match;
        } cases[] = {
            {"10.1.1.5", 1, true, "10.1.1.5", 7, true, true},     // shared: any unit
            {"10.1.1.5", 1, false, "10.1.1.5", 1, false, true},   // own unit
            {"10.1.1.5", 1, false, "10.1.1.5", 2, false, false},  // not shared, other unit
            {"10.1.1.5", 1, true, "10.1.1.5", 1, false, false},   // share flags differ
            {"10.1.1.5", 1, true, "10.1.1.05", 1, true, false},   // another text is another host
            {"127.0.0.1", 1, false, "127.0.0.1", 9, true, true},  // a local host by text alone
            {"127.0.0.2", 1, true, "127.0.0.1", 1, true, false},
        };
        for (const auto& c : cases) {
            mc_lockableSocket s(c.host, c.unit, c.share);
            EXPECT_EQ(s.match(c.request, c.requestUnit, c.requestShare), c.match) << c.host << " / " << c.request;
        }
    }
    kernel::clockShutdown();
}

TEST(McSocketPool, SharesPerHostAndPrunesIdleConnectionsButNotOneInUse) {
    kernel::clockStart(kernel::ClockMode::Manual);
    {
        mc_socketPool pool;
        // Another task holds one connection, as a device task does during an exchange.
        SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        // Written by the spawned task and read here only after clockSettle, when that task has
        // reached semTake. It stays there with the connection locked until release is given.
        mc_lockableSocket* held = nullptr;
        testsupport::spawnTask([&] {
            held = pool.getSocket("127.0.0.4", 1, true);
            *held->getFdPtr() = socket(AF_INET, SOCK_STREAM, 0);
            semTake(release, WAIT_FOREVER);
            held->unlock();
        });
        ASSERT_TRUE(kernel::clockSettle());
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(testsupport::runInTask([&] {
            // getSocket hands the connection over locked, so every call in this test is paired
            // with an unlock.
            mc_lockableSocket* a = pool.getSocket("127.0.0.3", 1, true);
            *a->getFdPtr() = socket(AF_INET, SOCK_STREAM, 0);
            a->unlock();
            EXPECT_EQ(pool.getSocket("127.0.0.3", 2, true), a) << "shared by every unit";
            a->unlock();
            // Never given a descriptor, so this is the unconnected entry that pruning removes.
            // With it the pool holds three: the one in use, the shared one and this one.
            mc_lockableSocket* own = pool.getSocket("127.0.0.3", 2, false);
            EXPECT_NE(own, a) << "not shared: a connection of its own";
            own->unlock();
            EXPECT_EQ(pool.size(), 3u);
            // These ticks are eighths of a second: 48 / 8 = 6 s, past the 5 s idle limit.
            maintain_system_ticks(48);  // 6 s
            pool.prune();
            EXPECT_EQ(pool.size(), 1u) << "the idle and the unconnected ones go, the one in use stays";
        }));
        semGive(release);
        // Lets the holder run its unlock before the connection is asked for again; the holder also
        // refers to locals of this block, so it must be finished before the block ends.
        ASSERT_TRUE(kernel::clockSettle());
        ASSERT_TRUE(testsupport::runInTask([&] {
            // Getting the same object back shows that pruning left it in the pool. Taking and
            // unlocking it also renews its last use, so the 40 ticks below count from here: 40 / 8
            // = 5 s, exactly the limit, which is not yet idle.
            EXPECT_EQ(pool.getSocket("127.0.0.4", 1, true), held);
            held->unlock();
            maintain_system_ticks(40);  // 5 s since its last use: not idle yet
            pool.prune();
            EXPECT_EQ(pool.size(), 1u);
        }));
    }
    kernel::clockShutdown();
}

}  // namespace
