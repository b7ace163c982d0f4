// The ustar reader: what it extracts, and every member it refuses.
#include "upgrade/tar_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ios/ios.h"
#include "package_builder.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using upgrade_test::Member;

// Runs tarExtract over two host folders mounted as ios drives: extract writes an archive into the
// first, opens it through its ios path and unpacks it into the second, and the tests then look at
// the resulting host files directly. The temporary folder is built before SetUp and removed after
// TearDown, so it outlives both mounts. A good archive has to return 0 and a refused one -1.
class TarExtract : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "in");
        fs::create_directories(dir_.path() / "out");
        ASSERT_EQ(ios::iosMountFolder("/in", (dir_.path() / "in").string(), 0), 0);
        // The target gets 32 MiB, 33554432 bytes; MemberOverTheRamDiskFails sends a member one
        // byte larger.
        ASSERT_EQ(ios::iosMountFolder("/ramDrv:0", (dir_.path() / "out").string(), 32ull << 20), 0);
    }
    void TearDown() override { ios::iosReset(); }
    int extract(const std::string& archive) {
        upgrade_test::writeFile((dir_.path() / "in" / "a.tar").string(), archive);
        const int fd = ios::iosOpen("/in/a.tar", O_RDONLY);
        const int rc = upgrading::tarExtract(fd, "/ramDrv:0/");
        ios::iosClose(fd);
        return rc;
    }
    fs::path out(const std::string& name) const { return dir_.path() / "out" / name; }
    testsupport::TempDir dir_;
};

TEST_F(TarExtract, FilesAndFoldersLandRelativeToTheTarget) {
    testing::internal::CaptureStdout();
    // The 1500 byte member fills three 512 byte blocks, 1536 bytes, so the exact comparison below
    // also shows that the 36 bytes of padding are dropped. deep/er/file has no folder members
    // before it, so its parents must be made on the way, and long.bin must land under its header's
    // prefix.
    EXPECT_EQ(extract(upgrade_test::tarArchive({{"upgrade.xml", "<upgrade/>"},
                                                {"web", "", '5'},
                                                {"./web/index.html", std::string(1500, 'h')},
                                                {"deep/er/file", "x"},
                                                {"long.bin", "p", '0', "some/prefix"}})),
              0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(upgrade_test::readFile(out("upgrade.xml").string()), "<upgrade/>");
    EXPECT_EQ(upgrade_test::readFile(out("web/index.html").string()), std::string(1500, 'h'));
    EXPECT_EQ(upgrade_test::readFile(out("deep/er/file").string()), "x");
    EXPECT_EQ(upgrade_test::readFile(out("some/prefix/long.bin").string()), "p");
}

TEST_F(TarExtract, RefusedMembersFailTheExtraction) {
    struct Case {
        const char* label;
        std::string archive;
    };
    // The 1024 zero bytes are the two empty blocks that end an archive, which leaves the checksum
    // as the reason for the refusal.
    std::string badChecksum = upgrade_test::tarHeader({"a", ""}, true) + std::string(1024, '\0');
    const Case cases[] = {
        {"absolute name", upgrade_test::tarArchive({{"/etc/passwd", "x"}})},
        {"climbing name", upgrade_test::tarArchive({{"a/../../x", "x"}})},
        {"climbing prefix", upgrade_test::tarArchive({{"x", "x", '0', ".."}})},
        {"hard link", upgrade_test::tarArchive({{"l", "", '1'}})},
        {"symbolic link", upgrade_test::tarArchive({{"l", "", '2'}})},
        {"character device", upgrade_test::tarArchive({{"d", "", '3'}})},
        {"block device", upgrade_test::tarArchive({{"d", "", '4'}})},
        {"extension header", upgrade_test::tarArchive({{"x", "", 'x'}})},
        {"damaged checksum", badChecksum},
        {"no end marker", upgrade_test::tarArchive({{"a", "x"}}, false)},
        {"member cut short", upgrade_test::tarArchive({{"a", std::string(2000, 'a')}}, false).substr(0, 1024)},
        {"empty stream", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        testing::internal::CaptureStdout();
        EXPECT_EQ(extract(k.archive), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(fs::exists(dir_.path() / "etc"));
        // From the target folder out, both a/../../x and ../x resolve to x beside it, so an
        // escaped member would show up here.
        EXPECT_FALSE(fs::exists(dir_.path() / "x"));
    }
}

TEST_F(TarExtract, MemberOverTheRamDiskFails) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(extract(upgrade_test::tarArchive({{"big", std::string((32u << 20) + 1, 'b')}})), -1);
    testing::internal::GetCapturedStdout();
}

}  // namespace
