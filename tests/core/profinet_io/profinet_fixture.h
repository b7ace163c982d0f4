#pragma once
// The ProfinetIO block and its device task over the in-process stack, in manual time: the task
// "PDUA" runs one loop per system tick; cycle() runs the engine's device cycle and then one loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profinet/pnd_controller.h"
#include "profinet_io/profinet_io.h"

namespace pn_test {

struct Fake {
    u32 address = 0x0A000002;  // 10.0.0.2
    u32 mask = 0xFFFFFF00;
    u32 gateway = 0x0A000001;
    bool dhcp = false;
    u8 codes[16] = {};  // expected module code per I/O slot
    bool alarm[21][16][2] = {};
    std::vector<std::string> networkWrites;  // "ip mask gateway flag"
};
Fake& fake();

std::string narrow(const char16be* text);

class ProfinetTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The configuration cycle's set-up, then device cycles until the device runs.
    void startDevice();
    // One engine device cycle (under the database lock), then one loop of the device task.
    void cycle(int count = 1);
    // Loops of the device task alone.
    void taskLoops(int count);
    u32 openAr(const std::vector<pnd_ctrl::ExpectedModule>& expected = {});
    // Stores a channel's PV and Status as the I/O block leaves them.
    void setChannel(u16 slot, u16 channel, f32 value, u8 status);
    f32 outputChannel(u16 slot, u16 channel);
    u8 outputStatus(u16 slot, u16 channel);
    static ProfinetIO_ram_t* ram();
    static ProfinetIO_nv_t* nv();
};

}  // namespace pn_test
