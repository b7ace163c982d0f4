// Failed logins slowed per peer address: the waits, their doubling and reset, other peers, turns
// of attempts under way together, the audit record once per burst, all across the tick wrap.
#include "access/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "access/security_services.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

std::vector<std::string> g_slowed;

class LoginThrottle : public ::testing::TestWithParam<u32> {
protected:
    void SetUp() override {
        kernel::clockSetFirstTick(GetParam());
        kernel::clockStart(kernel::ClockMode::Manual);
        login_throttle::reset();
        g_slowed.clear();
        security_ports::set_audit_trail(&kAudit);
    }
    void TearDown() override {
        security_ports::set_audit_trail(nullptr);
        login_throttle::reset();
        kernel::clockShutdown();
        kernel::clockSetFirstTick(0);
    }
    static u32 rate() { return static_cast<u32>(sysClkRateGet()); }
    static void advance(u32 ticks) { ASSERT_TRUE(kernel::clockAdvanceSysTicks(ticks)); }
    // One attempt that waits its turn and then has the outcome.
    static u32 attempt(const char* peer, bool ok) {
        const login_throttle::Turn turn = login_throttle::admit(peer);
        EXPECT_TRUE(turn.admitted);
        advance(turn.wait_ticks);
        login_throttle::finish(peer, ok);
        return turn.wait_ticks;
    }
    static constexpr AuditTrailHooks kAudit{
        .record_logins_slowed = [](void*, const char* peer) { g_slowed.emplace_back(peer); },
    };
};

TEST_P(LoginThrottle, EachFailureDoublesTheNextWaitUpToAMinuteAndASuccessEndsIt) {
    const char* guesser = "192.0.2.7";
    // Seconds the attempt after each failure in a row waits.
    const u32 waits[] = {0, 1, 2, 4, 8, 16, 32, 60, 60, 60};
    for (u32 seconds : waits) {
        EXPECT_EQ(attempt(guesser, false), seconds * rate());
        // Another peer is never held by the guesser's failures.
        EXPECT_EQ(login_throttle::pending_wait("192.0.2.8"), 0u);
    }
    // Time spent elsewhere counts: half the minute gone, half is left.
    advance(30 * rate());
    EXPECT_EQ(login_throttle::pending_wait(guesser), 30 * rate());
    EXPECT_EQ(attempt(guesser, true), 30 * rate());
    // After the success the peer starts afresh.
    EXPECT_EQ(attempt(guesser, false), 0u);
    EXPECT_EQ(attempt(guesser, true), rate());
    EXPECT_EQ(attempt(guesser, true), 0u);
}

TEST_P(LoginThrottle, AttemptsUnderWayTogetherTakeTurnsAsIfEachEarlierOneFailed) {
    const char* peer = "192.0.2.9";
    std::vector<u32> waits;
    for (u32 i = 0; i < login_throttle::kMaxUnderWay; ++i) {
        const login_throttle::Turn turn = login_throttle::admit(peer);
        ASSERT_TRUE(turn.admitted);
        waits.push_back(turn.wait_ticks);
    }
    EXPECT_EQ(waits, (std::vector<u32>{0, rate(), 3 * rate(), 7 * rate()}));
    // One more at once is refused unchecked; the others are not affected.
    EXPECT_FALSE(login_throttle::admit(peer).admitted);
    EXPECT_TRUE(login_throttle::admit("192.0.2.10").admitted);
    login_throttle::finish("192.0.2.10", true);
    // The first fails: room again, behind the turns already given.
    login_throttle::finish(peer, false);
    const login_throttle::Turn next = login_throttle::admit(peer);
    ASSERT_TRUE(next.admitted);
    EXPECT_EQ(next.wait_ticks, 15 * rate());
}

TEST_P(LoginThrottle, TheAuditTrailHearsOfTheSlowingOncePerBurst) {
    const char* peer = "198.51.100.4";
    attempt(peer, false);  // a single slip waits for nothing and is not recorded
    EXPECT_TRUE(g_slowed.empty());
    for (int i = 0; i < 4; ++i) attempt(peer, false);
    EXPECT_EQ(g_slowed, std::vector<std::string>{peer});
    attempt(peer, true);
    attempt(peer, false);
    EXPECT_GT(login_throttle::pending_wait(peer), 0u);  // a waiting web login counts too
    attempt(peer, false);
    EXPECT_EQ(g_slowed, (std::vector<std::string>{peer, peer}));
}

TEST_P(LoginThrottle, AFullTableRefusesOnlyWhileEveryPeerHasAttemptsUnderWay) {
    std::vector<std::string> peers;
    for (int i = 0; i < 32; ++i) peers.push_back("10.0.0." + std::to_string(i));
    for (const std::string& p : peers) {
        for (u32 i = 0; i < login_throttle::kMaxUnderWay; ++i) ASSERT_TRUE(login_throttle::admit(p.c_str()).admitted);
    }
    EXPECT_FALSE(login_throttle::admit("10.0.1.1").admitted);
    for (u32 i = 0; i < login_throttle::kMaxUnderWay; ++i) login_throttle::finish(peers[5].c_str(), true);
    EXPECT_TRUE(login_throttle::admit("10.0.1.1").admitted);
}

// Logins of one peer checked by several tasks at once (Modbus, FTP, web and telnet each have their
// own) take their turns one at a time: no more than the bound are admitted and none is lost from the
// count. The fixture restarts the kernel for every test, as the instrument's table outlives it.
TEST_P(LoginThrottle, AttemptsFromManyTasksAtOnceAreAdmittedOneByOne) {
    constexpr int kTasks = 8;
    const char* peer = "203.0.113.5";
    for (int round = 0; round < 50; ++round) {
        std::latch go(kTasks);
        std::atomic<u32> admitted{0};
        std::vector<std::thread> tasks;
        for (int t = 0; t < kTasks; ++t) {
            tasks.emplace_back([&] {
                go.arrive_and_wait();
                if (login_throttle::admit(peer).admitted) admitted.fetch_add(1);
            });
        }
        for (std::thread& t : tasks) t.join();
        ASSERT_EQ(admitted.load(), login_throttle::kMaxUnderWay) << "round " << round;
        ASSERT_EQ(login_throttle::under_way(peer), login_throttle::kMaxUnderWay) << "round " << round;
        for (u32 i = 0; i < login_throttle::kMaxUnderWay; ++i) login_throttle::finish(peer, true);
        ASSERT_EQ(login_throttle::under_way(peer), 0u);
    }
}

// Counts from 0 and from just before the 32-bit wrap of the tick count.
INSTANTIATE_TEST_SUITE_P(Ticks, LoginThrottle, ::testing::Values(0u, 0xFFFFFFFFu - 200u));

}  // namespace
