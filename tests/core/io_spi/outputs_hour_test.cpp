// One simulated hour of the real drivers, scheduler and sender, all at once: a DO8 whose eight
// points time-proportion, an RLY8 with four valve pairs, an RLY4v2 with a valve pair at 62.5 ms
// ticks and an FI2 counting 1 kHz. What the modules did is checked on the simulated clock.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "io_spi/do_host_module.h"
#include "io_spi/fi2_module.h"
#include "slot_fixture.h"

namespace {

constexpr std::uint64_t kOutputsHourMs = 1000000;
constexpr double kTickMs = 15.625;
constexpr u8 kDo8 = 0, kRly8 = 1, kRly4 = 2, kFi2 = 3;

class OutputsHour : public iotest::IoSystemTest {
protected:
    void SetUp() override {
        startBoard(iotest::backplane(4) +
                       "[slot_0]\nident = 21\nversion = 200\n[slot_1]\nident = 34\nversion = 200\n"
                       "[slot_2]\nident = 32\nversion = 200\n[slot_3]\nident = 96\nversion = 200\n"
                       "point_0 = \"hz 1000\"\n",
                   true);
        ASSERT_TRUE(iotest::startIoTask());
        QioQ5100Module::setApplicationCycleCompleteCheckHookAdd(&Q5810IOSystem_16w, QIO_CYCLE_SLOW, nullptr);
        cycles(4);
        QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
        for (int i = 0; i < 20 && qioQ5100ModuleGetType(kSys, kFi2) == QIO_MODULE_NONE; ++i) cycles(1);
        const std::pair<u8, QioModuleType> slots[] = {
            {kDo8, QIO_MODULE_DO8}, {kRly8, QIO_MODULE_RLY8}, {kRly4, QIO_MODULE_RLY4V2}, {kFi2, QIO_MODULE_FI2}};
        for (const auto& [slot, type] : slots)
            ASSERT_EQ(QioQ5100Module::setExpectedModule(slot, type, QIO_CYCLE_SLOW), 1u);
        cycles(8);
    }
    static void cycles(int n) { ASSERT_TRUE(kernel::clockAdvanceTicks1024(128 * static_cast<std::uint64_t>(n))); }
    static hw::OutputTiming timing(int slot, int output) {
        return hw::boardBackplane().withModule(
            slot, [&](hw::SimModule* m) { return m != nullptr ? m->outputTiming(output) : hw::OutputTiming{}; });
    }
    static void clearTiming(int slot) {
        hw::boardBackplane().withModule(slot, [](hw::SimModule* m) {
            if (m != nullptr) m->clearOutputTiming();
            return 0;
        });
    }
    static double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }
};

TEST_F(OutputsHour, GeneratorsHoldTheirPromisesForAnHour) {
    // DO8: eight demands, each with one of three minimum on times.
    const float demands[8] = {1.0f, 15.0f, 30.0f, 50.0f, 70.0f, 85.0f, 99.0f, 42.0f};
    const u32 minima[3] = {15625, 200000, 1000000};
    for (u8 p = 0; p < 8; ++p) {
        qioQ5100DOTPOSetMinimumPulseTimeuS(kSys, kDo8, p, minima[p % 3]);
        qioQ5100DOTPOSetDemand(kSys, kDo8, p, demands[p]);
        qioQ5100DOSetMode(kSys, kDo8, p, QIO_DO_TPO);
    }
    // RLY8: four valve pairs, static time 250 ms (16 ticks), inertia 400 ms, backlash 500 ms on
    // pairs 0 and 1, none on 2 and 3.
    auto valve = [](u8 slot, u8 pair, u32 backlashUs) {
        const u8 p = static_cast<u8>(2 * pair);
        qioQ5100DOVPSetStaticTimeuS(kSys, slot, p, 250000);
        qioQ5100DOVPSetInertiauS(kSys, slot, p, 400000);
        qioQ5100DOVPSetBacklashuS(kSys, slot, p, backlashUs);
        qioQ5100DOSetMode(kSys, slot, p, QIO_DO_VP_RAISE);
        qioQ5100DOSetMode(kSys, slot, static_cast<u8>(p + 1), QIO_DO_VP_LOWER);
    };
    for (u8 pair = 0; pair < 4; ++pair) valve(kRly8, pair, pair < 2 ? 500000 : 0);
    valve(kRly4, 0, 500000);
    qioQ5100FISetConfiguration(kSys, kFi2, 0, 2, 0, 0, 0, 0, 10.0f, 24000.0f, 0.0f);
    cycles(16);
    for (const u8 slot : {kDo8, kRly8, kRly4}) clearTiming(slot);
    for (u8 p = 0; p < 8; ++p) ASSERT_EQ(qioQ5100DOGetStatus(kSys, kDo8, p), QIO_DO_GOOD) << int(p);

    QioFIData first;
    qioQ5100FIGetData(kSys, kFi2, 0, &first);
    ASSERT_EQ(first.status, QIO_FI_GOOD);

    // Four quarters of valve demand: +30, -30, 0, +100 % (so +900 s of full travel in all).
    const float steps[4] = {30.0f, -30.0f, 0.0f, 100.0f};
    const int quarter = 8 * 900;
    auto* rly8 = dynamic_cast<QioQ5100Do8Module*>(QioQ5100Module::getModule(kRly8));
    ASSERT_NE(rly8, nullptr);
    for (const float step : steps) {
        for (u8 pair = 0; pair < 4; ++pair) qioQ5100DOVPSetDemand(kSys, kRly8, static_cast<u8>(2 * pair), step);
        qioQ5100DOVPSetDemand(kSys, kRly4, 0, step);
        for (int c = 0; c < quarter; ++c) {
            cycles(1);
            // Every message the relay module is about to get: never raise and lower of one pair.
            for (int k = 0; k < 8; ++k) {
                const u8 bits = rly8->message(k).getTxPtr()[0];
                ASSERT_EQ(bits & (bits >> 1) & 0x55, 0) << "message " << k << " cycle " << c;
            }
        }
    }
    const double hour = 3600.0;

    for (u8 p = 0; p < 8; ++p) {
        const hw::OutputTiming t = timing(kDo8, p);
        EXPECT_NEAR(seconds(t.onNs) / hour, demands[p] / 100.0, 0.001) << "point " << int(p);
        const double minimumMs = std::ceil(minima[p % 3] / 1000.0 / kTickMs) * kTickMs;
        EXPECT_GE(t.shortestOnNs, static_cast<std::uint64_t>(minimumMs * kOutputsHourMs)) << "point " << int(p);
        EXPECT_GE(t.shortestOffNs, static_cast<std::uint64_t>(minimumMs * kOutputsHourMs)) << "point " << int(p);
    }

    // Travel: raise minus lower time is the integrated demand, within the on threshold (static
    // time and half the inertia) and the two cycles a new demand takes to reach the relays (the
    // exchange, then the messages of the next cycle). The two reversals drive their backlash once
    // each way, but the accumulator is held while they do, so the demand of those ticks is not
    // travelled: up to a backlash more.
    const double lag = 2 * 0.125;
    for (u8 pair = 0; pair < 4; ++pair) {
        const double tolerance = (16 + 12) * kTickMs / 1000.0 + lag + (pair < 2 ? 0.5 : 0.0);
        const hw::OutputTiming raise = timing(kRly8, 2 * pair), lower = timing(kRly8, 2 * pair + 1);
        EXPECT_NEAR(seconds(raise.onNs) - seconds(lower.onNs), 900.0, tolerance) << "pair " << int(pair);
        EXPECT_GE(raise.shortestOnNs, 250 * kOutputsHourMs) << "pair " << int(pair);
        EXPECT_GE(lower.shortestOnNs, 250 * kOutputsHourMs) << "pair " << int(pair);
    }
    const hw::OutputTiming raise4 = timing(kRly4, 0), lower4 = timing(kRly4, 1);
    // At 62.5 ms ticks the static time is 4 ticks and the inertia 3.
    EXPECT_NEAR(seconds(raise4.onNs) - seconds(lower4.onNs), 900.0, (4 + 3) * 0.0625 + lag + 0.5);
    EXPECT_GE(raise4.shortestOnNs, 250 * kOutputsHourMs);
    EXPECT_GE(lower4.shortestOnNs, 250 * kOutputsHourMs);

    // FI2: the published total grew by exactly the pulses its readings counted.
    QioFIData last;
    qioQ5100FIGetData(kSys, kFi2, 0, &last);
    EXPECT_EQ(last.status, QIO_FI_GOOD);
    EXPECT_NEAR(last.frequency, 1000.0f, 0.5f);
    EXPECT_EQ(last.pulseTotal - first.pulseTotal, ((last.pulseRecord - first.pulseRecord) & 0x3FFFFF));
    EXPECT_NEAR(last.pulseTotal - first.pulseTotal, 3600000.0, 200.0);
}

}  // namespace
