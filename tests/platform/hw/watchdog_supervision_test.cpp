// The board's two hardware watchdogs as their supervisor sees them. The supervisor reads the time
// first and looks at the last service after; a task that serves the watchdog in between must not
// make the time since the service look huge (it wrapped, and the board restarted at once).
#include <gtest/gtest.h>

#include <string>

#include "fpga.h"
#include "hw/board_config.h"
#include "hw/regs/fpga.h"
#include "hw/regs/immr.h"
#include "hw/sim_board.h"
#include "immr.h"
#include "kernel/clock.h"

namespace {

namespace immr = hw::regs::immr;

class WatchdogSupervision : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override {
        hw::setConsoleSink(nullptr);
        kernel::clockShutdown();
    }
};

TEST_F(WatchdogSupervision, ProcessorWatchdogServedAfterTheSupervisorReadTheTime) {
    int expired = 0;
    hw::Immr chip(
        hw::BoardConfig{}, [] { return false; }, [&expired] { ++expired; });
    constexpr std::uint32_t kCount = 100;  // units of 65536 bus clocks
    chip.busWrite(immr::ImmrRegs::kSwcrr.offset(),
                  kCount << immr::kSwcrrCountShift | immr::kSwcrrEnable | immr::kSwcrrReset, 4);
    const std::uint64_t timeoutNs = kCount * 65536ull * 1000000000ull / chip.busHz();

    kernel::clockAdvance(timeoutNs / 2);
    const std::uint64_t readBeforeService = kernel::clockNowNs();
    kernel::clockAdvance(1000);
    chip.busWrite(immr::ImmrRegs::kSwsrr.offset(), immr::kSwsrrKey1, 2);
    chip.busWrite(immr::ImmrRegs::kSwsrr.offset(), immr::kSwsrrKey2, 2);
    chip.supervise(readBeforeService);
    EXPECT_EQ(expired, 0);

    // Control: unserved for longer than its period, it expires.
    chip.supervise(kernel::clockNowNs() + timeoutNs + 1);
    EXPECT_EQ(expired, 1);
}

TEST_F(WatchdogSupervision, FpgaWatchdogLineToggledAfterTheSupervisorReadTheTime) {
    std::string console;
    hw::setConsoleSink([&console](hw::ConsoleChannel, const std::string& text) { console += text; });
    hw::BoardConfig config;
    config.watchdogPolicy = hw::WatchdogPolicy::LogOnly;  // reports the expiry instead of interrupting
    hw::FpgaControl fpga(config);
    const std::uint64_t timeoutNs = std::uint64_t{config.fpgaWatchdogTimeoutMs} * 1000000u;

    fpga.busWrite(hw::regs::fpga::Control::kWatchdog.offset(), 1, 1);
    kernel::clockAdvance(timeoutNs / 2);
    const std::uint64_t readBeforeToggle = kernel::clockNowNs();
    kernel::clockAdvance(1000);
    fpga.busWrite(hw::regs::fpga::Control::kWatchdog.offset(), 0, 1);
    fpga.supervise(readBeforeToggle);
    EXPECT_EQ(console, "");

    fpga.supervise(kernel::clockNowNs() + timeoutNs + 1);
    EXPECT_NE(console.find("FPGA watchdog expired"), std::string::npos) << console;
}

}  // namespace
