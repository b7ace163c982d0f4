#pragma once
// A simulated board for tests, in manual time.
//
//   testsupport::TempDir dir;
//   testboard::TestBoard board(dir.path());       // manual clock, board, /startup /system /usb0
//   std::tm t{};
//   board.runInTask([&] { rc = sysRtcGet(&t); });  // calls that wait on board timers run in a task
//
// The constructor starts the kernel clock in manual mode (unless told not to), creates the board
// on the state directory, resets every driver's state, mounts the I/O devices, arms the timer pool
// and the clock chip's bus, and captures the console, restarts and halts instead of ending the
// process. The destructor undoes it all (syncing the images).
#include <cstdint>
#include <functional>
#include <string>

#include "board_test_hooks/driver_reset.h"

namespace testboard {

struct Options {
    bool startClock = true;
    std::int64_t hostSeconds = 1704067200;  // 2024-01-01 00:00:00 UTC as the host's time
    std::string boardToml;                  // written as board.toml when not empty (a MAC address added)
};

class TestBoard {
public:
    explicit TestBoard(const std::string& stateDir, const Options& options = Options{});
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // Runs fn in a kernel task and advances manual time until it returns; false when it did not
    // return within maxTicks1024 board ticks.
    bool runInTask(const std::function<void()>& fn, std::uint64_t maxTicks1024 = 60 * 1024);
    // Console text so far (polled and buffered lines interleaved) and its reset.
    std::string console() const;
    void clearConsole();
    int resets() const;
    int halts() const;

private:
    bool ok_ = false;
    bool ownClock_ = false;
    std::string error_;
};

}  // namespace testboard
