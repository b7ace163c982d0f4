// The file menu's integrity test on a small drive, on one that reads wrong bytes back, and the
// removal of its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/console_menus.h"
#include "ios/ios.h"
#include "menu_script.h"
#include "testsupport/build_paths.h"
#include "testsupport/golden.h"

namespace {

namespace fs = std::filesystem;
using menutest::MenuScript;

constexpr std::uint64_t kFile = 262144;
const fs::path kGolden = QM_GOLDEN_DIR;

// /system as a volume of the given size (in 256 KiB files), on a folder of its own.
fs::path smallSystemDrive(const MenuScript& s, std::uint64_t files, std::uint64_t extra = 0) {
    const fs::path folder = s.dir().path() / "small";
    fs::create_directories(folder);
    EXPECT_EQ(ios::iosMountFolder("/system", folder.string(), files * kFile + extra), 0);
    return folder;
}

TEST(IntegrityTest, WritesAndVerifiesEveryFileUntilALineIsTyped) {
    MenuScript s;
    ASSERT_TRUE(s.ok());
    const fs::path folder = smallSystemDrive(s, 3, 4096);
    s.typeAhead(" ");
    ASSERT_TRUE(s.run(showSerialMenu, {"4", "2", "/system", "9", "q", "99", "99"}, 1));
    const std::string out = s.console();
    EXPECT_NE(
        out.find("Enter Q to quit\r\n/system/fstf01 written\r\n/system/fstf02 written\r\n/system/fstf03 written\r\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find(" bad "), std::string::npos);
    for (int k = 1; k <= 3; ++k) {
        const fs::path file = folder / ("fstf0" + std::to_string(k));
        ASSERT_EQ(fs::file_size(file), kFile);
        std::ifstream in(file, std::ios::binary);
        EXPECT_EQ(in.get(), k);
    }
    // Removing them clears /system.
    ASSERT_TRUE(s.run(removeIntegrityTestFiles, {}));
    EXPECT_FALSE(fs::exists(folder / "fstf01"));
}

TEST(IntegrityTest, AFullDriveStopsTheFirstCycleAndOtherDrivesAreNotTested) {
    MenuScript s;
    const fs::path folder = smallSystemDrive(s, 2);
    std::ofstream(folder / "big.bin", std::ios::binary) << std::string(kFile + kFile / 2, 'b');
    s.typeAhead(" ");
    ASSERT_TRUE(s.run(showSerialMenu, {"4", "2", "/system", "9", "2", "/usb0", "9", "99", "99"}, 1));
    const std::string out = s.console();
    EXPECT_NE(out.find("File system full: test aborted\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/usb0 drive not installed\r\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(folder / "fstf01"));
    EXPECT_TRUE(fs::exists(folder / "big.bin"));
}

// A host-folder drive whose reads of one file give wrong bytes at set offsets, as a worn flash
// block would; what is written is stored as it was given.
class WrongByteDrive : public ios::Driver {
public:
    struct Fault {
        long offset;
        char value;
    };
    WrongByteDrive(std::shared_ptr<ios::Driver> inner, std::string file, std::vector<Fault> faults)
        : inner_(std::move(inner)), file_(std::move(file)), faults_(std::move(faults)) {}

    int open(const std::string& path, int flags, int mode) override {
        const int h = inner_->open(path, flags, mode);
        if (h >= 0) positions_[h] = path == file_ ? 0 : -1;
        return h;
    }
    long read(int handle, char* buffer, std::size_t length) override {
        const long got = inner_->read(handle, buffer, length);
        long& at = positions_[handle];
        if (got <= 0 || at < 0) return got;
        for (const Fault& f : faults_) {
            if (f.offset >= at && f.offset < at + got) buffer[f.offset - at] = f.value;
        }
        at += got;
        return got;
    }
    long write(int handle, const char* buffer, std::size_t length) override {
        return inner_->write(handle, buffer, length);
    }
    int close(int handle) override {
        positions_.erase(handle);
        return inner_->close(handle);
    }
    long lseek(int handle, long offset, int whence) override {
        const long to = inner_->lseek(handle, offset, whence);
        if (to >= 0 && positions_[handle] >= 0) positions_[handle] = to;
        return to;
    }
    int ioctl(int handle, int function, std::intptr_t arg) override { return inner_->ioctl(handle, function, arg); }
    int openDir(const std::string& path) override { return inner_->openDir(path); }
    int readDir(int handle, std::string* name) override { return inner_->readDir(handle, name); }
    int closeDir(int handle) override { return inner_->closeDir(handle); }
    int unlink(const std::string& path) override { return inner_->unlink(path); }
    int rename(const std::string& from, const std::string& to) override { return inner_->rename(from, to); }
    int mkdir(const std::string& path) override { return inner_->mkdir(path); }
    int rmdir(const std::string& path) override { return inner_->rmdir(path); }
    int stat(const std::string& path, ios::FileStat* out) override { return inner_->stat(path, out); }

private:
    std::shared_ptr<ios::Driver> inner_;
    std::string file_;
    std::vector<Fault> faults_;
    std::map<int, long> positions_;  // read position of each handle on the file, -1 for others
};

// Every run of equal wrong bytes is reported, in the first cycle and again in the second, which
// then ends the test: runs split where the wrong value changes, and the last byte counts.
TEST(IntegrityTest, WrongBytesAreReportedAsRunsAndEndTheSecondCycle) {
    MenuScript s;
    ASSERT_TRUE(s.ok());
    const fs::path folder = s.dir().path() / "small";
    fs::create_directories(folder);
    const std::vector<WrongByteDrive::Fault> faults = {
        {0x10, 0x5A}, {0x11, 0x5A}, {0x12, 0x5A}, {0x13, 0x5A},
        {0x20, 0x11}, {0x21, 0x11}, {0x22, 0x12}, {0x3FFFF, 0x00},
    };
    ios::iosDevDelete("/system");
    ASSERT_EQ(ios::iosDevAdd("/system", std::make_shared<WrongByteDrive>(
                                            ios::makeHostFolderDriver(folder.string(), false, 3 * kFile + 4096),
                                            "fstf02", faults)),
              0);
    s.typeAhead(" ");
    ASSERT_TRUE(s.run(showSerialMenu, {"4", "2", "/system", "9", "99", "99"}, 1));
    std::string out = s.console();
    const std::size_t from = out.find("Enter Q to quit");
    ASSERT_NE(from, std::string::npos) << out;
    out = out.substr(from, out.find('*', from) - from);
    std::erase(out, '\r');
    EXPECT_TRUE(testsupport::golden::matches(kGolden / "integrity_wrong_bytes.txt", out)) << out;
    std::ifstream stored(folder / "fstf02", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), std::string(kFile, 2)) << "stored as written";
}

}  // namespace
