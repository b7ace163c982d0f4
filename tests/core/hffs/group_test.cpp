// Groups on the in-memory flash through restarts: dead tails, deletes of the only, the oldest and a
// newer file, an unreadable newest block, too few free blocks, a busy newest file, a delete with no
// block left at all, group numbers out of range and the diagnostics texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "hffs_group_fixture.h"

namespace {

using hffs_test::dirName;
using hffs_test::filePath;
using hffs_test::HffsGroupTest;
using hffs_test::kB;
using hffs_test::pattern;
using hffs_test::TestDrive;

// Fills group 7's first block to within 10 bytes, so that the end record which the next create has
// to write goes to a new block. The first session checks the layout in memory, the second that a
// scan of the flash leads to the same files and block count.
TEST_F(HffsGroupTest, RecordThatDoesNotFitLeavesADeadTailThatARestartMapsOut) {
    const std::string a = filePath(7, 1, 1);
    const std::string b = filePath(7, 1, 2);
    std::string first;
    session([&](TestDrive& d) {
        create(d, a);
        // room() is read after create(), so the start record is already taken off and the data
        // ends exactly 10 bytes before the end of the block.
        first = pattern(room(d, 7) - 10, 1);
        ASSERT_EQ(write(d, a, first), hffsOk);
        ASSERT_EQ(room(d, 7), 10U);
        create(d, b);  // A's end record does not fit: a dead tail, then a fresh block
        HffsLogicalBlocks& c = chain(d, 7);
        ASSERT_EQ(c.blockCount(), 2U);
        // The last block of the chain is the fresh one by now, so the newer block keeps the count
        // of the 10 unused bytes at the end of the block before it.
        EXPECT_EQ(c.pListOfBlocks().lastItem()->whatPadCount(), 10U);
        ASSERT_EQ(write(d, b, pattern(3000, 2)), hffsOk);
        EXPECT_EQ(read(d, a), first);
    });
    session([&](TestDrive& d) {
        EXPECT_EQ(d.buildStatus, hffsOk);
        HffsFile* file = nullptr;
        HffsDirectory* dir = nullptr;
        ASSERT_EQ(d.groups.locateFile(HffsPathname(a.c_str()), &file, &dir), hffsOk);
        EXPECT_TRUE(file->completed());
        EXPECT_EQ(read(d, a), first) << "the tail is not taken for data";
        EXPECT_EQ(read(d, b), pattern(3000, 2));
        EXPECT_EQ(chain(d, 7).blockCount(), 2U);
    });
}

TEST_F(HffsGroupTest, DeletingTheOnlyFileDropsTheGroupAndFreesItsBlocks) {
    const std::string a = filePath(4, 1, 1);
    session([&](TestDrive& d) {
        const u32 freeBefore = d.recycler.numFreeBlocks();
        create(d, a);
        ASSERT_EQ(write(d, a, pattern(2 * kB, 1)), hffsOk);
        // Three blocks, not two: 2 * 4096 = 8192 bytes of data would fill two blocks completely,
        // and the start record needs room as well, so the data runs into a third.
        EXPECT_EQ(d.recycler.numFreeBlocks(), freeBefore - 3);
        EXPECT_EQ(d.groups.deleteFile(HffsPathname(a.c_str())), hffsOk);
        EXPECT_EQ(d.groups.numGroups(), 0U);
        EXPECT_EQ(d.recycler.numFreeBlocks(), freeBefore);
        HffsGroup* group = nullptr;
        EXPECT_EQ(d.groups.locateDir(HffsPathname(std::string("/").append(dirName(4, 1)).c_str()), &group), nullptr);
    });
    session([&](TestDrive& d) { EXPECT_EQ(d.groups.numGroups(), 0U); });
}

// Both ways of marking a file deleted: zeroing its start record, or an attributes record.
class HffsGroupDeleteTest : public HffsGroupTest, public ::testing::WithParamInterface<bool> {
protected:
    // The base class fills config first and the parameter goes on top; it takes effect because
    // session() builds its drive from config later.
    void SetUp() override {
        HffsGroupTest::SetUp();
        config.overwriteToZero = GetParam();
    }
};

// File a takes 2 * 4096 + 500 = 8692 bytes and so reaches into a third block, where b starts.
// Deleting a may free the first two blocks only, and the restart has to leave a out although the
// shared block still holds the last of its data.
TEST_P(HffsGroupDeleteTest, DeletingTheOldestKeepsTheBlockWhereTheNextFileStarts) {
    const std::string a = filePath(2, 1, 1);
    const std::string b = filePath(2, 1, 2);
    session([&](TestDrive& d) {
        create(d, a);
        ASSERT_EQ(write(d, a, pattern(2 * kB + 500, 1)), hffsOk);
        create(d, b);
        ASSERT_EQ(write(d, b, pattern(700, 2)), hffsOk);
        HffsFile* file = nullptr;
        HffsDirectory* dir = nullptr;
        ASSERT_EQ(d.groups.locateFile(HffsPathname(b.c_str()), &file, &dir), hffsOk);
        HffsBlock* shared = file->fileStartLoc().block;
        ASSERT_EQ(chain(d, 2).blockCount(), 3U);
        ASSERT_EQ(d.groups.deleteFile(HffsPathname(a.c_str())), hffsOk);
        EXPECT_EQ(chain(d, 2).blockCount(), 1U);
        EXPECT_EQ(chain(d, 2).pListOfBlocks().firstItem(), shared) << "A's data ends where B starts";
        EXPECT_EQ(read(d, a), "<missing>");
        EXPECT_EQ(read(d, b), pattern(700, 2));
    });
    session([&](TestDrive& d) {
        EXPECT_EQ(d.buildStatus, hffsOk);
        EXPECT_EQ(read(d, a), "<missing>");
        EXPECT_EQ(read(d, b), pattern(700, 2));
    });
}

// Asks for file 3 of the sequence and expects 1, 2 and 3 to be gone: age counts over the whole
// group, so file 2 goes too although it is in the other directory. File 4 stays.
TEST_P(HffsGroupDeleteTest, DeletingANewerFileDeletesEveryOlderFileOfTheGroupFirst) {
    // Two directories of one group, files interleaved: 1 (dir 1), 2 (dir 2), 3 (dir 1), 4 (dir 2).
    const std::string paths[] = {filePath(9, 1, 1), filePath(9, 2, 2), filePath(9, 1, 3), filePath(9, 2, 4)};
    // A file of another group, never written to. After the restart it has to read as empty, not as
    // missing, which shows that the delete kept to group 9.
    const std::string other = filePath(3, 1, 1);
    session([&](TestDrive& d) {
        create(d, other);
        for (int i = 0; i < 4; ++i) {
            create(d, paths[i]);
            ASSERT_EQ(write(d, paths[i], pattern(1500, i)), hffsOk);
        }
        EXPECT_EQ(d.groups.deleteFile(HffsPathname(paths[2].c_str())), hffsOk) << "success, not hffsNotOldest";
        EXPECT_TRUE(logged("Deleted non-oldest file"));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read(d, paths[i]), "<missing>") << i;
        EXPECT_EQ(read(d, paths[3]), pattern(1500, 3));
        EXPECT_EQ(d.groups.locateGroup(9)->dirs().dirCount(), 1U) << "directory 1 went with its last file";
    });
    session([&](TestDrive& d) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read(d, paths[i]), "<missing>") << i;
        EXPECT_EQ(read(d, paths[3]), pattern(1500, 3));
        EXPECT_EQ(read(d, other), "");
        // Files of the group made after the restart land in blocks nobody else lists.
        create(d, filePath(9, 1, 5));
        ASSERT_EQ(write(d, filePath(9, 1, 5), pattern(5000, 5)), hffsOk);
        // File 4 is the oldest by now, so this delete takes one file only and the last session
        // must find file 5 whole.
        EXPECT_EQ(d.groups.deleteFile(HffsPathname(paths[3].c_str())), hffsOk);
    });
    session([&](TestDrive& d) {
        EXPECT_EQ(read(d, paths[3]), "<missing>");
        EXPECT_EQ(read(d, filePath(9, 1, 5)), pattern(5000, 5));
    });
}

INSTANTIATE_TEST_SUITE_P(MarkInPlaceOrRecord, HffsGroupDeleteTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OverwriteToZero" : "DeletionRecord";
                         });

// What a power cut leaves of a record after a group's newest file: the file reads back as it was,
// the next record takes the torn bytes into its pad without programming them again, and data
// written later stays out of them, also after further restarts.
TEST_F(HffsGroupTest, RecordCutShortAfterTheNewestFileIsNoPartOfIt) {
    // One way for the power to fail. With completed false the torn record is the end record of a;
    // with true it is the start record of b, since the end of a is already in place.
    struct Case {
        const char* name;
        bool completed;        // the file's end record was written before the cut
        std::vector<u8> torn;  // what reached the flash of the next record
    };
    const Case cases[] = {
        {"end record cut after its marker", false, {kHffsMagic0, kHffsMagic1}},
        {"end record cut in its core", false, {kHffsMagic0, kHffsMagic1, 2, 0, 0x22, 0, 0}},
        {"next file's start cut after its first byte", true, {kHffsMagic0}},
        {"next file's start cut in its core", true, {kHffsMagic0, kHffsMagic1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty image makes the next session start on a fresh medium, and the modify times
        // outlive restarts as well, so both are reset to keep the cases apart.
        image.clear();
        modifyTimes.clear();
        const std::string a = filePath(7, 1, 1);
        const std::string b = filePath(7, 1, 2);
        u32 address = 0;
        u32 at = 0;
        session([&](TestDrive& d) {
            create(d, a);
            ASSERT_EQ(write(d, a, pattern(1000, 1)), hffsOk);
            if (c.completed) {
                // write() closes the descriptor but leaves the file without its end record. This
                // call writes it and so moves the write position that is noted below.
                ASSERT_EQ(d.groups.locateGroup(7)->completeNewestFile(), hffsOk);
            }
            HffsBlock* newest = chain(d, 7).pListOfBlocks().lastItem();
            address = newest->whatBlockAddr();
            // Offset within the block where the next record would begin; added to the block's
            // address it gives the index into image.
            at = static_cast<u32>(newest->whatWritePos());
        });
        std::memcpy(image.data() + address + at, c.torn.data(), c.torn.size());
        const std::vector<u8> cut = image;
        session([&](TestDrive& d) {
            EXPECT_EQ(d.buildStatus, hffsOk);
            EXPECT_FALSE(logged("Record core corrupted"));
            EXPECT_EQ(read(d, a), pattern(1000, 1));
            create(d, b);
            ASSERT_EQ(write(d, b, pattern(300, 2)), hffsOk);
        });
        EXPECT_EQ(std::memcmp(image.data() + address + at, cut.data() + address + at, c.torn.size()), 0)
            << "the torn bytes are not programmed again";
        // Twice, because the first restart reads what the writing session left and the second what
        // a mere restart left.
        for (int restart = 0; restart < 2; ++restart) {
            session([&](TestDrive& d) {
                EXPECT_EQ(d.buildStatus, hffsOk);
                EXPECT_EQ(read(d, a), pattern(1000, 1));
                EXPECT_EQ(read(d, b), pattern(300, 2));
            });
        }
    }
}

TEST_F(HffsGroupTest, UnreadableNewestBlockIsDroppedAndTheGroupRebuiltFromTheRest) {
    const std::string a = filePath(7, 1, 1);
    u32 address = 0;
    u32 lostSeq = 0;
    u32 at = 0;
    session([&](TestDrive& d) {
        create(d, a);
        ASSERT_EQ(write(d, a, pattern(kB + 1000, 1)), hffsOk);
        HffsBlock* newest = chain(d, 7).pListOfBlocks().lastItem();
        lostSeq = newest->whatGroupSeqNum();
        address = newest->whatBlockAddr();
        at = static_cast<u32>(newest->whatWritePos());
    });
    // Data that forges a whole record core after the newest record, a byte after it (so no cut
    // left it): the block's scan fails.
    const u8 forged[kHffsCoreSize + 1] = {kHffsMagic0, kHffsMagic1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33};
    std::memcpy(image.data() + address + at, forged, sizeof forged);
    session([&](TestDrive& d) {
        EXPECT_EQ(d.buildStatus, hffsOk);
        EXPECT_TRUE(logged("Newest block lost from group 8")) << "groups are counted from 1";
        ASSERT_EQ(d.groups.numGroups(), 1U);
        for (HffsBlock* b = chain(d, 7).pListOfBlocks().firstItem(); b != nullptr; b = HffsBlockList::after(b)) {
            // The dropped block may be recycled and join the group again, so its address alone
            // proves nothing. At that address only a sequence number above the lost one is
            // accepted, that is, a block written anew.
            EXPECT_TRUE(b->whatBlockAddr() != address || b->whatGroupSeqNum() > lostSeq);
        }
        const std::string left = read(d, a);
        // Whatever length survived, the bytes must be the beginning of the file: a shorter pattern
        // with the same seed is a prefix of the longer one.
        EXPECT_EQ(left, pattern(static_cast<u32>(left.size()), 1));
        // An empty file would pass the check above. The older block was filled before the newer
        // one was begun, so more than half of its 4096 bytes must come back as data.
        EXPECT_GT(left.size(), kB / 2);
    });
}

// Passes a reserve of 100 on a medium of 12 blocks, so the free-block check is bound to refuse.
// The refused create must leave neither a group in memory nor a block taken, and the restart must
// find nothing on the flash.
TEST_F(HffsGroupTest, NewGroupWhileBlocksAreShortLeavesNoTrace) {
    session(
        [&](TestDrive& d) {
            const u32 freeBefore = d.recycler.numFreeBlocks();
            HffsFile* file = nullptr;
            HffsDirectory* dir = nullptr;
            EXPECT_EQ(d.groups.createFile(HffsPathname(filePath(5, 1, 1).c_str()), &file, &dir), hffsTooFewBlocks);
            EXPECT_EQ(d.groups.numGroups(), 0U);
            EXPECT_EQ(d.recycler.numFreeBlocks(), freeBefore);
        },
        100);
    session([&](TestDrive& d) { EXPECT_EQ(d.groups.numGroups(), 0U); });
}

// While a writer is open on the newest file, a second open for writing and a create in the same
// group both have to answer hffsFileBusy. Once the writer is closed the same create goes through.
TEST_F(HffsGroupTest, NoNewFileWhileTheNewestIsOpenForWriting) {
    session([&](TestDrive& d) {
        HffsDirectory* dir = nullptr;
        HffsFile* a = create(d, filePath(1, 1, 1), &dir);
        HffsDescriptor* writer = nullptr;
        ASSERT_EQ(d.descs->openFile(a, dir, kHffsWriteOnlyAccess, &writer), hffsOk);
        HffsDescriptor* second = nullptr;
        EXPECT_EQ(d.descs->openFile(a, dir, kHffsWriteOnlyAccess, &second), hffsFileBusy);
        EXPECT_EQ(second, nullptr);
        HffsFile* file = nullptr;
        EXPECT_EQ(d.groups.createFile(HffsPathname(filePath(1, 1, 2).c_str()), &file, &dir), hffsFileBusy);
        EXPECT_EQ(d.descs->close(writer), hffsOk);
        EXPECT_EQ(d.descs->close(writer), hffsNotOpen);
        EXPECT_EQ(d.groups.createFile(HffsPathname(filePath(1, 1, 2).c_str()), &file, &dir), hffsOk);
    });
}

// Runs with a reserve of 0, so the free-block check never refuses and the writes go on until the
// flash itself is used up. A deletion record for a then finds no block, and recycling from the old
// end of the chain must stop before it reaches into b.
TEST_F(HffsGroupTest, DeleteWithNoBlockLeftRecyclesOnlyUpToTheNextFilesStart) {
    config.overwriteToZero = false;  // the delete needs a record, and so a block
    const std::string a = filePath(6, 1, 1);
    const std::string b = filePath(6, 1, 2);
    session(
        [&](TestDrive& d) {
            create(d, a);
            ASSERT_EQ(write(d, a, pattern(2 * kB, 1)), hffsOk);
            create(d, b);
            // Each round opens b again and adds 1000 bytes. The last round may store a part of its
            // data, which is why the size is read from the file below and not counted here.
            HffsStatus status = hffsOk;
            while (status == hffsOk) status = write(d, b, pattern(1000, 2));
            EXPECT_EQ(status, hffsNoFlashAvailable);
            HffsFile* file = nullptr;
            HffsDirectory* dir = nullptr;
            ASSERT_EQ(d.groups.locateFile(HffsPathname(b.c_str()), &file, &dir), hffsOk);
            HffsBlock* start = file->fileStartLoc().block;
            const u32 size = file->fileSize();
            EXPECT_EQ(d.groups.deleteFile(HffsPathname(a.c_str())), hffsNotOldest);
            EXPECT_TRUE(logged("No spare block for file delete"));
            EXPECT_EQ(criticalCalls(), 1);
            EXPECT_EQ(chain(d, 6).pListOfBlocks().firstItem(), start) << "B's first block stays";
            const std::string data = read(d, b);
            EXPECT_EQ(data.size(), size);
            EXPECT_EQ(data.substr(0, 1000), pattern(1000, 2));
        },
        0);
}

// Names carry the group number as two hex digits: 1D is 29, 1E is 30 and 40 is 64. From 30 on,
// groups, directories and files must each be refused without leaving a group behind.
TEST_F(HffsGroupTest, GroupNumbersOf30AndMoreAreNoGroup) {
    session([&](TestDrive& d) {
        HffsGroup* group = nullptr;
        EXPECT_EQ(d.groups.locateElseAddGroup(30, &group), hffsFailed);
        EXPECT_EQ(d.groups.locateElseAddGroup(0x40, &group), hffsFailed);
        EXPECT_EQ(group, nullptr);
        EXPECT_EQ(d.groups.makeDir(HffsPathname("/xxxxxxxx40xxxxxx")), nullptr);
        EXPECT_EQ(d.groups.makeDir(HffsPathname("/xxxxxxxx1Exxxxxx")), nullptr);
        HffsFile* file = nullptr;
        HffsDirectory* dir = nullptr;
        EXPECT_EQ(d.groups.createFile(HffsPathname("/d/aaaaaaaa1E000000.uhh"), &file, &dir), hffsGroupOutOfRange);
        EXPECT_EQ(d.groups.numGroups(), 0U);
        EXPECT_NE(d.groups.makeDir(HffsPathname("/xxxxxxxx1Dxxxxxx")), nullptr) << "29 is the last group";
        EXPECT_EQ(d.groups.numGroups(), 1U);
        // Made with small x and removed with capitals: directory names match regardless of case.
        EXPECT_EQ(d.groups.removeDir(HffsPathname("/XXXXXXXX1DXXXXXX")), hffsOk);
        EXPECT_EQ(d.groups.numGroups(), 0U) << "a group goes with its last directory";
    });
}

// Puts two files in group 7 and one in group 0, each group fitting in one block, so the totals are
// three files and two blocks. The texts show group 7 as 8 and group 0 as 1.
TEST_F(HffsGroupTest, DiagnosticsCountAndNameGroupsFromOne) {
    session([&](TestDrive& d) {
        create(d, filePath(7, 1, 1));
        create(d, filePath(7, 2, 2));
        create(d, filePath(0, 1, 3));
        u32 count = 0;
        EXPECT_EQ(d.groups.dumpFileDiags(nullptr, &count), hffsOk);
        EXPECT_EQ(count, 3U);
        char* text = nullptr;
        std::size_t size = 0;
        // open_memstream allocates the buffer itself. text and size are valid only after a flush
        // or the close, so the stream is closed before the string is built, and the caller has to
        // free the buffer.
        std::FILE* out = open_memstream(&text, &size);
        EXPECT_EQ(d.groups.dumpFileDiags(out, &count), hffsOk);
        EXPECT_EQ(d.groups.dumpBlockDiagsAllGroups(out), hffsOk);
        std::fclose(out);
        const std::string dump(text, size);
        std::free(text);
        EXPECT_NE(dump.find("\nGroup: 8"), std::string::npos);
        EXPECT_NE(dump.find("\n   Directory: \\" + dirName(7, 2) + "\\"), std::string::npos);
        EXPECT_NE(dump.find("Total number of files found in all groups: 3"), std::string::npos);
        EXPECT_NE(dump.find("\n*** Group 1, Stat=-1, NumBlks=1"), std::string::npos) << "made at run time";
        EXPECT_NE(dump.find("Total number of blocks in groups: 2"), std::string::npos);
    });
}

}  // namespace
