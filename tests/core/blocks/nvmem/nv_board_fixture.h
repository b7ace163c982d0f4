#pragma once
// Runs a test on a fresh simulated board (manual clock, state directory of its own); restart()
// starts a new board on the same state directory, as a power cycle would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "board/memory_map.h"
#include "nvmem/fram.h"
#include "nvmem/nv_window_faults.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

class NvBoardTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override {
        nv_window_set_write_filter(nullptr);
        board_.reset();
    }
    void restart() {
        board_.reset();
        start();
    }
    // A power cycle with something done to the state directory while the board is off.
    void restartAfter(const std::function<void(const std::string& stateDir)>& whileOff) {
        board_.reset();
        whileOff(dir_.str());
        start();
    }
    testboard::TestBoard& board() { return *board_; }
    u8* window() const { return nvRamGetStartAddress(); }
    std::string systemFile(const char* name) const { return (dir_.path() / "system" / name).string(); }

    // Board options for the next start.
    testboard::Options options_;

private:
    void start() {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str(), options_);
        ASSERT_TRUE(board_->ok()) << board_->error();
        fram_initialise();
    }
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};
