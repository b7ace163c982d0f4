/*
 * Brings up a test board on the state directory, then in one board task starts the driver, creates
 * the drive, runs the callback and shuts the driver down.
 */
#include "history_drive.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "hffs/hffs_vx_driver.h"
#include "testsupport/test_board.h"

namespace apptest {

void onHistoryDrive(const std::filesystem::path& state, const std::function<void()>& body,
                    void (*log)(const char* text)) {
    testboard::TestBoard board(state.string());
    ASSERT_TRUE(board.ok()) << board.error();
    hffs::clearUnusable();
    std::array<u8, 500> nv{};
    std::atomic<u8> corrupt{0};
    ASSERT_TRUE(board.runInTask(
        [&] {
            hffsDrvInit(log, nullptr, nullptr, 0);
            // A failure here leaves only the lambda, skipping body and the shutdown.
            ASSERT_EQ(hffsDriveCreate(84, 4000, &corrupt, 2, nv.data(), 500, "/history", "/", "/system", false), 0);
            body();
            // Still reached after a failed ASSERT in body, which returns from body alone.
            hffs::shutdownDriver();
        },
        3600 * 1024));
}

}  // namespace apptest
