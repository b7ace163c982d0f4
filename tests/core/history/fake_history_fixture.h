#pragma once
// The ground of the recording and reader tests: manual time, the exchanges, and a fake volume
// mounted as /history. A fixture that adds to SetUp calls this one's first (under
// ASSERT_NO_FATAL_FAILURE) and TearDown last.
#include <gtest/gtest.h>

#include <memory>

#include "exchange/exchange.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "testsupport/fake_volume.h"

namespace historytest {

class FakeHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        initialise_x();
        ios::iosReset();
        volume = std::make_shared<FakeVolume>();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
    }
    void TearDown() override {
        ios::iosReset();
        kernel::clockShutdown();
    }

    std::shared_ptr<FakeVolume> volume;
};

}  // namespace historytest
