// The flash drives: table and layout, mounting with check and repair, formatting, listings.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "board/flash_drives.h"
#include "board/nor_flash.h"
#include "hw/sim_board.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

// Mounts, checks, formats and lists the simulated board's flash drives and compares the outcome
// with return codes, console text and files on the host. Each test owns a temporary folder and a
// board built on it, so a drive's content can be planted or inspected directly under state(). A
// restart is imitated by resetting the drive state and mounting again while the folder stays as it
// was. The later tests replace the /history device with in-memory drivers, so that its figures and
// recordings come from the test itself.
void flashDrivesResetForTest();
// Installs a routine that gives the drive's size and may report a move through its pointer. The
// setting is not part of the fixture's objects, so tests that install one pass nullptr afterwards
// to take it out.
void flashLayoutSetSizeRoutineForTest(int drive, std::uint32_t (*routine)(int* moved));

namespace {

namespace fs = std::filesystem;

class FlashDrivesTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a board that did not start.
    void SetUp() override { ASSERT_TRUE(board.ok()) << board.error(); }
    fs::path state() const { return dir.path(); }
    // The assertion returns from this helper only: if the task does not run, the test is marked
    // failed but its body goes on.
    void mountAll() {
        ASSERT_TRUE(board.runInTask([] { bspVelkMountTffsDrives(); }));
    }
    // Writes straight to the host folder without going through the drive code, so it also works
    // before the drive is mounted. Missing parent folders are made first.
    static void touch(const fs::path& p, std::size_t size) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    }
    // Runs a listing into a memory stream and returns what it printed.
    std::string capture(const std::function<void(std::FILE*)>& fn) {
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* f = open_memstream(&text, &size);
        // A function that returns a value cannot use the ASSERT forms, so a failed run is recorded
        // and whatever was printed is still returned.
        EXPECT_TRUE(board.runInTask([&] { fn(f); }));
        // The stream must be closed before the text is read: open_memstream only settles the
        // buffer and its size on a flush or close. The buffer then belongs to the caller, hence
        // the free below.
        std::fclose(f);
        std::string out(text, size);
        std::free(text);
        return out;
    }

    // Must stay declared before the board: members are built in this order, the board takes its
    // path from here, and the folder has to outlive the board.
    testsupport::TempDir dir;
    testboard::TestBoard board{dir.path()};
};

TEST_F(FlashDrivesTest, TableAndLayout) {
    EXPECT_EQ(getFlashVol(-1), nullptr);
    EXPECT_EQ(getFlashVol(3), nullptr);
    EXPECT_EQ(bspGetFlashLayout(3), nullptr);
    struct Row {
        int drive;
        const char* name;
        std::uint32_t start;
        std::uint32_t size;
    };
    // The drives lie end to end: 0xF8280000 plus 16 MiB is 0xF9280000, plus 6 MiB is 0xF9880000,
    // and 0x6100000 more ends just after 0xFF97FFFF.
    const Row rows[] = {{0, "/startup", 0xF8280000u, 16u << 20},
                        {1, "/system", 0xF9280000u, 6u << 20},
                        {2, "/history", 0xF9880000u, 0x6100000u}};
    for (const Row& r : rows) {
        EXPECT_STREQ(getFlashVol(r.drive)->mountName, r.name);
        EXPECT_EQ(bspGetFlashLayout(r.drive)->start, r.start);
        EXPECT_EQ(bspGetFlashLayout(r.drive)->size, r.size);
    }
    EXPECT_EQ(bspGetFlashLayout(2)->start + bspGetFlashLayout(2)->size - 1, 0xFF97FFFFu);
    EXPECT_EQ(getFlashVol(1)->corruptFlag, &g_systemPartitionCorrupt);
    // The history drive is in the table but is not among those mounted at start-up, so later tests
    // expect it to be absent after mountAll().
    EXPECT_EQ(getFlashVol(2)->mountedAtStartup, 0u);
}

// Drive numbers run from 0 to 2. The configuring, mounting and formatting calls answer -1 outside
// that range, while the report answers 0 free bytes.
TEST_F(FlashDrivesTest, ADriveOutOfRangeIsRefused) {
    EXPECT_EQ(usrTffsConfig(3, 0, "/x"), -1);
    EXPECT_EQ(usrTffsConfig(-1, 0, "/x"), -1);
    EXPECT_NE(board.console().find("drive is out of range (0-2).\n"), std::string::npos);
    EXPECT_EQ(bspVelkMountTffsPartition(3), -1);
    EXPECT_EQ(bspVelkFormatTffs(3), -1);
    EXPECT_EQ(listFFSProperties(5, nullptr), 0u);
}

TEST_F(FlashDrivesTest, ABlankSystemDriveIsFormattedThenChecked) {
    mountAll();
    EXPECT_TRUE(fs::exists(state() / "system.volume"));
    EXPECT_TRUE(fs::exists(state() / "startup.volume"));
    EXPECT_EQ(bspFlashDriveExists(0), 1);
    EXPECT_EQ(bspFlashDriveExists(1), 1);
    EXPECT_EQ(bspFlashDriveExists(2), 0);  // the history file system installs it later
    EXPECT_EQ(g_systemPartitionCorrupt.load(), 0);
    EXPECT_EQ(board.console().find("errors found"), std::string::npos) << board.console();
    // A second start finds the volume and keeps its files.
    touch(state() / "system" / "security.uhs.zip", 10);
    // The folder and its volume marker stay on the host, so the second mount has to recognise the
    // existing volume instead of formatting it.
    flashDrivesResetForTest();
    mountAll();
    EXPECT_TRUE(fs::exists(state() / "system" / "security.uhs.zip"));
}

// The folder holds a file but no system.volume. Mounting has to write the marker without treating
// the drive as blank.
TEST_F(FlashDrivesTest, FilesWithoutAMarkerAreKept) {
    touch(state() / "system" / "eeprom.bin.zip", 100);
    mountAll();
    EXPECT_TRUE(fs::exists(state() / "system" / "eeprom.bin.zip"));
    EXPECT_TRUE(fs::exists(state() / "system.volume"));
    EXPECT_EQ(g_systemPartitionCorrupt.load(), 0);
}

TEST_F(FlashDrivesTest, ADamagedVolumeIsRepairedWithoutLosingFiles) {
    touch(state() / "system" / "keep.txt", 3);
    // Spoils only the marker file; the drive's folder and keep.txt are intact, so a repair has no
    // reason to lose anything.
    std::ofstream(state() / "system.volume") << "garbage";
    mountAll();
    EXPECT_NE(board.console().find("Power Up check disk.\n/system/ - errors found, repairing."), std::string::npos)
        << board.console();
    EXPECT_TRUE(fs::exists(state() / "system" / "keep.txt"));
    EXPECT_EQ(g_systemPartitionCorrupt.load(), 0);
    board.clearConsole();
    // A second check that succeeds and prints nothing shows that the repair was written to the
    // volume and not just reported.
    EXPECT_EQ(bspVelkCheckTffs(1, "again"), 0);
    EXPECT_EQ(board.console(), "");
}

TEST_F(FlashDrivesTest, AnUnreadableVolumeIsReportedNotWiped) {
    fs::remove_all(state() / "system");
    // A plain file where the drive's folder should be can be neither listed nor repaired, which
    // forces the failure path.
    std::ofstream(state() / "system") << "not a folder";
    mountAll();
    const std::string console = board.console();
    std::size_t count = 0;
    // Searching again from one past the last hit counts each occurrence of the message.
    for (std::size_t at = console.find("/system/ cannot be checked and repaired."); at != std::string::npos;
         at = console.find("/system/ cannot be checked and repaired.", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << console;  // bounded passes, then the flag
    EXPECT_EQ(g_systemPartitionCorrupt.load(), 1);
    // The obstructing file must still hold its text: a drive that cannot be checked is flagged as
    // corrupt, not formatted.
    std::ifstream in(state() / "system");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not a folder");
    EXPECT_EQ(bspVelkCheckTffs(1, "again"), -1);
}

TEST_F(FlashDrivesTest, FormatEmptiesTheDriveAndUnmountsIt) {
    mountAll();
    touch(state() / "startup" / "certs" / "server.pem", 10);
    board.clearConsole();
    // Starts at a value that is neither success nor -1, so the result checked below must have come
    // from the format call.
    int rc = 99;
    ASSERT_TRUE(board.runInTask([&] { rc = bspVelkFormatTffs(0); }));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::is_empty(state() / "startup"));
    EXPECT_EQ(bspFlashDriveExists(0), 0);
    EXPECT_NE(board.console().find("Formatting /startup drive... THIS MUST BE ALLOWED TO COMPLETE (DO NOT REMOVE "
                                   "POWER)\n\nFirstVMAddress being set = 00000000h\n"),
              std::string::npos)
        << board.console();
    // Formatting leaves the drive unmounted, so it is mounted again before folders are made on it.
    EXPECT_EQ(bspVelkMountTffsPartition(0), 0);
    EXPECT_EQ(bspVelkFormatTffs(2), -1);  // the history region is not a FAT drive here
    // The list of folder names ends with a null pointer. A null list, tried first, makes no
    // folders.
    const char* const dirs[] = {"certs", "web", nullptr};
    mkFlashDirs(0, nullptr);
    EXPECT_TRUE(fs::is_empty(state() / "startup"));
    mkFlashDirs(0, dirs);
    EXPECT_TRUE(fs::is_directory(state() / "startup" / "web"));
    // A folder that already exists counts as success (1); a path on an unknown device gives 0.
    EXPECT_EQ(bspMkdir("/startup/web"), 1);
    EXPECT_EQ(bspMkdir("/nodevice/x"), 0);
}

TEST_F(FlashDrivesTest, ListingsCountEveryLevelAndPauseEvery25Entries) {
    mountAll();
    // The name is appended (GCC 12 warns, -Wrestrict, about "f" + std::to_string(i) in Release).
    for (int i = 0; i < 30; ++i) touch(state() / "system" / "logs" / std::string("f").append(std::to_string(i)), 10);
    touch(state() / "system" / "a.txt", 100);
    fs::create_directories(state() / "system" / "empty");
    // The link is counted as a file of 5 bytes, the length of its target's name "a.txt", not the
    // 100 bytes of the file it points to.
    fs::create_symlink("a.txt", state() / "system" / "link");
    std::uint64_t bytes = 0;
    unsigned long files = 0, dirs = 0;
    int rc = 0;
    std::uint64_t ticks = 0;
    const std::string out = capture([&](std::FILE* f) {
        // Ticks are read inside the task, right around the listing, so the cost of starting the
        // task is left out.
        const unsigned long before = tickGet();
        rc = listDir("/system", f, &bytes, &files, &dirs, 1);
        ticks = tickGet() - before;
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(bytes, 100u + 30u * 10u + 5u);  // the link counts its own size
    // Thirty files in logs/, a.txt and the link make 32; the two folders are logs and empty.
    EXPECT_EQ(files, 32u);
    EXPECT_EQ(dirs, 2u);
    // The top level has only four entries, too few for a pause of its own.
    EXPECT_EQ(ticks, 1u);  // one pause for the 30 entries of logs/
    EXPECT_NE(out.find("\n/system:\n========\n"), std::string::npos) << out;
    EXPECT_NE(out.find("link                                    <SPECIAL> "), std::string::npos) << out;
    EXPECT_NE(out.find("a.txt                                   100       "), std::string::npos) << out;
    // A folder's summary line covers its own entries only: 100 + 5 bytes in a.txt and the link.
    // The totals returned to the caller cover the whole tree.
    EXPECT_NE(out.find("\n105 bytes in 2 files and 2 dirs\n"), std::string::npos) << out;
    // The same counts without a stream.
    std::uint64_t b2 = 0;
    unsigned long f2 = 0, d2 = 0;
    ASSERT_TRUE(board.runInTask([&] { rc = listDir("/system", nullptr, &b2, &f2, &d2, 1); }));
    EXPECT_EQ(std::make_tuple(b2, f2, d2), std::make_tuple(bytes, files, dirs));
    // A folder that does not exist makes the listing return 0.
    ASSERT_TRUE(board.runInTask([&] { rc = listDir("/system/none", nullptr, &b2, &f2, &d2, 0); }));
    EXPECT_EQ(rc, 0);
}

TEST_F(FlashDrivesTest, DeepTreesAreListedWithinBoundedPaths) {
    mountAll();
    fs::path deep = state() / "system";
    // Each name is 26 or 27 characters long, so forty levels make a path of over 1,100 characters.
    for (int i = 0; i < 40; ++i) deep /= "level" + std::to_string(i) + std::string(20, 'd');
    fs::create_directories(deep);
    std::uint64_t bytes = 0;
    unsigned long files = 0, dirs = 0;
    int rc = 1;
    ASSERT_TRUE(board.runInTask([&] { rc = listDir("/system", nullptr, &bytes, &files, &dirs, 1); }));
    // The listing gives up with 0 once the path is too long, and the folders counted up to that
    // point stay in the totals: more than 5, fewer than 40.
    EXPECT_EQ(rc, 0);
    EXPECT_GT(dirs, 5u);
    EXPECT_LT(dirs, 40u);
}

TEST_F(FlashDrivesTest, DriveReportGivesUsageAndCapacity) {
    mountAll();
    for (const char* d : {"a", "b", "c"}) fs::create_directories(state() / "startup" / d);
    touch(state() / "startup" / "a" / "x.bin", 1000);
    std::uint64_t freeBytes = 0;
    const std::string out = capture([&](std::FILE* f) { freeBytes = listFFSProperties(0, f); });
    // The usable room is the 16 MiB region less 0x280000 bytes: 16777216 - 2621440 = 14155776, the
    // capacity printed below.
    const std::uint64_t capacity = (16u << 20) - 0x280000u;
    // Free space goes by 512-byte blocks, one for each folder and two for the 1000 bytes of x.bin:
    // 5 * 512 = 2560. The used figure in the report is the plain sum of file sizes, 1000.
    EXPECT_EQ(freeBytes, capacity - 5 * 512);  // three folders and the two blocks of x.bin
    EXPECT_NE(out.find("Used space :     1000 bytes,  0.00MB  in 1 files and 3 dirs\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Capacity   : 14155776 bytes, 13.50MB\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n/startup:\n" + std::string(74, '=') + "\n"), std::string::npos) << out;
    EXPECT_EQ(listFFSProperties(2, nullptr), 0u);
    EXPECT_NE(board.console().find("\nERROR /history drive not installed\n"), std::string::npos);
}

// Until the block runtime loads the clock chip's time, the calendar reads 2 April 2004 12:34:56.
TEST_F(FlashDrivesTest, MountingSetsTheProvisionalClock) {
    constexpr std::uint32_t kProvisional = 1080909296;
    // Clears the clock first, so a time left from before cannot make the test pass.
    kernel::realtimeSet(0);
    const std::uint32_t before = tickGet();
    mountAll();
    // The clock may run on while the drives mount, so the upper limit allows for the whole seconds
    // of ticks that went by.
    const std::uint32_t seconds = (tickGet() - before) / static_cast<std::uint32_t>(sysClkRateGet());
    EXPECT_GE(kernel::realtimeGet(), kProvisional);
    EXPECT_LE(kernel::realtimeGet(), kProvisional + seconds);
}

// Reports a move but keeps the usual 6 MiB, so the drive behind it stays at its normal address.
std::uint32_t systemMoved(int* moved) {
    *moved = 1;
    return 6u << 20;
}

// One case of the moved-drive test. The bad sector decides whether the erase succeeds, and
// flagAfter is the moved flag expected then: 2 after a full erase, 1 after a failed one.
struct MovedCase {
    const char* name;
    bool badSector;
    int flagAfter;
};

class MovedDrive : public FlashDrivesTest, public ::testing::WithParamInterface<MovedCase> {
protected:
    // Runs even when an assertion ends the test early, so the size routine cannot leak into the
    // next test.
    void TearDown() override { flashLayoutSetSizeRoutineForTest(1, nullptr); }
};

// A drive whose size routine says it moved is erased before its volume is made; a drive that cannot
// be erased is said so, and the volume is made (and kept) as it is.
TEST_P(MovedDrive, IsErasedBeforeItsVolumeIsMade) {
    const MovedCase& c = GetParam();
    // This first mount makes an ordinary volume with a file on it, before the size routine is
    // installed, so there is something for the erase to remove.
    mountAll();
    touch(state() / "system" / "old.txt", 10);
    const std::uint32_t region = bspGetFlashLayout(1)->start;
    // The bad sector lies 0x20000 past the start of the region, so the erase gets through the
    // first sector before it fails. That is why the erase count at the region's start is 1 in both
    // cases.
    hw::boardNor().setBadSector(region + 0x20000, c.badSector);
    flashDrivesResetForTest();
    flashLayoutSetSizeRoutineForTest(1, systemMoved);
    board.clearConsole();
    int rc = -1;
    ASSERT_TRUE(board.runInTask([&] { rc = bspVelkMountTffsPartition(1); }, 1024u * 600));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(board::flashDriveMoved.load(), c.flagAfter);
    // Both sides are booleans: the warning must appear when the sector is bad and must be missing
    // when it is not.
    EXPECT_EQ(board.console().find("\nFailed to wipe clean /system, format may fail !!!\n") != std::string::npos,
              c.badSector)
        << board.console();
    // The old file outlives the mount only when the erase failed, since the volume is then kept as
    // it is.
    EXPECT_EQ(fs::exists(state() / "system" / "old.txt"), c.badSector);
    EXPECT_TRUE(fs::exists(state() / "system.volume"));
    EXPECT_EQ(bspFlashDriveExists(1), 1);
    EXPECT_EQ(hw::boardNor().eraseCount(region), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MovedDrive,
                         ::testing::Values(MovedCase{"Erased", false, 2}, MovedCase{"EraseFails", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The flag is cleared before each drive that mounts at start-up: only a move reported while that
// drive mounts erases it.
TEST_F(FlashDrivesTest, StartUpClearsTheMovedFlagBeforeEachDrive) {
    mountAll();
    touch(state() / "startup" / "keep.txt", 10);
    flashDrivesResetForTest();
    // A stale flag with no size routine behind it. If start-up did not clear it, the drive would
    // be erased and keep.txt lost.
    board::flashDriveMoved.store(1);
    mountAll();
    EXPECT_TRUE(fs::exists(state() / "startup" / "keep.txt"));
    EXPECT_EQ(hw::boardNor().eraseCount(bspGetFlashLayout(0)->start), 0u);
    EXPECT_EQ(board.console().find("Failed to wipe clean"), std::string::npos);
}

// A size routine's size places the drives after it.
TEST_F(FlashDrivesTest, ASizeRoutinesSizeMovesTheDrivesAfterIt) {
    // With 4 MiB in place of 6, the history drive starts at 0xF9680000 instead of 0xF9880000. The
    // routine leaves its pointer alone, so the moved flag stays 0.
    flashLayoutSetSizeRoutineForTest(1, [](int*) -> std::uint32_t { return 4u << 20; });
    EXPECT_EQ(bspGetFlashLayout(1)->size, 4u << 20);
    EXPECT_EQ(bspGetFlashLayout(2)->start, 0xF9280000u + (4u << 20));
    EXPECT_EQ(board::flashDriveMoved.load(), 0);
    // This fixture's teardown does not remove the routine, so the test does it here.
    flashLayoutSetSizeRoutineForTest(1, nullptr);
}

// The history file system stands in with its own volume figures.
class HistoryFigures : public ios::Driver {
public:
    explicit HistoryFigures(ios::FsStat figures) : figures_(figures) {}
    // Paths arrive without the device name, so the empty path is the drive's root. The comma
    // expression sets errno and then yields -1, as in the other refusals here.
    int open(const std::string& path, int, int) override { return path.empty() ? 1 : (errno = ENOENT, -1); }
    long read(int, char*, std::size_t) override { return 0; }
    long write(int, const char*, std::size_t) override { return (errno = EROFS, -1); }
    int close(int) override { return 0; }
    long lseek(int, long, int) override { return 0; }
    // Answers only the volume-figures request, where the argument carries the address of the
    // structure to fill; other functions fail with ENOTSUP.
    int ioctl(int, int function, std::intptr_t arg) override {
        if (function != ios::kFioStatfsGet) return (errno = ENOTSUP, -1);
        *reinterpret_cast<ios::FsStat*>(arg) = figures_;
        return 0;
    }
    int openDir(const std::string& path) override { return path.empty() ? 1 : -1; }
    // Reports the end of the folder at once, so the drive looks empty and only the volume figures
    // shape the report.
    int readDir(int, std::string*) override { return 0; }
    int closeDir(int) override { return 0; }
    int unlink(const std::string&) override { return -1; }
    int rename(const std::string&, const std::string&) override { return -1; }
    int mkdir(const std::string&) override { return -1; }
    int rmdir(const std::string&) override { return -1; }
    // Calls every path a folder and leaves the other fields as the caller had them.
    int stat(const std::string&, ios::FileStat* out) override { return out->isDirectory = true, 0; }

private:
    ios::FsStat figures_;
};

TEST_F(FlashDrivesTest, EachVolumeReportsItsOwnSizeAndFreeSpace) {
    mountAll();
    touch(state() / "system" / "keep.txt", 100);
    struct Volume {
        const char* name;
        std::uint32_t blocks;
        std::uint32_t used;
    };
    // 27648 blocks of 512 bytes are the 14155776 usable bytes of /startup, and 12288 are the 6 MiB
    // of /system. The 100 bytes of keep.txt take one whole block.
    for (const Volume& v : {Volume{"/startup", 27648, 0}, Volume{"/system", 12288, 1}}) {
        // Hides the filesystem alias of the same name until the end of the loop body.
        ios::FsStat fs;
        ASSERT_EQ(ios::iosStatfs(v.name, &fs), 0) << v.name;
        EXPECT_EQ(fs.blockSize, 512u) << v.name;
        EXPECT_EQ(fs.totalBlocks, v.blocks) << v.name;
        EXPECT_EQ(fs.freeBlocks, v.blocks - v.used) << v.name;
    }
    std::uint64_t freeBytes = 0;
    std::string out = capture([&](std::FILE* f) { freeBytes = listFFSProperties(1, f); });
    EXPECT_EQ(freeBytes, (6u << 20) - 512);
    EXPECT_NE(out.find("Used space :      100 bytes,  0.00MB  in 1 files and 0 dirs\n"
                       "Free space :  6290944 bytes,  6.00MB\n"
                       "Capacity   :  6291456 bytes,  6.00MB\n"),
              std::string::npos)
        << out;

    // The history file system's own answer; its free blocks never pass its usable ones (an empty
    // drive counts the blocks it keeps back for its groups as free too).
    struct HistoryCase {
        ios::FsStat figures;
        std::uint64_t freeBytes;
        const char* line;
    };
    // The figures are block size, usable blocks and free blocks. In the second row 776 free blocks
    // exceed the 746 usable ones, so the report must use 746 * 131072 = 97779712. The capacity
    // stays at the region's 97 MiB in both rows.
    const HistoryCase history[] = {
        {{131072, 746, 700}, 700u * 131072u, "Free space : 91750400 bytes, 87.50MB\n"},
        {{131072, 746, 776}, 746u * 131072u, "Free space : 97779712 bytes, 93.25MB\n"},
    };
    for (const HistoryCase& c : history) {
        // The device has to go before it is added again, as the second case finds the first one's
        // driver still in place.
        ios::iosDevDelete("/history");
        ASSERT_EQ(ios::iosDevAdd("/history", std::make_shared<HistoryFigures>(c.figures)), 0);
        out = capture([&](std::FILE* f) { freeBytes = listFFSProperties(2, f); });
        EXPECT_EQ(freeBytes, c.freeBytes);
        EXPECT_NE(out.find(std::string(c.line) + "Capacity   : 101711872 bytes, 97.00MB\n"), std::string::npos) << out;
    }
}

// The history file system stands in with recordings of its own: files and folders its driver
// alone knows, with no host file behind them.
class HistoryTree : public HistoryFigures {
public:
    // Keys are paths relative to the drive's root with no leading slash, such as "g01/a.uhh". A
    // folder needs an entry of its own to be opened.
    explicit HistoryTree(std::map<std::string, ios::FileStat> entries)
        : HistoryFigures({131072, 746, 700}), entries_(std::move(entries)) {}
    int openDir(const std::string& path) override {
        if (!path.empty() && (entries_.count(path) == 0 || !entries_[path].isDirectory)) return (errno = ENOENT, -1);
        std::vector<std::string> names;
        const std::string prefix = path.empty() ? "" : path + "/";
        for (const auto& [name, st] : entries_) {
            // Keeps direct children only: the name must start with the prefix and have no further
            // slash. From the root, "g01" is listed and "g01/a.uhh" is not; from "g01" the latter
            // is listed as "a.uhh".
            if (name.rfind(prefix, 0) == 0 && name.find('/', prefix.size()) == std::string::npos) {
                names.push_back(name.substr(prefix.size()));
            }
        }
        listings_.push_back(names);
        // The handle is the listing's position counted from 1. Listings are not removed on close,
        // so earlier handles keep pointing at their own.
        return static_cast<int>(listings_.size());
    }
    // Takes the next name off the front of the listing: 1 with a name, 0 once none are left.
    int readDir(int handle, std::string* name) override {
        std::vector<std::string>& names = listings_[static_cast<std::size_t>(handle - 1)];
        if (names.empty()) return 0;
        *name = names.front();
        names.erase(names.begin());
        return 1;
    }
    int stat(const std::string& path, ios::FileStat* out) override {
        // The root has no entry in the map used below, so asking for its status fails even though
        // openDir accepts it.
        const auto it = entries_.find(path);
        if (it == entries_.end()) return (errno = ENOENT, -1);
        *out = it->second;
        return 0;
    }

private:
    std::map<std::string, ios::FileStat> entries_;
    std::vector<std::vector<std::string>> listings_;
};

// The start-up's report of the history drive counts the recordings it holds.
TEST_F(FlashDrivesTest, TheHistoryDrivesReportCountsItsRecordings) {
    mountAll();
    const auto file = [](std::uint64_t size) { return ios::FileStat{false, size, 0, 0}; };
    ios::iosDevDelete("/history");
    ASSERT_EQ(ios::iosDevAdd("/history", std::make_shared<HistoryTree>(std::map<std::string, ios::FileStat>{
                                             {"g01", ios::FileStat{true, 0, 0, 0}},
                                             {"g01/a.uhh", file(1000)},
                                             {"g01/b.uhh", file(24)},
                                             {"c.uhh", file(2048)},
                                         })),
              0);
    const std::string out = capture([&](std::FILE* f) { listFFSProperties(2, f); });
    // 1000 + 24 + 2048 = 3072 bytes. The two files inside g01 are counted, so the report goes down
    // into folders through the driver.
    EXPECT_NE(out.find("Used space :     3072 bytes,  0.00MB  in 3 files and 1 dirs\n"), std::string::npos) << out;
}

// One attempt to fill a drive. The drive name keeps its leading slash for the device path; the
// test skips that character to get the host folder's name.
struct FillCase {
    const char* name;
    const char* drive;
    std::uint64_t bytes;
    bool fits;
};

class DriveCapacity : public FlashDrivesTest, public ::testing::WithParamInterface<FillCase> {};

// A write past the drive's room fails with ENOSPC and leaves the drive's other files as they were.
TEST_P(DriveCapacity, AWritePastTheDrivesRoomFailsAndKeepsTheOtherFiles) {
    const FillCase& c = GetParam();
    mountAll();
    const fs::path keep = state() / (c.drive + 1) / "keep.txt";
    touch(keep, 100);
    const std::string path = std::string(c.drive) + "/big.bin";
    const std::string bytes(c.bytes, 'b');
    long written = 0;
    int error = 0;
    ASSERT_TRUE(board.runInTask([&] {
        const int fd = ios::iosOpen(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC);
        // Inside the lambda a failed assertion leaves the lambda only; written then stays 0 and
        // the checks below fail too.
        ASSERT_GE(fd, 0);
        errno = 0;
        written = ios::iosWrite(fd, bytes.data(), bytes.size());
        // Saved before the file is closed, since closing may change errno.
        error = errno;
        ios::iosClose(fd);
    }));
    // A write that does not fit returns -1 rather than a partial count. The file, already created
    // by the open, stays at 0 bytes.
    EXPECT_EQ(written, c.fits ? static_cast<long>(c.bytes) : -1);
    EXPECT_EQ(error, c.fits ? 0 : ENOSPC);
    EXPECT_EQ(fs::file_size(keep), 100u);
    EXPECT_EQ(fs::file_size(state() / (c.drive + 1) / "big.bin"), c.fits ? c.bytes : 0);
}

// 6291456 - 512 = 6290944 bytes, or 12287 blocks. With keep.txt's block that makes all 12288, so
// one byte more would need a block that is not there.
constexpr std::uint64_t kSystemRoom = (6u << 20) - 512;               // less keep.txt's block
constexpr std::uint64_t kStartupRoom = (16u << 20) - 0x280000 - 512;  // less the boot area too

// Each drive is tried with exactly the room it has left and with one byte more, which pins the
// limit to the byte; the 8 MiB case goes well past it.
INSTANTIATE_TEST_SUITE_P(AroundTheCapacity, DriveCapacity,
                         ::testing::Values(FillCase{"SystemToTheLastBlock", "/system", kSystemRoom, true},
                                           FillCase{"SystemOneByteMore", "/system", kSystemRoom + 1, false},
                                           FillCase{"SystemEightMiB", "/system", 8u << 20, false},
                                           FillCase{"StartupToTheLastBlock", "/startup", kStartupRoom, true},
                                           FillCase{"StartupOneByteMore", "/startup", kStartupRoom + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
