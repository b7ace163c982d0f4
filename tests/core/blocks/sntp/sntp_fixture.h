#pragma once
// SNTP tests on a simulated board in manual time: the system clock set through the RTC, the SNTP
// task created with hooks that record drift corrections, and a way to run one wake-up in a task of
// its own and wait for it (a query may wait on a real peer).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sntp/sntp_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace sntp_test {

struct Recorded {
    std::vector<i32> slips;
    u8 enabled = 1;
    u8 mac = 0;
    char16be server[32]{};
};
Recorded& recorded();

class SntpTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hooks recording into recorded(), querying with time_get, then a fresh task.
    void start_task(STATUS (*time_get)(const char*, int, SntpTime*));
    // Sets the system clock to the UTC seconds (loaded as at the next engine cycle).
    void set_clock(u32 seconds);
    // Runs sntp_wake_once in a task of its own; wait() blocks until it has returned.
    void wake_in_task();
    void wait();
    bool finished();

private:
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    SEM_ID done_ = nullptr;
};

}  // namespace sntp_test
