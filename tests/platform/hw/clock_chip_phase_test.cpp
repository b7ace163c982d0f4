// The simulated clock chip counts whole seconds in phase with the host's clock: its seconds register
// turns over exactly when the host's time plus the chip's offset crosses a second.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "ds3231.h"
#include "hw/regs/ds3231.h"
#include "kernel/clock.h"
#include "testsupport/temp_dir.h"

namespace {

namespace chip_regs = hw::regs::ds3231;

// A multiple of 60, so a chip with no offset starts with its seconds register at 0.
constexpr std::int64_t kPhaseHost = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::uint64_t kMsInNs = 1000000;

// The manual clock moves only when a test advances it, which makes checks to the nanosecond
// repeatable. Chips are locals of the test bodies, so they live between the clock's start and its
// shutdown.
class ClockChipPhase : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }

    // Reads as an I2C master does: address the chip for writing, send the register number, then
    // address it again with bit 0 set for reading.
    static std::uint8_t reg(hw::Ds3231& chip, std::uint8_t r) {
        EXPECT_TRUE(chip.select(chip_regs::kAddress7 << 1));
        EXPECT_TRUE(chip.write(r));
        EXPECT_TRUE(chip.select(static_cast<std::uint8_t>(chip_regs::kAddress7 << 1 | 1)));
        return chip.read();
    }
    // The first byte after the address picks the register, the second is its new value.
    static void writeReg(hw::Ds3231& chip, std::uint8_t r, std::uint8_t value) {
        EXPECT_TRUE(chip.select(chip_regs::kAddress7 << 1));
        EXPECT_TRUE(chip.write(r));
        EXPECT_TRUE(chip.write(value));
    }

    testsupport::TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    std::string path_ = (dir_.path() / "rtc.toml").string();
};

TEST_F(ClockChipPhase, SecondsTurnOverWhenTheHostsDo) {
    struct Case {
        std::uint32_t hostIntoSecondMs;
        std::int64_t offsetSeconds;
    };
    for (const Case c : {Case{0, 0}, Case{700, 0}, Case{999, 5}, Case{300, -3600}}) {
        SCOPED_TRACE(testing::Message() << c.hostIntoSecondMs << " ms, offset " << c.offsetSeconds);
        std::ofstream(path_) << "offset_seconds = " << c.offsetSeconds << "\n";
        hw::Ds3231 chip(path_, kPhaseHost, false, c.hostIntoSecondMs * static_cast<std::uint32_t>(kMsInNs));
        // The remainder of a negative number is negative in C++, so 60 is added before the second
        // remainder. An offset of 5 gives 5, and -3600 gives 0.
        const int first = static_cast<int>(((kPhaseHost + c.offsetSeconds) % 60 + 60) % 60);
        const auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
        EXPECT_EQ(reg(chip, chip_regs::kSeconds), bcd(first));
        // 700 ms into the second leaves 300 ms; the register must hold until the last nanosecond
        // of that.
        const std::uint64_t toTurnOver = (1000 - c.hostIntoSecondMs) * kMsInNs;
        ASSERT_TRUE(kernel::clockAdvance(toTurnOver - 1));
        EXPECT_EQ(reg(chip, chip_regs::kSeconds), bcd(first));
        ASSERT_TRUE(kernel::clockAdvance(1));
        EXPECT_EQ(reg(chip, chip_regs::kSeconds), bcd((first + 1) % 60));
        // The offset it keeps is whole seconds: the next chip built from it keeps the same phase.
        chip.save();
        const std::optional<hw::SavedClock> saved = hw::loadSavedClock(path_, kPhaseHost);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->offsetSeconds, c.offsetSeconds);
    }
}

// Writing the seconds restarts the chip's second; writing another field leaves its phase alone.
TEST_F(ClockChipPhase, OnlyASecondsWriteRestartsTheSecond) {
    hw::Ds3231 chip(path_, kPhaseHost, false, 400 * kMsInNs);
    ASSERT_TRUE(kernel::clockAdvance(100 * kMsInNs));
    writeReg(chip, chip_regs::kMinutes, 0x30);
    // The chip began 400 ms into its second and 100 ms have passed, so 500 ms remain if the
    // minutes write left the phase alone.
    ASSERT_TRUE(kernel::clockAdvance(500 * kMsInNs - 1));
    EXPECT_EQ(reg(chip, chip_regs::kSeconds), 0x00);
    ASSERT_TRUE(kernel::clockAdvance(1));
    EXPECT_EQ(reg(chip, chip_regs::kSeconds), 0x01);
    EXPECT_EQ(reg(chip, chip_regs::kMinutes), 0x30);

    ASSERT_TRUE(kernel::clockAdvance(300 * kMsInNs));
    writeReg(chip, chip_regs::kSeconds, 0x10);
    // The write came 300 ms into a second. Without a restart the register would turn over after
    // 700 ms, not a full 1000.
    ASSERT_TRUE(kernel::clockAdvance(1000 * kMsInNs - 1));
    EXPECT_EQ(reg(chip, chip_regs::kSeconds), 0x10);
    ASSERT_TRUE(kernel::clockAdvance(1));
    EXPECT_EQ(reg(chip, chip_regs::kSeconds), 0x11);
}

}  // namespace
