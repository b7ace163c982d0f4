#pragma once
// The ProfinetIO block and its device task over the in-process stack (the test kit's), with the
// channels of the I/O blocks that the device reads and writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/profinet_kit.h"

namespace pn_test {

using pn_kit::Fake;
using pn_kit::fake;

std::string narrow(const char16be* text);

class ProfinetTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pn_kit::install()); }
    void TearDown() override { pn_kit::uninstall(); }

    static void startDevice() { ASSERT_TRUE(pn_kit::startDevice()); }
    static void cycle(int count = 1) { ASSERT_TRUE(pn_kit::cycle(count)); }
    static void taskLoops(int count) { ASSERT_TRUE(pn_kit::taskLoops(count)); }
    static u32 openAr(const std::vector<pnd_ctrl::ExpectedModule>& expected = {}) { return pn_kit::openAr(expected); }
    // Stores a channel's PV and Status as the I/O block leaves them.
    void setChannel(u16 slot, u16 channel, f32 value, u8 status);
    f32 outputChannel(u16 slot, u16 channel);
    u8 outputStatus(u16 slot, u16 channel);
    static ProfinetIO_ram_t* ram() { return pn_kit::ram(); }
    static ProfinetIO_nv_t* nv() { return pn_kit::nv(); }
};

}  // namespace pn_test
