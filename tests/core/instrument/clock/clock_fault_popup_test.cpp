// The front panel's clock-failure message follows the system time's fault flag and file.
#include "clock/clock_fault_popup.h"

#include <gtest/gtest.h>

#include "../../../core/blocks/nvmem/nv_board_fixture.h"
#include "systime/system_ticks.h"
#include "testsupport/text16.h"

namespace {

constexpr u32 k2024 = 1704067200;        // 2024-01-01 00:00:00 UTC, the test board's start time
constexpr u32 kMarch2100 = 4107542400u;  // beyond the clock chip's years: it refuses

class ClockFaultPopupTest : public NvBoardTest {
protected:
    void inTask(const std::function<void()>& fn) { ASSERT_TRUE(board().runInTask(fn)); }
};

TEST_F(ClockFaultPopupTest, ShownWhileTheFlagOrTheFileSaysSo) {
    inTask([] { initialise_system_ticks(); });
    EXPECT_EQ(system_ticks_is_clock_fault_popup_required(), nullptr);
    inTask([] { system_ticks_create_clock_failure_file(); });
    const char16be* text = system_ticks_is_clock_fault_popup_required();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(testsupport::narrow(text), "Clock failure. Instrument has defaulted the date and time.");

    int rc = 0;
    inTask([&] { rc = set_system_time(k2024); });  // a good set removes the file
    EXPECT_EQ(system_ticks_is_clock_fault_popup_required(), nullptr);
    inTask([&] { rc = set_system_time(kMarch2100); });  // the chip refuses: the flag alone
    EXPECT_EQ(rc, 1);
    EXPECT_NE(system_ticks_is_clock_fault_popup_required(), nullptr);
}

}  // namespace
