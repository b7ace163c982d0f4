// Operating modes: requests, their completion and how they are reported, the failure report per
// mode, and the redundant secondary following a simulated partner's bus releases.
#include <gtest/gtest.h>

#include <string>

#include "board/redundancy.h"
#include "hw/sim_board.h"
#include "io_spi/qio_module.h"
#include "io_system_fixture.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

using iotest::cycle;
using iotest::IoSystemTest;

TEST_F(IoSystemTest, NoModulesReachModeOneAtTheNextCycleWithSendingStillOff) {
    startIoSystem(0);
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_IDLE);
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_CHANGING_TO_PRIMARY);
    cycle();
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_PRIMARY);
    EXPECT_FALSE(sysQuillmereSpiMessageScheduler->sendingEnabled());
    EXPECT_EQ(QioQ5100Module::controlsIOBus(), 1);
}

TEST_F(IoSystemTest, ModeChangesCompleteOnceEveryDriverIsReady) {
    startIoSystem(4);
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    QioQ5100Module::callback62_5mS();
    EXPECT_TRUE(sysQuillmereSpiMessageScheduler->sendingEnabled());
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_CHANGING_TO_PRIMARY) << "completes in the 125 ms half";
    QioQ5100Module::callback125mS();
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_PRIMARY);
    EXPECT_EQ(QioQ5100Module::getModule(3)->getModuleState(), QIO_STATE_ACTIVE);

    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);  // the current mode: nothing happens
    QioQ5100Module::setOperatingMode(QIO_MODE_SECONDARY);
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_SECONDARY) << "a change to secondary reports 3";
    EXPECT_FALSE(sysQuillmereSpiMessageScheduler->sendingEnabled()) << "sending stops at the request";
    EXPECT_EQ(QioQ5100Module::controlsIOBus(), 0);
    cycle();
    EXPECT_EQ(QioQ5100Module::getModule(0)->getModuleState(), QIO_STATE_STANDBY);
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_SECONDARY);

    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY_TAKEOVER);
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);  // replaces the pending change
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_CHANGING_TO_PRIMARY);
    cycle();
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_PRIMARY);
}

TEST_F(IoSystemTest, TakeoverPrimaryAlternatesIdentPollsWithBusReleases) {
    startIoSystem(4);
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY_TAKEOVER);
    std::string actions;
    for (int k = 0; k < 4; ++k) {
        cycle();
        for (u8 m = 0; m < 4; ++m) actions += std::to_string(QioQ5100Module::getIdentMessage(m)->getDeselectAction());
        actions += ' ';
    }
    EXPECT_EQ(actions, "0000 4444 0000 4444 ");
    EXPECT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_PRIMARY_TAKEOVER);
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY);
    cycle();
    EXPECT_EQ(QioQ5100Module::getIdentMessage(1)->getDeselectAction(), SPI_DESELECT_NORMAL);
}

TEST_F(IoSystemTest, FailureFlagsCountByMode) {
    startIoSystem(0);
    struct Case {
        QioOperatingMode mode;
        void (*raise)();
        u8 failed;
        u16 cause;
    };
    const Case cases[] = {
        {QIO_MODE_PRIMARY, QioQ5100Module::setSlowOverrun, 0, 0},
        {QIO_MODE_PRIMARY, QioQ5100Module::setTickCountProblem, 0, 0},
        {QIO_MODE_PRIMARY, QioQ5100Module::secondaryLostBackplane, 0, 0},
        {QIO_MODE_PRIMARY_TAKEOVER, QioQ5100Module::setSlowOverrun, 1, 2},
        {QIO_MODE_PRIMARY_TAKEOVER, QioQ5100Module::setFastOverrun, 1, 1},
        {QIO_MODE_PRIMARY_TAKEOVER, QioQ5100Module::setTickCountProblem, 1, 4},
        {QIO_MODE_SECONDARY, QioQ5100Module::setSlowOverrun, 0, 0},
        {QIO_MODE_SECONDARY, QioQ5100Module::secondaryLostBackplane, 1, 8},
        {QIO_MODE_PRIMARY, QioQ5100Module::setSystemFailed, 1, 0},
    };
    for (const Case& c : cases) {
        QioQ5100Module::resetForTest();
        QioQ5100Module::initialise();
        QioQ5100Module::setOperatingMode(c.mode);
        cycle();
        ASSERT_EQ(QioQ5100Module::getOperatingMode(), c.mode);
        c.raise();
        EXPECT_EQ(QioQ5100Module::getSystemFailed(), c.failed) << "mode " << c.mode;
        EXPECT_EQ(QioQ5100Module::getSystemFailedCauses(), c.cause) << "mode " << c.mode;
    }
    // A bus-test failure counts in every mode and records every flag set, whatever the mode.
    QioQ5100Module::setSlowOverrun();
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 1);
    EXPECT_EQ(QioQ5100Module::getSystemFailedCauses(), 2);
    // a new request clears the overruns but not the recorded causes
    QioQ5100Module::setOperatingMode(QIO_MODE_PRIMARY_TAKEOVER);
    EXPECT_EQ(QioQ5100Module::getSystemFailedCauses(), 2);
}

// A redundant secondary beside a simulated partner that releases the bus once per module, 4 ms
// apart, in bursts 200 ms apart: the gap after a burst passes the 8-tick resync timer (133 ms) and
// stays inside the 15-tick time-out (233 to 250 ms, as timers end on tick boundaries).
class Secondary : public IoSystemTest {
protected:
    static constexpr int kModules = 4;
    static constexpr std::uint64_t kBurstPeriod = 205;  // 1024 Hz ticks

    void SetUp() override {
        startBoard(iotest::backplane(kModules), true);
        QioQ5100Module::initialise();
        QioQ5100Module::setOperatingMode(QIO_MODE_SECONDARY);
        cycle();
        ASSERT_EQ(QioQ5100Module::getOperatingMode(), QIO_MODE_SECONDARY);
    }

    // One burst of releases, then the gap.
    static void burst(int releases) {
        for (int r = 0; r < releases; ++r) {
            hw::partnerReleasesIo();
            ASSERT_TRUE(kernel::clockAdvanceTicks1024(4));
        }
        ASSERT_TRUE(kernel::clockAdvanceTicks1024(kBurstPeriod - 4 * static_cast<std::uint64_t>(releases)));
    }
};

TEST_F(Secondary, InSyncAfterTheFourthGapLostOnAMissingReleaseAndBackplaneLostASecondLater) {
    for (int gap = 1; gap <= 3; ++gap) {
        burst(kModules);
        EXPECT_EQ(QioQ5100Module::secondaryInSync(), 0) << "gap " << gap;
    }
    burst(kModules);
    EXPECT_EQ(QioQ5100Module::secondaryInSync(), 1);
    for (int k = 0; k < 4; ++k) burst(kModules);
    EXPECT_EQ(QioQ5100Module::secondaryInSync(), 1) << "complete bursts keep it in sync";
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 0);

    burst(kModules - 1);
    EXPECT_EQ(QioQ5100Module::secondaryInSync(), 0) << "one release missing";
    // no releases any more: a second after the time-out the backplane counts as lost
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(40));
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 0);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(40));
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 1);
    EXPECT_EQ(QioQ5100Module::getSystemFailedCauses(), 8);
}

TEST_F(Secondary, ReleasesThatStopLoseTheBackplane) {
    for (int k = 0; k < 5; ++k) burst(kModules);
    ASSERT_EQ(QioQ5100Module::secondaryInSync(), 1);
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(15 + 30));
    EXPECT_EQ(QioQ5100Module::secondaryInSync(), 0);
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 0) << "not yet a second";
    ASSERT_TRUE(kernel::clockAdvanceSysTicks(31));
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 1);
    // sync regained clears the lost backplane
    for (int k = 0; k < 5; ++k) burst(kModules);
    EXPECT_EQ(QioQ5100Module::secondaryInSync(), 1);
    EXPECT_EQ(QioQ5100Module::getSystemFailed(), 0);
}

}  // namespace
