// Directories, their files and the descriptor table, in memory: ids across the wrap, removing files
// from the front, snapshot listings, listings and descriptors of objects that went, double closes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hffs/hffs_dir_desc.h"
#include "hffs/hffs_group.h"

namespace {

// fileName() and filePath() repeat these sixteen digits inside every name, so a change here has to
// be made in the format string below as well.
constexpr const char* kDirectoryDir = "1F2E3D3007000041";
constexpr u32 kDirectoryNow = 1700000000;

// Eight padded digits keep names the same length for any n of up to eight digits: fileName(2) is
// x~00000002_1F2E3D3007000041.uhh, 31 characters, well inside the 64-byte buffer.
std::string fileName(int n) {
    char name[64];
    std::snprintf(name, sizeof name, "x~%08d_1F2E3D3007000041.uhh", n);
    return name;
}
std::string filePath(int n) { return std::string("/") + kDirectoryDir + "/" + fileName(n); }

// A group no drive backs: enough for what lives in memory only.
class HffsDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed clock lets a test compare a file's creation time with kDirectoryNow exactly.
        hffs::setTimeFunction([] { return kDirectoryNow; });
    }
    // The time function is set through a free function and so outlives the fixture; without this
    // reset, later tests in the same program would keep the fixed clock.
    void TearDown() override { hffs::setTimeFunction(nullptr); }

    // Call it once per test: it expects the directory to be new. Files are named by position, not
    // by id, so {5, 6} gives fileName(1) and fileName(2). The checks are EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    HffsDirectory* dirWithFiles(std::initializer_list<u32> ids) {
        HffsDirectory* dir = nullptr;
        EXPECT_EQ(dirs.locateElseAddDir(kDirectoryDir, &dir, &group), hffsDirCreated);
        int n = 0;
        for (u32 id : ids) {
            HffsFile* file = nullptr;
            EXPECT_EQ(dir->buildFile(fileName(++n).c_str(), 27, &file), hffsOk);
            // Setting the id by hand bypasses the group's counter, so a test can choose gaps and
            // wraps freely.
            file->setFileId(id);
        }
        return dir;
    }
    // Names are copied into strings, so the result stays valid when files are removed afterwards.
    // The loop walks raw list nodes, and toItem() turns each node back into its file.
    std::vector<std::string> names(HffsDirectory* dir) {
        std::vector<std::string> out;
        for (LiteListNode* n = dir->files().files().LiteList::firstItem(); n != nullptr; n = n->next) {
            out.emplace_back(LiteLinkedList<HffsFile>::toItem(n)->fileName());
        }
        return out;
    }

    // The directories are given a pointer to group, so group is declared first: members are
    // destroyed in reverse order and dirs goes before it.
    HffsGroup group{7, nullptr};
    HffsMultiDirs dirs;
};

// A directory covers the ids from its first file to its last. After a wrap the first id is
// numerically larger than the last, so a plain first <= id <= last test would reject 0xFFFFFFFF in
// the range 0xFFFFFFFE to 2. An id within the range can still be missing, as 7 is between 6 and 8.
TEST_F(HffsDirectoryTest, FileIdsAreFoundOnlyInsideTheirRangeAlsoAcrossTheWrap) {
    struct Case {
        std::initializer_list<u32> ids;
        u32 wanted;
        bool found;
    } const cases[] = {
        {{5, 6, 8}, 6, true},
        {{5, 6, 8}, 7, false},  // a gap inside the range
        {{5, 6, 8}, 4, false},
        {{5, 6, 8}, 9, false},
        {{0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, 0xFFFFFFFF, true},
        {{0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, 2, true},
        {{0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, 3, false},
        {{0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, 0xFFFFFFFD, false},
        {{}, 1, false},
    };
    for (const Case& c : cases) {
        // Each case gets its own directory table, so ids from an earlier case cannot be found by a
        // later one.
        HffsMultiDirs fresh;
        HffsDirectory* dir = nullptr;
        fresh.locateElseAddDir(kDirectoryDir, &dir, &group);
        int n = 0;
        for (u32 id : c.ids) {
            HffsFile* file = nullptr;
            dir->buildFile(fileName(++n).c_str(), 27, &file);
            file->setFileId(id);
        }
        HffsFile* file = nullptr;
        HffsDirectory* where = nullptr;
        EXPECT_EQ(fresh.locateFileId(c.wanted, &file, &where), c.found ? hffsOk : hffsFileNotFound) << c.wanted;
        // For a miss it is enough that file does not point at the wanted id; a hit needs both a
        // file and the right id.
        EXPECT_EQ(file != nullptr && file->fileId() == c.wanted, c.found);
    }
}

TEST_F(HffsDirectoryTest, RemovingANewerFileTakesTheOlderOnesAndTheLastTakesTheDirectory) {
    HffsDirectory* dir = dirWithFiles({1, 2, 3});
    HffsFile* second = nullptr;
    ASSERT_EQ(dir->locateFile(HffsPathname(filePath(2).c_str()), &second), hffsOk);
    // File 1 is still there, so the call removes 1 and 2 and then reports hffsNotOldest. That
    // status does not mean that nothing was removed.
    EXPECT_EQ(dirs.removeFileRuntime(dir, second, true), hffsNotOldest);
    EXPECT_EQ(names(dir), std::vector<std::string>{fileName(3)});

    HffsFile* third = dir->firstFile();
    EXPECT_EQ(dirs.removeFileRuntime(dir, third, true), hffsOk);
    EXPECT_EQ(dirs.dirCount(), 0U) << "a directory goes with its last file";
    // Both pointers refer to objects that have gone, so the call has to recognise the directory by
    // its address and must not read through it.
    EXPECT_EQ(dirs.removeFileRuntime(dir, third, true), hffsDirNotFound);
}

TEST_F(HffsDirectoryTest, PathsMatchWithoutCaseAndWithAnySeparators) {
    HffsDirectory* dir = dirWithFiles({1});
    HffsFile* file = nullptr;
    HffsDirectory* found = nullptr;
    for (const char* path : {"\\1F2E3D3007000041\\X~00000001_1F2E3D3007000041.UHH",
                             "//1f2e3d3007000041/x~00000001_1f2e3d3007000041.uhh"}) {
        EXPECT_EQ(dirs.locateFile(HffsPathname(path), &file, &found), hffsOk) << path;
        EXPECT_EQ(found, dir);
    }
    // Only the last digit of the directory differs, and that alone decides the status: a missing
    // directory is told apart from a missing file in an existing one, which the next check covers.
    EXPECT_EQ(dirs.locateFile(HffsPathname("/1F2E3D3007000042/x~00000001_1F2E3D3007000041.uhh"), &file, &found),
              hffsDirNotFound);
    EXPECT_EQ(dirs.locateFile(HffsPathname(filePath(2).c_str()), &file, &found), hffsFileNotFound);
    EXPECT_EQ(dirs.makeDir(HffsPathname("/1f2e3d3007000041"), &group), nullptr) << "exists already";
    EXPECT_EQ(dirs.removeDirRuntime(dir), hffsDirNotEmpty);
}

TEST_F(HffsDirectoryTest, ListingIsASnapshotAndAGoneDirectoryIsReportedNotRead) {
    HffsDirectory* dir = dirWithFiles({1, 2});
    HffsMultiDescs descs;
    HffsDescriptor* desc = nullptr;
    ASSERT_EQ(descs.openDir(dir, 0, &desc), hffsOk);
    // The cast holds because openDir() made this descriptor; the table hands out every kind as the
    // base type.
    auto* listing = static_cast<HffsDirDesc*>(desc);
    HffsFile* later = nullptr;
    ASSERT_EQ(dir->buildFile(fileName(3).c_str(), 27, &later), hffsOk);

    char path[300];
    ASSERT_EQ(listing->fullPathname(path), hffsOk);
    EXPECT_STREQ(path, "\\1F2E3D3007000041");
    HffsStat stat{};
    ASSERT_EQ(listing->fileStatus(&stat), hffsOk);
    EXPECT_EQ(stat.mode, 0x4000);
    std::vector<std::string> listed;
    while (const char* name = listing->nextEntry()) listed.emplace_back(name);
    EXPECT_EQ(listed, (std::vector<std::string>{fileName(1), fileName(2)})) << "a file created later is not listed";
    EXPECT_EQ(listing->nextEntry(), nullptr);

    dirs.removeAllRuntimes();  // the directory and its files go (ASan: nothing freed is read)
    EXPECT_EQ(listing->validateDir(), hffsDirNotFound);
    EXPECT_EQ(listing->fullPathname(path), hffsDirNotFound);
    EXPECT_EQ(listing->fileStatus(&stat), hffsDirNotFound);
    // Losing its directory does not close a descriptor. It stays in the table until its owner
    // closes it, and only the first close succeeds.
    EXPECT_TRUE(descs.locate(desc));
    EXPECT_EQ(descs.close(desc), hffsOk);
    EXPECT_EQ(descs.close(desc), hffsNotOpen) << "a second close";
    EXPECT_FALSE(descs.locate(desc));
}

TEST_F(HffsDirectoryTest, CreatingAnExistingNameLeavesTheDirectoryAsItWas) {
    HffsFile* file = nullptr;
    HffsDirectory* dir = nullptr;
    ASSERT_EQ(dirs.createFile(HffsPathname(filePath(1).c_str()), &file, &dir, &group), hffsOk);
    EXPECT_EQ(file->fileId(), 1U) << "ids start at 1";
    EXPECT_EQ(file->createTime(), kDirectoryNow);
    // The refused call gets the same file and dir variables, and dir is used again below, so a
    // failure must not leave it pointing elsewhere.
    EXPECT_EQ(dirs.createFile(HffsPathname(filePath(1).c_str()), &file, &dir, &group), hffsFileExists);
    EXPECT_EQ(dirs.dirCount(), 1U);
    EXPECT_EQ(names(dir), std::vector<std::string>{fileName(1)});
    HffsFile* second = nullptr;
    ASSERT_EQ(dirs.createFile(HffsPathname(filePath(2).c_str()), &second, &dir, &group), hffsOk);
    // The refused creation used up no id: the next new file gets 2, not 3.
    EXPECT_EQ(second->fileId(), 2U);
}

TEST(HffsGroupFileIds, StartAtOneAndSkipZeroAcrossTheWrap) {
    HffsGroup group(0, nullptr);
    EXPECT_EQ(group.nextFileId(), 1U);
    EXPECT_EQ(group.nextFileId(), 2U);
    group.previousFileId();
    group.previousFileId();
    EXPECT_EQ(group.nextFileId(), 1U) << "taking back the first id restores the start";
    // Noting an id moves the counter there, so the next one is 0xFFFFFFFF and the one after it is
    // 1, because 0 is skipped.
    group.noteFileId(0xFFFFFFFE);
    EXPECT_EQ(group.nextFileId(), 0xFFFFFFFFU);
    EXPECT_EQ(group.nextFileId(), 1U);
    EXPECT_EQ(HffsGroup::checkNextFileId(0xFFFFFFFF), 1U);
    EXPECT_EQ(HffsGroup::checkNextFileId(7), 8U);
}

}  // namespace
