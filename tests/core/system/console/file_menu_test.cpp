// The file menu's integrity test on a small drive and the removal of its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "console/console_menus.h"
#include "ios/ios.h"
#include "menu_script.h"

namespace {

namespace fs = std::filesystem;
using menutest::MenuScript;

constexpr std::uint64_t kFile = 262144;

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

}  // namespace
