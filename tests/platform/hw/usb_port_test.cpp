// The USB port's status register follows the stick's folder. The engine and the LED driver read it
// several times a cycle: the folder is looked at once per debounce interval, and a stick put in or
// taken out is reported within it.
#include <gtest/gtest.h>

#include "hw/board_config.h"
#include "hw/regs/immr.h"
#include "immr.h"
#include "kernel/clock.h"

namespace {

namespace immr = hw::regs::immr;

constexpr std::uint64_t kDebounceNs = 100000000;

class UsbPort : public ::testing::Test {
protected:
    void SetUp() override { kernel::clockStart(kernel::ClockMode::Manual); }
    void TearDown() override { kernel::clockShutdown(); }

    bool connected() {
        const std::uint32_t v = __builtin_bswap32(chip.busRead(immr::ImmrRegs::kPortsc.offset(), 4));
        return (v & (immr::kPortscConnected | immr::kPortscEnabled)) != 0;
    }

    bool stick = true;
    int looks = 0;
    hw::Immr chip{hw::BoardConfig{}, [this] { return ++looks, stick; }, [] {}};
};

TEST_F(UsbPort, TheFolderIsLookedAtOncePerDebounceInterval) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(connected());
    EXPECT_EQ(looks, 1);
    kernel::clockAdvance(kDebounceNs - 1);
    EXPECT_TRUE(connected());
    EXPECT_EQ(looks, 1);
    kernel::clockAdvance(1);
    EXPECT_TRUE(connected());
    EXPECT_EQ(looks, 2);
}

TEST_F(UsbPort, AStickTakenOutOrPutInIsReportedWithinTheInterval) {
    EXPECT_TRUE(connected());
    for (const bool in : {false, true, false}) {
        SCOPED_TRACE(in);
        stick = in;
        kernel::clockAdvance(kDebounceNs);
        EXPECT_EQ(connected(), in);
    }
}

}  // namespace
