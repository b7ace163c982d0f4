// Real mode moves the clock over short waits for one-shot events instead of sleeping through them,
// within a bounded allowance. The policy is checked alone; the real clock only for what it
// guarantees whatever the host's speed: no wait ends early in kernel time, and the clock never
// runs further ahead of the host's than the allowance.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "clock_skip.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

using kernel::detail::SkipAllowance;

constexpr std::uint64_t kMs = 1000000;

TEST(KernelClockSkip, AllowanceCoversShortWaitsUpToItsTotal) {
    struct Case {
        std::uint64_t skipped;
        std::uint64_t gap;
        bool allowed;
    };
    const Case cases[] = {
        {0, 60000, true},                                 // an I2C register delay
        {0, 2 * kMs, true},                               // the longest wait skipped
        {0, 2 * kMs + 1, false},                          // longer waits are slept
        {SkipAllowance::kTotalNs - kMs, kMs, true},       // the last of the allowance
        {SkipAllowance::kTotalNs - kMs, kMs + 1, false},  // beyond it
        {SkipAllowance::kTotalNs, 1, false},              // spent
    };
    for (const Case& c : cases) {
        SkipAllowance a;
        a.skippedNs = c.skipped;
        EXPECT_EQ(c.allowed, a.allows(c.gap)) << c.skipped << " + " << c.gap;
    }
}

std::uint64_t hostNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// More one-shot waits than the allowance covers: each still lasts its span of kernel time, and the
// clock ends at most the allowance ahead of the host's.
TEST(KernelClockSkip, ShortTimerWaitsNeverEndEarlyAndTheLeadIsBounded) {
    kernel::clockStart(kernel::ClockMode::Real);
    SEM_ID done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    const std::uint64_t hostBefore = hostNs();
    const std::uint64_t kernelBefore = kernel::clockNowNs();
    constexpr int kWaits = 300;
    constexpr std::uint64_t kDelay = kMs;
    for (int i = 0; i < kWaits; ++i) {
        const std::uint64_t start = kernel::clockNowNs();
        kernel::sourceAddOneShot(
            "delay", kDelay, [](void* arg) { semGive(static_cast<SEM_ID>(arg)); }, done);
        ASSERT_EQ(OK, semTake(done, 60 * 30));
        ASSERT_GE(kernel::clockNowNs() - start, kDelay) << "wait " << i;
    }
    const std::uint64_t kernelElapsed = kernel::clockNowNs() - kernelBefore;
    const std::uint64_t hostElapsed = hostNs() - hostBefore;
    EXPECT_GE(kernelElapsed, kWaits * kDelay);
    EXPECT_LE(kernelElapsed, hostElapsed + SkipAllowance::kTotalNs);
    semDelete(done);
    kernel::clockShutdown();
}

}  // namespace
