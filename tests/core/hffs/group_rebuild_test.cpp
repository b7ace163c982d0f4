// What a start-up makes of a group after attribute changes made through readers (the archive marks
// of the archiver and history manager), after a damaged newest record, and after writes refused
// for holding the record marker: the group and its files stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hffs/hffs_encoding.h"
#include "hffs_group_fixture.h"

namespace {

using hffs_test::filePath;
using hffs_test::HffsGroupTest;
using hffs_test::kB;
using hffs_test::pattern;
using hffs_test::TestDrive;

HffsFileDesc* openFile(TestDrive& d, const std::string& path, u32 flags) {
    HffsFile* file = nullptr;
    HffsDirectory* dir = nullptr;
    if (d.groups.locateFile(HffsPathname(path.c_str()), &file, &dir) != hffsOk) return nullptr;
    HffsDescriptor* desc = nullptr;
    EXPECT_EQ(d.descs->openFile(file, dir, flags, &desc), hffsOk);
    return static_cast<HffsFileDesc*>(desc);
}

// Through a read-only descriptor, as the archiver and the history manager set them.
HffsStatus setAttribs(TestDrive& d, const std::string& path, u8 attribs) {
    HffsFileDesc* reader = openFile(d, path, kHffsReadOnlyAccess);
    if (reader == nullptr) return hffsFileNotFound;
    const HffsStatus status = reader->writeAttribs(attribs);
    d.descs->close(reader);
    return status;
}

u8 attribsOf(TestDrive& d, const std::string& path) {
    HffsFileDesc* reader = openFile(d, path, kHffsReadOnlyAccess);
    if (reader == nullptr) return 0xFF;
    u8 attribs = 0xFF;
    EXPECT_EQ(reader->readAttribs(&attribs), hffsOk);
    d.descs->close(reader);
    return attribs;
}

// Both ways of marking a file deleted: zeroing its start record, or an attributes record.
class HffsAttribRestartTest : public HffsGroupTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        HffsGroupTest::SetUp();
        config.overwriteToZero = GetParam();
    }
};

TEST_P(HffsAttribRestartTest, AttributeChangesThroughReadersSurviveARestart) {
    const std::string a = filePath(6, 1, 1);  // completed
    const std::string b = filePath(6, 1, 2);  // the newest, open-ended
    const std::string gone = "<missing>";
    struct Case {
        const char* name;
        std::function<void(TestDrive&)> change;
        u8 attribsA;  // 0xFF: A is gone
        u8 attribsB;
        std::string tailB;  // data B gained after the change began
    };
    const Case cases[] = {
        {"archive marks on the completed file", [&](TestDrive& d) { EXPECT_EQ(setAttribs(d, a, 0x24), hffsOk); }, 0x24,
         0x00, ""},
        {"marks set and cleared again",
         [&](TestDrive& d) {
             EXPECT_EQ(setAttribs(d, a, 0x24), hffsOk);
             EXPECT_EQ(setAttribs(d, a, 0x00), hffsOk);
         },
         0x00, 0x00, ""},
        {"a mark on the newest file between its writes",
         [&](TestDrive& d) {
             HffsFileDesc* writer = openFile(d, b, kHffsWriteOnlyAccess);
             ASSERT_NE(writer, nullptr);
             EXPECT_EQ(setAttribs(d, b, 0x04), hffsOk);
             const std::string more = pattern(300, 3);
             EXPECT_EQ(writer->writeFile(reinterpret_cast<const u8*>(more.data()), 300), hffsOk);
             d.descs->close(writer);
         },
         0x00, 0x04, pattern(300, 3)},
        {"the marked file deleted after its mark",
         [&](TestDrive& d) {
             EXPECT_EQ(setAttribs(d, a, 0x20), hffsOk);
             EXPECT_EQ(d.groups.deleteFile(HffsPathname(a.c_str())), hffsOk);
         },
         0xFF, 0x00, ""},
        {"both files marked, the older one last",
         [&](TestDrive& d) {
             EXPECT_EQ(setAttribs(d, b, 0x24), hffsOk);
             EXPECT_EQ(setAttribs(d, a, 0x04), hffsOk);
         },
         0x04, 0x24, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image.clear();
        modifyTimes.clear();
        clearLog();
        session([&](TestDrive& d) {
            create(d, a);
            ASSERT_EQ(write(d, a, pattern(1500, 1)), hffsOk);
            create(d, b);
            ASSERT_EQ(write(d, b, pattern(800, 2)), hffsOk);
            c.change(d);
            EXPECT_EQ(attribsOf(d, b), c.attribsB) << "before the restart";
        });
        for (int restart = 0; restart < 2; ++restart) {
            session([&](TestDrive& d) {
                EXPECT_EQ(d.buildStatus, hffsOk);
                EXPECT_FALSE(logged("All data lost"));
                EXPECT_EQ(read(d, a), c.attribsA == 0xFF ? gone : pattern(1500, 1));
                EXPECT_EQ(attribsOf(d, a), c.attribsA);
                EXPECT_EQ(read(d, b), pattern(800, 2) + c.tailB);
                EXPECT_EQ(attribsOf(d, b), c.attribsB);
            });
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MarkInPlaceOrRecord, HffsAttribRestartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OverwriteToZero" : "DeletionRecord";
                         });

// A newest record whose core is whole but whose length runs past the end of its block cannot have
// been written so: it is damaged. It costs its own bytes, never the group.
TEST_F(HffsGroupTest, DamagedNewestRecordRunningPastTheBlockEndLeavesTheGroup) {
    const std::string a = filePath(7, 1, 1);
    const std::string b = filePath(7, 1, 2);
    u32 address = 0;
    u32 at = 0;
    u32 prev = 0;
    session([&](TestDrive& d) {
        create(d, a);
        ASSERT_EQ(write(d, a, pattern(1000, 1)), hffsOk);
        HffsBlock* newest = chain(d, 7).pListOfBlocks().lastItem();
        address = newest->whatBlockAddr();
        at = static_cast<u32>(newest->whatWritePos());
        prev = d.groups.locateGroup(7)->whatPrevRecOffset();
    });
    // A file-end core linked to A's start record, its length reaching past the block.
    u8 core[kHffsCoreSize] = {kHffsMagic0, kHffsMagic1, 2};
    hffsInstallUint14(core + 3, static_cast<u16>(kB - at + 100));
    hffsInstallUint14(core + 5, 0);
    hffsInstallUint28(core + 7, prev);
    hffsInstallUint16(core + 12, static_cast<u16>(hffsCrc14(core, 12, kHffsCrcSeed)));
    std::copy(core, core + kHffsCoreSize, image.begin() + address + at);
    session([&](TestDrive& d) {
        EXPECT_EQ(d.buildStatus, hffsOk);
        EXPECT_FALSE(logged("All data lost"));
        EXPECT_EQ(read(d, a), pattern(1000, 1));
        create(d, b);
        ASSERT_EQ(write(d, b, pattern(2000, 2)), hffsOk);
    });
    session([&](TestDrive& d) {
        EXPECT_EQ(d.buildStatus, hffsOk);
        EXPECT_EQ(read(d, a), pattern(1000, 1));
        EXPECT_EQ(read(d, b), pattern(2000, 2));
    });
}

// The pair FE FB marks record cores; in user data after the newest record a start-up would take it
// for one. Such a write is refused whole, also when the pair spans two writes.
TEST_F(HffsGroupTest, WritesHoldingTheRecordMarkerAreRefusedAndTheGroupStays) {
    const std::string a = filePath(5, 1, 1);
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::vector<HffsStatus> results;
    };
    const Case cases[] = {
        {"the pair inside one write", {"ab", "c\xFE\xFB!", "e"}, {hffsOk, hffsWriteFailed, hffsOk}},
        {"the pair across two writes", {"ab\xFE", "\xFB!", "\xFB"}, {hffsOk, hffsWriteFailed, hffsWriteFailed}},
        {"escapes and the reversed pair", {"\xFE\xFC\xFE\xFD", "\xFB\xFE", "\xFC"}, {hffsOk, hffsOk, hffsOk}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image.clear();
        modifyTimes.clear();
        clearLog();
        std::string kept;
        session([&](TestDrive& d) {
            create(d, a);
            for (std::size_t i = 0; i < c.writes.size(); ++i) {
                EXPECT_EQ(write(d, a, c.writes[i]), c.results[i]) << i;
                if (c.results[i] == hffsOk) kept += c.writes[i];
            }
            EXPECT_EQ(read(d, a), kept) << "a refused write leaves nothing";
        });
        session([&](TestDrive& d) {
            EXPECT_EQ(d.buildStatus, hffsOk);
            EXPECT_FALSE(logged("Record core corrupted"));
            EXPECT_FALSE(logged("All data lost"));
            EXPECT_EQ(read(d, a), kept);
        });
    }
}

}  // namespace
