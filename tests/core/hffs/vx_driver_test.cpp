// The device "/history" on the board's NOR flash through the I/O system: installation and the
// start-up line, files kept across a restart, the 50 file numbers, end-of-file reads, the ioctl
// conversions, every entry point after a critical error, the diagnostics request, and a region too
// small for the design.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hffs/hffs_vx_driver.h"
#include "hffs_log_fixture.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "small_history_region.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"

namespace {

// The tests that create kFile make this directory first, because a drive on fresh flash starts
// without files or directories.
constexpr const char* kDir = "/history/1F2E3D3007000041";
constexpr const char* kFile = "/history/1F2E3D3007000041/x~20231127_1F2E3D3007000041.uhh";

// The shift turns megabytes into bytes, so 64 becomes 67108864. It is done in 32 bits: 4095 is the
// largest argument that does not wrap.
testboard::Options withChip(std::uint32_t megabytes) {
    testboard::Options o;
    o.startClock = false;  // the fixture's
    o.boardToml = "[memory]\nnor_size = " + std::to_string(megabytes << 20) + "\n";
    return o;
}

class HffsVxDriverTest : public hffs_test::HffsLogFixture {
protected:
    // The order matters: the board is built from chipMegabytes, and the region is cut down before
    // install() creates the drive. A derived fixture therefore has to set both options in its
    // constructor, since a change after this point has no effect.
    void SetUp() override {
        HffsLogFixture::SetUp();
        board = std::make_unique<testboard::TestBoard>(dir.path(), withChip(chipMegabytes));
        ASSERT_TRUE(board->ok()) << board->error();
        if (smallRegion) hffs_test::useSmallHistoryRegion(chipMegabytes << 20);
    }
    // The driver is shut down in a task of the board, so the board must still exist here. The base
    // fixture, which was set up first, goes last.
    void TearDown() override {
        task([] { hffs::shutdownDriver(); });
        board.reset();
        HffsLogFixture::TearDown();
    }
    // The limit is passed on in 1024ths of a second, so the default is 600 * 1024 = 614400. A
    // failed ASSERT inside fn leaves only fn, and a failed one here leaves only task(), so the
    // test carries on after the call and has to check its own results.
    void task(const std::function<void()>& fn, std::uint64_t seconds = 600) {
        ASSERT_TRUE(board->runInTask(fn, seconds * 1024));
    }
    // Installs the driver and creates the drive; the console output of the creation.
    std::string install(i32* result, bool format = false) {
        // Capture starts and ends inside the task, so the text holds only what installing and
        // creating print. The driver is handed the addresses of corrupt and nv, which is why they
        // are members: they have to outlive it until TearDown() shuts it down.
        std::string out;
        task([&] {
            testing::internal::CaptureStdout();
            hffsDrvInit(nullptr, nullptr, nullptr, 1);
            *result = hffsDriveCreate(84, 4000, &corrupt, 2, nv.data(), static_cast<u32>(nv.size()), "/history", "/",
                                      "/system", format);
            out = testing::internal::GetCapturedStdout();
        });
        return out;
    }
    // Only the driver goes down and comes up again. The board with its flash and the nv array stay
    // as they were, so whatever a test finds afterwards was kept there. The result starts at -1 so
    // that a creation that never ran counts as a failure.
    void restart() {
        task([] { hffs::shutdownDriver(); });
        i32 result = -1;
        install(&result);
        ASSERT_EQ(result, 0);
    }
    // Opened without O_TRUNC, which the drive refuses for an existing file. A failed open ends
    // only this helper, not the test that called it.
    static void writeFile(const std::string& path, const std::string& data) {
        const int fd = ios::iosOpen(path.c_str(), O_CREAT | O_WRONLY);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(ios::iosWrite(fd, data.data(), data.size()), static_cast<long>(data.size()));
        EXPECT_EQ(ios::iosClose(fd), 0);
    }
    static std::string readFile(const std::string& path) {
        const int fd = ios::iosOpen(path.c_str(), O_RDONLY);
        if (fd < 0) return "<none>";
        std::string out;
        char chunk[100];
        long got = 0;
        while ((got = ios::iosRead(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(got));
        ios::iosClose(fd);
        return out;
    }

    // Read once by SetUp(), as is smallRegion.
    std::uint32_t chipMegabytes = 64;
    bool smallRegion = false;
    testsupport::TempDir dir;
    std::unique_ptr<testboard::TestBoard> board;
    // Starts zeroed for each test and is kept over restart(), so a second start sees what the
    // first one left in it.
    std::array<u8, 500> nv{};
    std::atomic<u8> corrupt{0};
};

// Follows one file through its life: created, appended to, marked, found again after a restart,
// marked once more and deleted.
TEST_F(HffsVxDriverTest, FreshFlashComesUpEmptyAndKeepsFilesAcrossARestart) {
    i32 result = -1;
    const std::string out = install(&result);
    ASSERT_EQ(result, 0) << out;
    EXPECT_NE(out.find("HFFS Driver installed OK."), std::string::npos);
    EXPECT_NE(out.find(" F:0 R:0 T:"), std::string::npos) << out;
    EXPECT_NE(out.find("Dmax:"), std::string::npos);
    EXPECT_TRUE(ios::iosDevExists("/history"));
    EXPECT_EQ(corrupt.load(), 0);
    // Here -1 is the answer for a drive that is ready, unlike the other calls in this test, where
    // it means failure.
    EXPECT_EQ(hffsDriveReady(), -1);
    EXPECT_TRUE(logged("Drive not formatted"));
    EXPECT_TRUE(logged("No files found"));
    task([&] {
        // install() has already called hffsDrvInit() once, so this second call has to be turned
        // down.
        EXPECT_EQ(hffsDrvInit(nullptr, nullptr, nullptr, 0), -1) << "installed once";
        EXPECT_EQ(ios::iosMkdir(kDir), 0);
        writeFile(kFile, "first ");
        // The file holds 6 bytes by now. Appending 6 more gives the 12 that the size and seek
        // checks after the restart rely on.
        const int fd = ios::iosOpen(kFile, O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ios::iosWrite(fd, "second", 6), 6);
        EXPECT_EQ(ios::iosIoctl(fd, ios::kFioAttribSet, 0x24), 0);
        ios::iosClose(fd);
    });
    restart();
    EXPECT_NE(board->console().size(), 1U);
    task([&] {
        EXPECT_EQ(readFile(kFile), "first second");
        ios::FileStat st;
        ASSERT_EQ(ios::iosStat(kFile, &st), 0);
        EXPECT_FALSE(st.isDirectory);
        EXPECT_EQ(st.size, 12U);
        EXPECT_EQ(st.attributes, 0x24);
        ASSERT_EQ(ios::iosStat(kDir, &st), 0);
        EXPECT_TRUE(st.isDirectory);
        ios::FsStat fs;
        ASSERT_EQ(ios::iosStatfs(kDir, &fs), 0);
        // A 64 MB chip has 512 blocks of 128 KB, and the drive reports 316 of them as its own. One
        // directory and one 12-byte file must leave more than 300 of those free.
        EXPECT_EQ(fs.blockSize, 128U * 1024);
        EXPECT_EQ(fs.totalBlocks, 316U);
        EXPECT_GT(fs.freeBlocks, 300U);
        std::vector<std::string> names;
        // release() gives up the returned handle's ownership, so each stream opened this way has
        // to be passed to iosCloseDir().
        ios::Dir* root = ios::iosOpenDir("/history").release();
        std::string name;
        while (ios::iosReadDir(root, &name) == 1) names.push_back(name);
        ios::iosCloseDir(root);
        EXPECT_EQ(names, std::vector<std::string>{"1F2E3D3007000041"});
        ios::Dir* sub = ios::iosOpenDir(kDir).release();
        names.clear();
        while (ios::iosReadDir(sub, &name) == 1) names.push_back(name);
        ios::iosCloseDir(sub);
        EXPECT_EQ(names, std::vector<std::string>{"x~20231127_1F2E3D3007000041.uhh"});
        const int fd = ios::iosOpen(kFile, O_RDONLY);
        // From the end at 12, going back 6 lands on offset 6, the start of "second". The read asks
        // for 8 bytes and gets 6, and the two zeros left in tail end the string for the
        // comparison.
        EXPECT_EQ(ios::iosLseek(fd, 0, SEEK_END), 12);
        EXPECT_EQ(ios::iosLseek(fd, -6, SEEK_CUR), 6);
        char tail[8] = {};
        EXPECT_EQ(ios::iosRead(fd, tail, sizeof tail), 6);
        EXPECT_STREQ(tail, "second");
        EXPECT_EQ(ios::iosIoctl(fd, ios::kFioAttribSet, 0x20), 0) << "the archiver marks files it only reads";
        ios::iosClose(fd);
        ASSERT_EQ(ios::iosStat(kFile, &st), 0);
        EXPECT_EQ(st.attributes, 0x20);
        EXPECT_EQ(ios::iosOpen(kFile, O_CREAT | O_WRONLY | O_TRUNC), -1) << "no truncation in an append-only file";
        EXPECT_EQ(ios::iosUnlink(kFile), 0);
        EXPECT_EQ(ios::iosOpen(kFile, O_RDONLY), -1);
        // Has to follow the failed open directly, as a later call could change errno.
        EXPECT_EQ(errno, ENOENT);
    });
}

TEST_F(HffsVxDriverTest, FileNumbersRunFromThreeToFiftyTwo) {
    i32 result = -1;
    install(&result);
    ASSERT_EQ(result, 0);
    task([&] {
        HffsDevice* dev = nullptr;
        // The entry points themselves, below the I/O system's own numbers.
        const int drive = hffsOpen(dev, "", 0);
        EXPECT_EQ(drive, -1) << "no device entry";
        // Opening the device itself takes a slot without needing a file, so 50 opens fill the
        // table exactly.
        std::vector<int> fds;
        for (int i = 0; i < 50; ++i) {
            const int fd = ios::iosOpen("/history", O_RDONLY);
            ASSERT_GE(fd, 0) << i;
            fds.push_back(fd);
        }
        // Emptied so that the message looked for below can come only from the open that fails.
        clearLog();
        EXPECT_EQ(ios::iosOpen("/history", O_RDONLY), -1) << "a 51st open";
        EXPECT_EQ(errnoGet(), kHffsErrOther);
        EXPECT_TRUE(logged("HFFS - open error = -1"));
        for (int fd : fds) ios::iosClose(fd);
        // Numbers are the slots + 3: the first and last of a full table.
        for (int fd : {3, 52}) {
            char c = 0;
            EXPECT_EQ(hffsRead(fd, &c, 1), -1) << "slot free again";
        }
        clearLog();
        char c = 0;
        // 53 would be slot 50, one past the last, 49. It is refused for being out of range, while
        // 3 and 52 above are valid numbers whose slots are free.
        EXPECT_EQ(hffsRead(53, &c, 1), -1);
        EXPECT_EQ(errnoGet(), kHffsErrOther);
        EXPECT_TRUE(logged("HFFS - read error = -1"));
    });
}

TEST_F(HffsVxDriverTest, EntryPointsAnswerAsTheirCallersExpect) {
    i32 result = -1;
    install(&result);
    ASSERT_EQ(result, 0);
    task([&] {
        ASSERT_EQ(ios::iosMkdir(kDir), 0);
        EXPECT_EQ(ios::iosMkdir(kDir), -1) << "exists";
        writeFile(kFile, "abc");
        clearLog();
        const int fd = ios::iosOpen(kFile, O_RDONLY);
        char buffer[16];
        // Cleared first, so the code seen next was set by the read. A read that asks for 16 bytes
        // and gets 3 succeeds and still leaves the end-of-file code behind.
        errnoSet(0);
        EXPECT_EQ(ios::iosRead(fd, buffer, sizeof buffer), 3);
        EXPECT_EQ(errnoGet(), kHffsErrEndOfFile);
        EXPECT_EQ(ios::iosRead(fd, buffer, sizeof buffer), 0);
        EXPECT_FALSE(logged("read error")) << "the end of a file is not logged";
        EXPECT_EQ(ios::iosWrite(fd, "x", 1), -1) << "read-only descriptor";
        EXPECT_TRUE(logged("HFFS - write error = -50"));
        // Two kinds of refusal: 75 ends in the general ioctl error line with its function number,
        // 999 in the message for an unsupported function.
        EXPECT_EQ(ios::iosIoctl(fd, 75, 0), -1);
        EXPECT_TRUE(logged("HFFS - ioctl error = -1, fn = 75"));
        clearLog();
        EXPECT_EQ(ios::iosIoctl(fd, 999, 0), -1);
        EXPECT_TRUE(logged("Unsupported IOCTL func: 999"));
        // Starts at 7 so that the 0 must have been written by the call. The position is at the end
        // of the 3 bytes, so nothing is left to read.
        u32 left = 7;
        EXPECT_EQ(ios::iosIoctl(fd, ios::kFioNRead, reinterpret_cast<std::intptr_t>(&left)), 0);
        EXPECT_EQ(left, 0U);
        ios::iosClose(fd);
        clearLog();
        errnoSet(0);
        EXPECT_EQ(ios::iosOpen("/history/1F2E3D3007000042/x~20231127_1F2E3D3007000042.uhh", O_RDONLY), -1);
        EXPECT_EQ(errnoGet(), kHffsErrNotFound);
        EXPECT_FALSE(logged("open error")) << "not found is quiet";
        // A directory stream read through a file descriptor is refused.
        ios::Dir* notDir = ios::iosOpenDir(kFile).release();
        ASSERT_NE(notDir, nullptr);
        std::string name;
        EXPECT_EQ(ios::iosReadDir(notDir, &name), -1);
        ios::iosCloseDir(notDir);
        EXPECT_EQ(ios::iosRename(kFile, (std::string(kDir) + "/other.uhh").c_str()), -1);
    });
}

// The file is opened before the error, so the test covers both a descriptor that was already in
// use and new calls by path.
TEST_F(HffsVxDriverTest, AfterACriticalErrorEveryEntryPointFails) {
    i32 result = -1;
    install(&result);
    ASSERT_EQ(result, 0);
    int fd = -1;
    task([&] {
        ASSERT_EQ(ios::iosMkdir(kDir), 0);
        fd = ios::iosOpen(kFile, O_CREAT | O_WRONLY);
        ASSERT_GE(fd, 0);
        hffs_CriticalError();
        EXPECT_EQ(criticalCalls(), 1);
        // Drops whatever the critical error itself logged. The last check then covers only the
        // failing calls in between, and its text "error = " matches the log line of any operation.
        clearLog();
        char c = 'x';
        EXPECT_EQ(ios::iosWrite(fd, &c, 1), -1);
        EXPECT_EQ(ios::iosRead(fd, &c, 1), -1);
        EXPECT_EQ(ios::iosIoctl(fd, ios::kFioSync, 0), -1);
        EXPECT_EQ(ios::iosClose(fd), -1);
        EXPECT_EQ(ios::iosOpen(kFile, O_RDONLY), -1);
        EXPECT_EQ(ios::iosUnlink(kFile), -1);
        EXPECT_EQ(hffsCreate(nullptr, "/x", 1), -1);
        EXPECT_EQ(hffsCheckDriveError(0), -1);
        EXPECT_FALSE(logged("error = ")) << "an unusable drive logs nothing more";
    });
}

TEST_F(HffsVxDriverTest, TheDiagnosticsRequestProducesTheDumpOnce) {
    // The temporary stream is closed at the end of this statement, so the request is complete on
    // the host folder before the driver starts.
    std::ofstream(dir.path().string() + "/system/DoHffsDiags.txt") << "please";
    i32 result = -1;
    const std::string out = install(&result);
    ASSERT_EQ(result, 0);
    EXPECT_NE(out.find("HFFS diagnostics written to file \"/system/HffsDiags.txt\""), std::string::npos) << out;
    // The request is deleted once served, which is why the restart below writes no second dump and
    // only removes the old one.
    EXPECT_FALSE(std::ifstream(dir.path().string() + "/system/DoHffsDiags.txt").good());
    std::stringstream dump;
    dump << std::ifstream(dir.path().string() + "/system/HffsDiags.txt").rdbuf();
    EXPECT_NE(dump.str().find("WEAR LEVELLING STATS"), std::string::npos);
    EXPECT_NE(dump.str().find("NV-RAM DIAGS FOR GROUPS"), std::string::npos);
    EXPECT_NE(dump.str().find("Modify-time group 29"), std::string::npos);
    restart();
    EXPECT_FALSE(std::ifstream(dir.path().string() + "/system/HffsDiags.txt").good()) << "removed at the next start-up";
}

TEST_F(HffsVxDriverTest, FormatRequestEmptiesTheDrive) {
    i32 result = -1;
    install(&result);
    ASSERT_EQ(result, 0);
    task([&] {
        ASSERT_EQ(ios::iosMkdir(kDir), 0);
        writeFile(kFile, "gone");
    });
    // restart() would not do here, as it installs without the format flag.
    task([] { hffs::shutdownDriver(); });
    const std::string out = install(&result, true);
    ASSERT_EQ(result, 0);
    EXPECT_NE(out.find("HFFS History drive formatted OK"), std::string::npos) << out;
    task([&] { EXPECT_EQ(readFile(kFile), "<none>"); });
}

// The drive on a small region, so that filling it stays short.
class HffsVxDriverFullTest : public HffsVxDriverTest {
protected:
    // Set here because SetUp() reads both. The region becomes 96 blocks of 128 KB, 12582912 bytes
    // in all.
    HffsVxDriverFullTest() {
        chipMegabytes = 32;
        smallRegion = true;
    }
};

TEST_F(HffsVxDriverFullTest, AWriteThatFillsTheDriveAnswersTheBytesThatReachedTheFile) {
    i32 result = -1;
    install(&result);
    ASSERT_EQ(result, 0);
    // Writes of 100000 bytes (no multiple of a block's room), each its own pattern, until one is
    // cut short: the file ends in the last whole write and then what the short one answered.
    constexpr std::size_t kChunk = 100000;
    // Byte i of write n is (i + 7 * n) % 251. Write 0 ends in 101 and write 1 begins with 7, not
    // 102, so a lost, repeated or shifted write shows in the comparison. The pattern repeats only
    // after 251 writes, more than the loop makes.
    const auto chunk = [](u32 n) {
        std::string data(kChunk, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i + n * 7) % 251);
        return data;
    };
    long total = 0;
    std::string tail;  // the last whole write and the answered part of the short one
    // Reads from where tail should begin and asks for one byte more than it holds, so surplus data
    // would make the strings differ. A read that fails with -1 counts as 0 and gives an empty
    // string instead of a huge size.
    const auto tailOnFlash = [&] {
        ios::FileStat st;
        EXPECT_EQ(ios::iosStat(kFile, &st), 0);
        EXPECT_EQ(st.size, static_cast<u64>(total));
        const int fd = ios::iosOpen(kFile, O_RDONLY);
        EXPECT_GE(fd, 0);
        std::string back(tail.size() + 1, '\0');
        EXPECT_EQ(ios::iosLseek(fd, total - static_cast<long>(tail.size()), SEEK_SET),
                  total - static_cast<long>(tail.size()));
        back.resize(static_cast<std::size_t>(std::max(0L, ios::iosRead(fd, back.data(), back.size()))));
        ios::iosClose(fd);
        return back;
    };
    task(
        [&] {
            ASSERT_EQ(ios::iosMkdir(kDir), 0);
            const int fd = ios::iosOpen(kFile, O_CREAT | O_WRONLY);
            ASSERT_GE(fd, 0);
            long partial = 0;
            std::string last;
            // The bound only stops a drive that never fills: 200 writes are 20000000 bytes, well
            // over the region's 12582912.
            for (u32 n = 0; partial == 0 && n < 200; ++n) {
                const std::string data = chunk(n);
                const long written = ios::iosWrite(fd, data.data(), data.size());
                ASSERT_NE(written, -1) << "write " << n << " reached nothing of the file";
                total += written;
                if (written != static_cast<long>(data.size())) {
                    partial = written;
                    // With 40000 bytes answered, for example, tail is the 100000 bytes of the
                    // write before plus the first 40000 of this one.
                    tail = last + data.substr(0, static_cast<std::size_t>(written));
                }
                last = data;
            }
            ASSERT_GT(partial, 0) << "the drive never filled";
            // A short write answers a positive count, yet it sets the error code too.
            EXPECT_EQ(errnoGet(), kHffsErrOther);
            // Full: nothing more reaches the file, and the answer says so.
            errnoSet(0);
            EXPECT_EQ(ios::iosWrite(fd, last.data(), last.size()), -1);
            EXPECT_EQ(errnoGet(), kHffsErrOther);
            EXPECT_EQ(ios::iosClose(fd), 0);
            EXPECT_EQ(tailOnFlash(), tail);
        },
        3600);  // each program of 512 bytes waits for a tick of the flash's timer
    EXPECT_TRUE(logged("HFFS - write error"));
    // What the answers counted is what the flash keeps.
    restart();
    task([&] { EXPECT_EQ(tailOnFlash(), tail); });
}

TEST(HffsVxDriverSmall, TooSmallARegionLeavesHistoryAbsentWithoutARestart) {
    testsupport::TempDir dir;
    testboard::Options o;
    // withChip() is not used, as it would leave the clock stopped for a fixture this test does not
    // have. The chip is 32 MB, but useSmallHistoryRegion() is not called, so the drive gets only
    // what the default layout leaves.
    o.boardToml = "[memory]\nnor_size = " + std::to_string(32u << 20) + "\n";
    testboard::TestBoard board(dir.path(), o);
    ASSERT_TRUE(board.ok()) << board.error();
    // The check of hffsCheckDriveUnusable() below expects 0, so a mark left by an earlier test in
    // the same process has to go first.
    hffs::clearUnusable();
    std::array<u8, 500> nv{};
    std::atomic<u8> corrupt{0};
    // Starts at 0, the value for success, so the -1 expected below must come from the creation.
    i32 result = 0;
    std::string out;
    ASSERT_TRUE(board.runInTask([&] {
        testing::internal::CaptureStdout();
        hffsDrvInit(nullptr, nullptr, nullptr, 0);
        result = hffsDriveCreate(84, 4000, &corrupt, 2, nv.data(), 500, "/history", "/", "/system", false);
        out = testing::internal::GetCapturedStdout();
    }));
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("Too few blocks for max groups"), std::string::npos) << out;
    EXPECT_FALSE(ios::iosDevExists("/history"));
    EXPECT_EQ(corrupt.load(), 1);
    EXPECT_EQ(hffsCheckDriveUnusable(), 0) << "no critical error";
    EXPECT_EQ(board.resets(), 0);
    EXPECT_EQ(hffsCheckDriveError(1), -1);
    // The driver was installed although no drive came of it. It is shut down while the board can
    // still run a task and before nv and corrupt go out of scope.
    ASSERT_TRUE(board.runInTask([] { hffs::shutdownDriver(); }));
}

}  // namespace
