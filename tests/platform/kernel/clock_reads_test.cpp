// The real clock's reads that take no lock (tickGet, sysClkRateGet, clockNowNs) against changes of
// the time base made meanwhile: a rate change keeps the tick count continuous, so no reader may
// ever see it step back (a half-old, half-new base would), and the rate read is always a rate
// that was set. The manual clock's reads follow its advances and its rate as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

TEST(KernelClockReads, NoReaderSeesTheRealClockStepBackAcrossRateChanges) {
    constexpr int kRates[] = {60, 1000, 100000, 7};
    kernel::clockStart(kernel::ClockMode::Real);
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::atomic<int> unknownRates{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            std::uint32_t lastTick = tickGet();
            std::uint64_t lastNs = kernel::clockNowNs();
            while (!stop.load()) {
                const std::uint32_t tick = tickGet();
                const std::uint64_t ns = kernel::clockNowNs();
                // Unsigned differences: a step back shows as a huge one.
                if (tick - lastTick > 0x7FFFFFFFU || ns < lastNs) ++backwards;
                const int rate = sysClkRateGet();
                if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates)) ++unknownRates;
                lastTick = tick;
                lastNs = ns;
            }
        });
    }
    for (int change = 0; change < 2000; ++change) {
        const int rate = kRates[change % std::size(kRates)];
        const std::uint32_t before = tickGet();
        ASSERT_EQ(OK, sysClkRateSet(rate));
        EXPECT_EQ(rate, sysClkRateGet());
        EXPECT_LE(tickGet() - before, 0x7FFFFFFFU);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, backwards.load());
    EXPECT_EQ(0, unknownRates.load());
    kernel::clockShutdown();
    EXPECT_EQ(60, sysClkRateGet());  // a shutdown sets the rate back
}

TEST(KernelClockReads, TheManualClocksReadsFollowItsAdvancesAndRate) {
    kernel::clockStart(kernel::ClockMode::Manual);
    const std::uint32_t first = tickGet();
    ASSERT_EQ(OK, sysClkRateSet(100));
    EXPECT_EQ(100, sysClkRateGet());
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(7));
    EXPECT_EQ(first + 7U, tickGet());
    EXPECT_EQ(70000000U, kernel::clockNowNs());
    kernel::clockShutdown();
}

}  // namespace
