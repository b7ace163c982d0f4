// The application's flash drive names and numbers, and the forwards to the board's drives.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "flashvol/flash_vol.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

namespace fs = std::filesystem;

struct PathCase {
    const char* path;
    int drive;
};

// The match is a case-sensitive prefix, not a whole path component: "/startupX/a" still gives
// drive 0, while "/Startup/a" and the shorter "/sys" give -1. A path without its leading '/' names
// no drive either.
TEST(FlashVol, PathsNameTheirDriveAndOtherPathsNone) {
    const PathCase cases[] = {
        {"/startup", 0},    {"/startup/certs/server.pem", 0},
        {"/startupX/a", 0}, {"/system/errorlog.txt", 1},
        {"/system", 1},     {"/history/group01", 2},
        {"/history", 2},    {"/usb0/mode.txt", -1},
        {"/usb0", -1},      {"startup/a", -1},
        {"/", -1},          {"", -1},
        {"/Startup/a", -1}, {"/sys", -1},
    };
    for (const PathCase& c : cases) EXPECT_EQ(getFlashDriveNumFromPath(c.path), c.drive) << c.path;
    EXPECT_EQ(getFlashDriveNumFromPath(nullptr), -1);
}

TEST(FlashVol, DriveTableRowsAndTheHistorySize) {
    EXPECT_STREQ(getFlashVolName(0), "/startup");
    EXPECT_STREQ(getFlashVolName(1), "/system");
    EXPECT_STREQ(getFlashVolName(2), "/history");
    // Numbers outside 0 to 2 give an empty name rather than a null pointer, and -1 from
    // getFlashVolNum.
    EXPECT_STREQ(getFlashVolName(3), "");
    EXPECT_STREQ(getFlashVolName(-1), "");
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(getFlashVolNum(n), n);
        EXPECT_STREQ(getFlashVolRootDir(n), "/");
    }
    EXPECT_EQ(getFlashVolNum(3), -1);
    EXPECT_EQ(sizeofHistoryDrive(), 0x06100000u);
    // Starts at 1 so that the reset to 0 shows.
    std::uint8_t flag = 1;
    resettHistoryCleanFlag(&flag);
    EXPECT_EQ(flag, 0);
}

TEST(FlashVol, FormatEmptiesOnlyTheDriveAsked) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.str());
    ASSERT_TRUE(board.ok()) << board.error();
    std::ofstream(dir.path() / "system" / "a.txt") << "a";
    std::ofstream(dir.path() / "startup" / "b.txt") << "b";
    // A value the check below cannot accept, so a format that never reported a result fails the
    // test.
    int rc = -2;
    // Drive 1 is /system in the table above; the file on drive 0, /startup, has to survive.
    ASSERT_TRUE(testsupport::runInTask([&] { rc = formatFlashDrive(1); }));
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "system" / "a.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "startup" / "b.txt"));
}

}  // namespace
