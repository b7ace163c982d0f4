// The I/O system: device table, host folders of the state directory, and paths leaving a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "ios/ios.h"
#include "testsupport/temp_dir.h"

namespace {

class IosTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"startup", "system", "usb0"}) std::filesystem::create_directories(state() + "/" + d);
        ios::iosReset();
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
    std::ofstream(state() + "/board.toml") << "secret";
    struct Case {
        const char* path;
        int error;
    };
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
    std::filesystem::create_symlink(state() + "/board.toml", state() + "/usb0/escape");
    EXPECT_EQ(ios::iosOpen("/usb0/escape", O_RDONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(ios::iosHostPath("/usb0/escape"));
    EXPECT_EQ(ios::iosRename("/system/x", "/usb0/x"), -1);
    EXPECT_EQ(errno, EXDEV);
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
    ios::Dir* d = ios::iosOpenDir("/startup/logs");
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
    int open(const std::string& path, int, int) override { return path == "file" ? 7 : (errno = ENOENT, -1); }
    long read(int, char* buffer, std::size_t length) override {
        if (length > 0) buffer[0] = 'h';
        return length > 0 ? 1 : 0;
    }
    long write(int, const char*, std::size_t) override { return (errno = EROFS, -1); }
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
