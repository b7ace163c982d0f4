// The I/O system: device table, host folders of the state directory, and paths leaving a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"

namespace {

// Exercises the I/O system through its public calls against a temporary state directory and
// compares the results with what the host file system really holds. IosTest resets the device
// table, mounts the folders and resets again afterwards, so no test sees another's devices. Two
// small drivers stand behind /history to show which path, handle and result pass between the calls
// and a driver. FolderVolume mounts a folder with a capacity of its own, and its tests compare
// block counts and refused writes with files changed both through the volume and directly on the
// host.
class IosTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"startup", "system", "usb0"}) std::filesystem::create_directories(state() + "/" + d);
        ios::iosReset();
        // A fatal failure here makes gtest skip the test body, so no test runs against a
        // half-built device table.
        ASSERT_EQ(ios::iosMountStateDir(state()), 0);
    }
    void TearDown() override { ios::iosReset(); }
    std::string state() const { return dir.path().string(); }
    testsupport::TempDir dir;
};

TEST_F(IosTest, FilesLandInTheStateDirectory) {
    const int fd = ios::iosOpen("/system/config.uhc", O_CREAT | O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ios::iosWrite(fd, "hello", 5), 5);
    EXPECT_EQ(ios::iosClose(fd), 0);
    std::ifstream in(state() + "/system/config.uhc");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "hello");
    const int rd = ios::iosOpen("/system/./config.uhc", O_RDONLY);
    ASSERT_GE(rd, 0);
    int left = 0;
    EXPECT_EQ(ios::iosIoctl(rd, ios::kFioNRead, reinterpret_cast<std::intptr_t>(&left)), 0);
    EXPECT_EQ(left, 5);
    char buffer[8] = {};
    EXPECT_EQ(ios::iosRead(rd, buffer, sizeof buffer), 5);
    EXPECT_EQ(ios::iosClose(rd), 0);
    EXPECT_EQ(ios::iosClose(rd), -1);
}

TEST_F(IosTest, PathsThatLeaveTheirDeviceAreRefused) {
    // The file stands beside the device folders, one level above /system, so a path reaches it
    // only by climbing out of a device.
    std::ofstream(state() + "/board.toml") << "secret";
    struct Case {
        const char* path;
        int error;
    };
    // ".." is counted against the depth inside the device: in /system/a/../../board.toml the first
    // one drops a and the second would leave /system, giving EACCES. ENODEV means no device
    // matched: a path without the leading slash has none, and /systemx must not match /system
    // merely because it starts with the same letters.
    const Case cases[] = {{"/system/../board.toml", EACCES},
                          {"/system/a/../../board.toml", EACCES},
                          {"/nowhere/file", ENODEV},
                          {"system/file", ENODEV},
                          {"/systemx/file", ENODEV}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(ios::iosOpen(c.path, O_RDONLY), -1);
        EXPECT_EQ(errno, c.error);
    }
    // The text of this path stays inside /usb0; only resolving the link on the host shows that it
    // leads out, so folding components is not enough.
    std::filesystem::create_symlink(state() + "/board.toml", state() + "/usb0/escape");
    EXPECT_EQ(ios::iosOpen("/usb0/escape", O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(ios::iosHostPath("/usb0/escape"));
    // Neither file exists, yet the error is EXDEV: the two devices are compared before the source
    // is looked up.
    EXPECT_EQ(ios::iosRename("/system/x", "/usb0/x"), -1);
    EXPECT_EQ(errno, EXDEV);
}

// Empty and "." components and ".." that stays inside the device are folded away.
TEST_F(IosTest, PathsAreNormalisedWithinTheirDevice) {
    // b and d are never created, so the cases pass only if ".." is folded in the text before the
    // host sees the path. In /system/a/b/d/../../c.txt the two steps drop d and b, leaving
    // /system/a/c.txt.
    std::filesystem::create_directories(state() + "/system/a");
    std::ofstream(state() + "/system/a/c.txt") << "a";
    std::ofstream(state() + "/system/c.txt") << "top";
    struct Case {
        const char* path;
        const char* file;  // under the state directory
    };
    const Case cases[] = {{"/system//a/./c.txt", "/system/a/c.txt"},
                          {"/system/a/b/../c.txt", "/system/a/c.txt"},
                          {"/system/a/b/d/../../c.txt", "/system/a/c.txt"},
                          {"/system/a/b/../../c.txt", "/system/c.txt"},
                          {"/system/a/../a/../c.txt", "/system/c.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<std::string> host = ios::iosHostPath(c.path);
        ASSERT_TRUE(host);
        EXPECT_TRUE(std::filesystem::equivalent(*host, state() + c.file));
    }
}

// A symbolic link is followed while it leads to a place inside the device, at any depth and
// however the device's own folder is reached; one leading out is refused wherever it stands.
TEST_F(IosTest, SymbolicLinksServeOnlyWhileTheyStayInsideTheirDevice) {
    namespace fs = std::filesystem;
    fs::create_directories(state() + "/system/a/b");
    fs::create_directories(state() + "/outside/deep");
    std::ofstream(state() + "/system/a/b/in.txt") << "in";
    std::ofstream(state() + "/outside/deep/out.txt") << "out";
    fs::create_symlink(state() + "/system/a/b/in.txt", state() + "/system/to_file_in");
    // A relative target counts from the folder holding the link, so this leads to /system/a/b.
    fs::create_symlink("b", state() + "/system/a/to_dir_in");
    fs::create_symlink(state() + "/outside", state() + "/system/a/to_dir_out");
    fs::create_symlink(state() + "/system", state() + "/system_link");
    // The device's own folder is a link here. Containment has to be judged against its resolved
    // place, or each file under /linked would seem to lie outside.
    ASSERT_EQ(ios::iosMountFolder("/linked", state() + "/system_link", 0), 0);
    struct Case {
        const char* path;
        int error;  // 0: opens and reads "in"
    };
    // A missing file inside the device gives ENOENT, but beyond to_dir_out the answer is EACCES
    // whether the file exists or not: the place is judged before the existence, so a caller learns
    // nothing about files outside.
    const Case cases[] = {{"/system/a/b/in.txt", 0},
                          {"/system/to_file_in", 0},
                          {"/system/a/to_dir_in/in.txt", 0},
                          {"/linked/a/b/in.txt", 0},
                          {"/linked/a/to_dir_in/in.txt", 0},
                          {"/system/a/missing/in.txt", ENOENT},
                          {"/system/a/to_dir_out/deep/out.txt", EACCES},
                          {"/system/a/to_dir_out/deep/missing.txt", EACCES},
                          {"/linked/a/to_dir_out/deep/out.txt", EACCES}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const int fd = ios::iosOpen(c.path, O_RDONLY);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            ios::FileStat st;
            EXPECT_EQ(ios::iosStat(c.path, &st), -1);
            continue;
        }
        ASSERT_GE(fd, 0);
        char text[4] = {};
        EXPECT_EQ(ios::iosRead(fd, text, sizeof text), 2);
        EXPECT_STREQ(text, "in");
        EXPECT_EQ(ios::iosClose(fd), 0);
    }
}

TEST_F(IosTest, DirectoriesStatRenameUnlink) {
    ASSERT_EQ(ios::iosMkdir("/startup/logs"), 0);
    std::FILE* f = ios::iosFopen("/startup/logs/a.txt", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    ASSERT_EQ(ios::iosRename("/startup/logs/a.txt", "/startup/logs/b.txt"), 0);
    ios::FileStat st;
    ASSERT_EQ(ios::iosStat("/startup/logs/b.txt", &st), 0);
    EXPECT_EQ(st.size, 3u);
    EXPECT_FALSE(st.isDirectory);
    // release takes the handle out of its owner, so the result of iosCloseDir can be checked and
    // the directory is not closed twice.
    ios::Dir* d = ios::iosOpenDir("/startup/logs").release();
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    std::string name;
    while (ios::iosReadDir(d, &name) == 1) names.insert(name);
    EXPECT_EQ(ios::iosCloseDir(d), 0);
    EXPECT_EQ(names, std::set<std::string>{"b.txt"});
    EXPECT_EQ(ios::iosUnlink("/startup/logs/b.txt"), 0);
    EXPECT_EQ(ios::iosRmdir("/startup/logs"), 0);
    EXPECT_EQ(ios::iosStat("/startup/logs", &st), -1);
}

// A file system of our own installs itself like the history drive does.
class OneFileDriver : public ios::Driver {
public:
    // The path arrives without device name and leading slash: /history/file comes in as "file".
    // The 7 is the driver's own handle; the comma expression sets errno and yields -1 for any
    // other name.
    int open(const std::string& path, int, int) override { return path == "file" ? 7 : (errno = ENOENT, -1); }
    long read(int, char* buffer, std::size_t length) override {
        if (length > 0) buffer[0] = 'h';
        return length > 0 ? 1 : 0;
    }
    long write(int, const char*, std::size_t) override { return (errno = EROFS, -1); }
    // Accepts only the handle open gave out, so a successful iosClose shows that the driver got
    // its own number back and not some other.
    int close(int handle) override { return handle == 7 ? 0 : -1; }
    long lseek(int, long, int) override { return 0; }
    int ioctl(int, int, std::intptr_t) override { return -1; }
    int openDir(const std::string&) override { return -1; }
    int readDir(int, std::string*) override { return -1; }
    int closeDir(int) override { return -1; }
    int unlink(const std::string&) override { return -1; }
    int rename(const std::string&, const std::string&) override { return -1; }
    int mkdir(const std::string&) override { return -1; }
    int rmdir(const std::string&) override { return -1; }
    int stat(const std::string&, ios::FileStat*) override { return -1; }
};

// Directory reads that wait on the drive's lock, as the history drive's do.
class WaitingDirDriver : public OneFileDriver {
public:
    // The semaphore starts empty and nothing gives it, so readDir blocks until its task is
    // deleted.
    WaitingDirDriver() : lock_(semBCreate(SEM_Q_FIFO, SEM_EMPTY)) {}
    ~WaitingDirDriver() override { semDelete(lock_); }
    int openDir(const std::string&) override { return 3; }
    int readDir(int, std::string*) override { return semTake(lock_, WAIT_FOREVER) == OK ? 0 : -1; }
    int closeDir(int handle) override {
        closed = handle;
        return 0;
    }
    int closed = -1;

private:
    SEM_ID lock_;
};

// Stopping the instrument deletes tasks wherever they wait: one deleted in the middle of a listing
// closes its directory (which would otherwise be lost, and counted as a leak at the process's end).
TEST_F(IosTest, ATaskDeletedWhileReadingADirectoryClosesIt) {
    kernel::clockStart(kernel::ClockMode::Manual);
    const auto driver = std::make_shared<WaitingDirDriver>();
    ASSERT_EQ(ios::iosDevAdd("/history", driver), 0);
    const TASK_ID reader = testsupport::spawnTask([] {
        // dir lives on the task's stack and its destructor closes the directory, so the deletion
        // has to unwind the task rather than just drop it.
        const ios::OpenDir dir = ios::iosOpenDir("/history");
        std::string name;
        ios::iosReadDir(dir.get(), &name);
    });
    ASSERT_NE(reader, ERROR);
    ASSERT_EQ(taskDelete(reader), OK);
    // Lets the deleted task finish unwinding before its traces are checked.
    kernel::clockSettle();
    EXPECT_TRUE(taskIsGone(reader));
    EXPECT_EQ(driver->closed, 3);
    ios::iosDevDelete("/history");
    kernel::clockShutdown();
}

TEST_F(IosTest, InstalledDeviceServesItsPaths) {
    ASSERT_EQ(ios::iosDevAdd("/history", std::make_shared<OneFileDriver>()), 0);
    EXPECT_EQ(ios::iosDevAdd("/history", std::make_shared<OneFileDriver>()), -1);
    EXPECT_EQ(ios::iosDevAdd("history", std::make_shared<OneFileDriver>()), -1);
    const int fd = ios::iosOpen("/history/file", O_RDONLY);
    ASSERT_GE(fd, 0);
    char c = 0;
    EXPECT_EQ(ios::iosRead(fd, &c, 1), 1);
    EXPECT_EQ(c, 'h');
    EXPECT_EQ(ios::iosWrite(fd, "x", 1), -1);
    EXPECT_EQ(ios::iosClose(fd), 0);
    EXPECT_EQ(ios::iosOpen("/history/other", O_RDONLY), -1);
    EXPECT_FALSE(ios::iosHostPath("/history/file"));
    EXPECT_EQ(ios::iosDevDelete("/history"), 0);
    EXPECT_EQ(ios::iosOpen("/history/file", O_RDONLY), -1);
}

}  // namespace

namespace {

TEST_F(IosTest, HistoryFolderKeepsAttributeBytesAndReportsVolumeSizes) {
    ASSERT_EQ(ios::iosMountHistoryFolder(state()), 0);
    ASSERT_EQ(ios::iosMkdir("/history/sub"), 0);
    int fd = ios::iosOpen("/history/sub/a.uhh", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ios::FileStat st;
    ASSERT_EQ(ios::iosFstat(fd, &st), 0);
    EXPECT_EQ(st.attributes, 0) << "a new file carries no attribute";
    EXPECT_EQ(ios::iosIoctl(fd, ios::kFioAttribSet, 0x24), 0);
    EXPECT_EQ(ios::iosClose(fd), 0);

    // Survives a remount, as after a restart.
    ios::iosReset();
    ASSERT_EQ(ios::iosMountStateDir(state()), 0);
    ASSERT_EQ(ios::iosMountHistoryFolder(state()), 0);
    fd = ios::iosOpen("/history/sub/a.uhh", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ios::iosFstat(fd, &st), 0);
    EXPECT_EQ(st.attributes, 0x24);
    // Setting replaces the whole byte: 0x24 followed by 0x01 reads 0x01 and not 0x25. A descriptor
    // opened read-only is enough for it.
    EXPECT_EQ(ios::iosIoctl(fd, ios::kFioAttribSet, 0x01), 0);
    ASSERT_EQ(ios::iosFstat(fd, &st), 0);
    EXPECT_EQ(st.attributes, 0x01);
    EXPECT_EQ(ios::iosClose(fd), 0);

    ios::FsStat fs;
    ASSERT_EQ(ios::iosStatfs("/history", &fs), 0);
    EXPECT_GT(fs.blockSize, 0u);
    EXPECT_GT(fs.totalBlocks, 0u);
    EXPECT_LE(fs.freeBlocks, fs.totalBlocks);

    // The other state folders keep no attributes: setting one is refused.
    fd = ios::iosOpen("/system/x", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ios::iosIoctl(fd, ios::kFioAttribSet, 0x20), -1);
    EXPECT_EQ(ios::iosClose(fd), 0);
}

TEST_F(IosTest, HistoryFolderGivesWayToAnInstalledHistoryDevice) {
    const auto other = ios::makeHostFolderDriver(state() + "/usb0");
    ASSERT_EQ(ios::iosDevAdd("/history", other), 0);
    EXPECT_EQ(ios::iosMountHistoryFolder(state()), 0);
    EXPECT_FALSE(std::filesystem::exists(state() + "/history"));
}

}  // namespace

namespace {

// A folder volume of 8 blocks (4096 bytes) holding keep (1000 bytes, 2 blocks), the folder d
// (1 block) and a filler of fill bytes, all written behind the driver as the host may.
struct WriteCase {
    const char* name;
    std::size_t fill;
    const char* file;
    int flags;
    long offset;  // where the write starts; -1 where the open leaves it
    std::size_t bytes;
    bool fits;
};

// Mounts a folder as /vol with a fixed capacity. TEST_F works on this parameterised fixture as
// long as the test does not call GetParam, which has a value just under TEST_P.
class FolderVolume : public ::testing::TestWithParam<WriteCase> {
protected:
    static constexpr std::uint64_t kCapacity = 4096;

    void SetUp() override {
        std::filesystem::create_directories(folder() + "/d");
        std::ofstream(folder() + "/keep", std::ios::binary) << std::string(1000, 'k');
        ios::iosReset();
        ASSERT_EQ(ios::iosMountFolder("/vol", folder(), kCapacity), 0);
    }
    void TearDown() override { ios::iosReset(); }
    std::string folder() const { return dir.path().string() + "/vol"; }
    // The temporary stream is closed at the end of the statement, so the bytes are on the host
    // before the next call. A size of 0 makes no file.
    void fill(std::size_t bytes) const {
        if (bytes != 0) std::ofstream(folder() + "/fill", std::ios::binary) << std::string(bytes, 'f');
    }
    std::string text(const char* name) const {
        std::ifstream in(folder() + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    ios::FsStat statfs() const {
        ios::FsStat fs;
        EXPECT_EQ(ios::iosStatfs("/vol", &fs), 0);
        return fs;
    }
    testsupport::TempDir dir;
};

TEST_P(FolderVolume, AWriteThatWouldNotFitIsRefusedWholeAndHarmsNothing) {
    const WriteCase& c = GetParam();
    // Written after the mount, so the cases depend on the volume counting at its first use and not
    // when it is mounted.
    fill(c.fill);
    const std::string fillBefore = text("fill");
    const std::string keepBefore = text("keep");
    // Taken before the open. A new file is created empty and takes no block, so the same figure
    // has to come back after a refused write.
    const std::uint32_t freeBefore = statfs().freeBlocks;
    const int fd = ios::iosOpen((std::string("/vol/") + c.file).c_str(), c.flags);
    ASSERT_GE(fd, 0);
    if (c.offset >= 0) {
        ASSERT_EQ(ios::iosLseek(fd, c.offset, SEEK_SET), c.offset);
    }
    const std::string bytes(c.bytes, 'w');
    errno = 0;
    const long written = ios::iosWrite(fd, bytes.data(), bytes.size());
    // Saved at once, since the close below may change errno.
    const int error = errno;
    EXPECT_EQ(ios::iosClose(fd), 0);
    EXPECT_EQ(text("fill"), fillBefore);
    if (c.fits) {
        EXPECT_EQ(written, static_cast<long>(c.bytes));
        return;
    }
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(text("keep"), keepBefore);
    EXPECT_EQ(text("new"), "");
    EXPECT_EQ(statfs().freeBlocks, freeBefore);
}

constexpr int kNew = O_CREAT | O_WRONLY | O_TRUNC;
constexpr int kAppend = O_WRONLY | O_APPEND;

// Without a filler 5 blocks are free, 2560 bytes; 2561 would need a sixth. A filler of 2560 fills
// the volume: keep ends at 1000 in a block that runs to 1024, so 24 more bytes fit and 25 do not,
// and O_TRUNC gives back the 2 blocks that the rewrite needs. With 2048 one block is free: a byte
// at 1536 makes the file 1537 long, 4 blocks and so 2 more, while a byte at 1024 needs just the
// one.
INSTANTIATE_TEST_SUITE_P(
    AroundTheCapacity, FolderVolume,
    ::testing::Values(WriteCase{"FillsTheLastBlock", 0, "new", kNew, -1, 2560, true},
                      WriteCase{"OneByteMore", 0, "new", kNew, -1, 2561, false},
                      WriteCase{"FullVolumeAppendWithinTheFilesLastBlock", 2560, "keep", kAppend, -1, 24, true},
                      WriteCase{"FullVolumeAppendIntoANewBlock", 2560, "keep", kAppend, -1, 25, false},
                      WriteCase{"FullVolumeRewriteInPlace", 2560, "keep", O_WRONLY, -1, 1000, true},
                      WriteCase{"FullVolumeTruncateThenRewrite", 2560, "keep", O_WRONLY | O_TRUNC, -1, 1000, true},
                      WriteCase{"FullVolumeNewFile", 2560, "new", kNew, -1, 1, false},
                      WriteCase{"PastTheEndTakesTheGapToo", 2048, "keep", O_WRONLY, 1536, 1, false},
                      WriteCase{"PastTheEndIntoTheLastFreeBlock", 2048, "keep", O_WRONLY, 1024, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderVolume, StatfsGivesTheVolumesOwnFiguresAndAFolderNeedsABlock) {
    ios::FsStat fs = statfs();
    EXPECT_EQ(fs.blockSize, 512u);
    EXPECT_EQ(fs.totalBlocks, 8u);
    EXPECT_EQ(fs.freeBlocks, 5u);  // keep 2, d 1
    ASSERT_EQ(ios::iosMkdir("/vol/d/e"), 0);
    EXPECT_EQ(statfs().freeBlocks, 4u);
    const int fd = ios::iosOpen("/vol/fill", O_CREAT | O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ios::iosWrite(fd, std::string(2048, 'f').data(), 2048), 2048);
    EXPECT_EQ(ios::iosClose(fd), 0);
    EXPECT_EQ(statfs().freeBlocks, 0u);
    errno = 0;
    EXPECT_EQ(ios::iosMkdir("/vol/d/f"), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(std::filesystem::exists(folder() + "/d/f"));
    // More than the capacity (left by an older instrument, say) is kept and reads as full.
    fill(8192);
    // Mounting over a name in use is accepted here, unlike iosDevAdd, and starts a new count. The
    // files now take 20 blocks of 8, so the free figure must stop at 0 instead of wrapping below
    // it.
    ASSERT_EQ(ios::iosMountFolder("/vol", folder(), kCapacity), 0);
    EXPECT_EQ(statfs().freeBlocks, 0u);
    EXPECT_EQ(text("fill").size(), 8192u);
    // A folder without a capacity reports the host disk.
    ASSERT_EQ(ios::iosMountFolder("/vol", folder(), 0), 0);
    EXPECT_NE(statfs().totalBlocks, 8u);
}

// The count a volume keeps through its own calls is the one a fresh walk of the folder gives.
TEST_F(FolderVolume, TheRunningCountFollowsEveryChangeAsAFreshCountWould) {
    constexpr std::uint64_t kLarge = 1 << 20;
    ASSERT_EQ(ios::iosMountFolder("/big", folder(), kLarge), 0);
    auto write = [](const char* path, int flags, long offset, std::size_t bytes) {
        const int fd = ios::iosOpen(path, flags);
        if (fd < 0) return false;
        const bool ok = (offset < 0 || ios::iosLseek(fd, offset, SEEK_SET) == offset) &&
                        ios::iosWrite(fd, std::string(bytes, 'x').data(), bytes) == static_cast<long>(bytes);
        // The close is evaluated first, so the descriptor is released even when the write failed.
        return ios::iosClose(fd) == 0 && ok;
    };
    struct Step {
        const char* name;
        std::function<bool()> run;
    };
    // Each step builds on the ones before: a grows from 2 blocks to 3 (1100 bytes) and shrinks to
    // 1, b takes 10 for its 5001 bytes, gap included, and renaming it over n/x gives back the 2
    // blocks of the replaced file. n can be removed since x has moved out by then. The last two
    // steps must fail and leave the count alone.
    const Step steps[] = {
        {"a new file", [&] { return write("/big/a", kNew, -1, 1000); }},
        {"appended into a new block", [&] { return write("/big/a", kAppend, -1, 100); }},
        {"written past its end", [&] { return write("/big/b", kNew, 5000, 1); }},
        {"rewritten in place", [&] { return write("/big/b", O_WRONLY, 0, 300); }},
        {"truncated on open", [&] { return write("/big/a", O_WRONLY | O_TRUNC, -1, 10); }},
        {"a folder", [] { return ios::iosMkdir("/big/n") == 0; }},
        {"a file in it", [&] { return write("/big/n/x", kNew, -1, 700); }},
        {"renamed over another", [] { return ios::iosRename("/big/b", "/big/n/x") == 0; }},
        {"renamed to a new name", [] { return ios::iosRename("/big/n/x", "/big/y") == 0; }},
        {"a removed file", [] { return ios::iosUnlink("/big/a") == 0; }},
        {"a removed folder", [] { return ios::iosRmdir("/big/n") == 0; }},
        {"a file not there", [] { return ios::iosUnlink("/big/a") == -1; }},
        {"a folder not empty", [] { return ios::iosRmdir("/big/d") == -1; }},
    };
    // Makes d non-empty for the last step, and is written before the first statfs, after which
    // changes go just through /big.
    std::ofstream(folder() + "/d/inner") << "z";
    ios::FsStat kept;
    // Starts the running count; otherwise the first step's change would be caught by the first
    // walk and not tested.
    ASSERT_EQ(ios::iosStatfs("/big", &kept), 0);
    for (const Step& step : steps) {
        ASSERT_TRUE(step.run()) << step.name;
        ASSERT_EQ(ios::iosStatfs("/big", &kept), 0);
        // Remounting drops what /fresh knew and forces a new walk. The capacity is the same, so
        // the free figures can be compared directly.
        ASSERT_EQ(ios::iosMountFolder("/fresh", folder(), kLarge), 0);
        ios::FsStat fresh;
        ASSERT_EQ(ios::iosStatfs("/fresh", &fresh), 0);
        EXPECT_EQ(kept.freeBlocks, fresh.freeBlocks) << step.name;
    }
}

// Changes behind the volume are seen when the stick comes back or a host path was handed out.
TEST_F(FolderVolume, AStickPulledAndBackOrAHostPathHandedOutIsCountedAfresh) {
    EXPECT_EQ(statfs().freeBlocks, 5u);
    const std::string pulled = dir.path().string() + "/pulled";
    std::filesystem::rename(folder(), pulled);
    ios::FsStat fs;
    EXPECT_EQ(ios::iosStatfs("/vol", &fs), -1) << "no stick";
    // Removed while the volume is away, so nothing but a new count can tell: 8 blocks less the one
    // for d leaves 7.
    std::filesystem::remove(pulled + "/keep");
    std::filesystem::rename(pulled, folder());
    EXPECT_EQ(statfs().freeBlocks, 7u) << "only d is left";

    // A path is given for a file that does not exist yet, and from then on the caller may write
    // unseen by the volume.
    const std::optional<std::string> host = ios::iosHostPath("/vol/behind");
    ASSERT_TRUE(host);
    std::ofstream(*host) << std::string(1024, 'b');
    EXPECT_EQ(statfs().freeBlocks, 5u);
}

}  // namespace
