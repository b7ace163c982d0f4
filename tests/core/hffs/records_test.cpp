// Records and files on one group block: writing, reading back after a restart, a body torn by a
// power cut, the deletion mark, user reads at the end of a file, read-only files, the attributes
// record at its greatest sizes and names that could forge a record marker.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "hffs/hffs_descriptor.h"
#include "hffs/hffs_file.h"
#include "kernel/clock.h"
#include "testsupport/hffs_doubles.h"
#include "testsupport/power_cut.h"

namespace {

using hffs_test::FakeDrive;
using hffs_test::FakeGroup;
namespace power_cut = testsupport::power_cut;

// Writes a short log of records and user data to block 0 of a RAM flash device, then checks it
// either through the live objects or through fresh ones. The fixture's drive, device, block and
// group form a chain of raw pointers, so they are built in that order and dropped in reverse.
// restart() puts a second block object over the same flash and replays its records into an empty
// group, so what it returns comes from flash and not from the writer's memory. The damage test
// takes the same steps by hand, because there each step may fail. Time comes from a fixed
// function, so stored times compare exactly.
constexpr u32 kRecordsB = 16 * 1024;
constexpr u32 kNow = 1700000000;

// Members are destroyed in reverse order, so the records and the group, which holds a raw pointer
// to the block, go before the block itself.
struct Restart {
    hffs_test::OwnedBlock block;
    FakeGroup group;
    LiteLinkedList<HffsRecordCoreV1p0> records;
    std::vector<HffsStatus> results;  // of each record's parse, oldest first
};

class HffsRecordsTest : public ::testing::Test {
protected:
    // The unusable state and the time function are global, so they are set afresh before each
    // test. The drive must exist before makeMtd, which hands its raw pointer to the device.
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        hffs::clearUnusable();
        hffs::setTimeFunction([] { return kNow; });
        drive = std::make_unique<FakeDrive>();
        makeMtd(512);
    }
    // Each object is released before the one it points to: group, block, device, drive. Putting
    // the time function back to null keeps this test's clock out of the next one.
    void TearDown() override {
        group.reset();
        block.reset();
        mtd.reset();
        drive.reset();
        hffs::setTimeFunction(nullptr);
        kernel::clockShutdown();
    }
    // Can be called again in the middle of a test to start over on a new device with the same
    // drive. Group and block go first because the block refers to the old device, which the
    // assignment to mtd destroys. Every HffsFile pointer from before the call must be treated as
    // dead. The ASSERTs here leave only this helper, not the test that called it.
    void makeMtd(u16 align) {
        group.reset();
        block.reset();
        HffsMtdRamConfig config;
        config.blockSize = kRecordsB;
        config.blockCount = 2;
        config.atomicWriteAlignSize = align;
        mtd = std::make_unique<HffsMtdRam>(drive.get(), config);
        block = hffs_test::ownBlock(mtd.get(), 0);
        group = std::make_unique<FakeGroup>(5);
        // The plain format comes first, then the group format, which stores group number 5.
        // restart() expects to read that number back.
        ASSERT_EQ(block->format(0), hffsOk);
        ASSERT_EQ(block->formatForGroup(group.get(), 0, 0), hffsOk);
        group->blocks.push_back(block.get());
    }
    // rootLength counts the characters before the full stop: 16 for "0000000005000001.uhh", 5 for
    // "noext". The file joins the group before its start record is written, so it is in the list
    // even if the write fails. The record object is needed only for the write.
    HffsFile* createFile(const char* name, u8 rootLength, u32 id) {
        auto* file = HffsFile::make(name, rootLength, id);
        group->files.push_back(file);
        std::unique_ptr<HffsFileStartRecordV1p0> record(currentRecordFactory().makeFileStartRecord(file, "GRP05"));
        EXPECT_EQ(record->writeRecord(group.get()), hffsOk);
        return file;
    }
    // User data goes to the flash as it is, with no record of its own. That is why two files with
    // data and one end record give three parse results after a restart, not five.
    void append(HffsFile* file, const std::string& data) {
        EXPECT_EQ(
            file->writeUserData(group.get(), reinterpret_cast<const u8*>(data.data()), static_cast<u32>(data.size())),
            hffsOk);
    }
    // What a start-up makes of the block: its newest record, the chain back from it, each record applied.
    std::unique_ptr<Restart> restart() {
        // On the heap because the group inside keeps a pointer to the block inside; the caller
        // must hold the result for as long as it uses any file from it.
        auto r = std::make_unique<Restart>();
        r->block = hffs_test::ownBlock(mtd.get(), 0);
        HffsBlockType type;
        u8 groupNum = 0;
        EXPECT_EQ(r->block->identify(&type, &groupNum), hffsOk);
        EXPECT_EQ(type, hffsBlockInGroup);
        EXPECT_EQ(groupNum, 5);
        r->group.blocks.push_back(r->block.get());
        // The live block knows its write position from its own writes; this one has to find it
        // from the flash contents.
        EXPECT_EQ(r->block->locateUnusedFlash(), hffsOk);
        u32 rev = 0;
        // With no record on the block, results stays empty, so a caller must check it before
        // indexing.
        if (r->block->findNewestRecord(&rev) != hffsOk) return r;
        EXPECT_EQ(r->block->findRecords(&rev, r->records, 0), hffsOk);
        // Order matters: a start record's parse adds the file to the group, and later end or
        // attributes records act on that file. A failed parse is noted and the walk goes on, so
        // tests can expect a bad record in the middle.
        for (LiteListNode* n = r->records.LiteList::firstItem(); n != nullptr; n = n->next) {
            r->results.push_back(LiteLinkedList<HffsRecordCoreV1p0>::toItem(n)->parse(&r->group));
        }
        return r;
    }
    // The string is cut to the count actually read, so a short read compares as a shorter string
    // and never shows the zero filling.
    static std::string read(FakeGroup& g, HffsFile* file, u32 offset, u32 length, HffsStatus* status) {
        std::string out(length, '\0');
        u32 got = 0;
        *status = file->readUserData(&g, reinterpret_cast<u8*>(out.data()), offset, length, &got);
        out.resize(got);
        return out;
    }

    std::unique_ptr<FakeDrive> drive;
    std::unique_ptr<HffsMtdRam> mtd;
    hffs_test::OwnedBlock block;
    std::unique_ptr<FakeGroup> group;
};

TEST_F(HffsRecordsTest, FilesReadBackAfterARestart) {
    HffsFile* first = createFile("0000000005000001.uhh", 16, 1);
    EXPECT_EQ(first->createTime(), kNow);
    append(first, "first file data");
    ASSERT_EQ(first->requestCompletion(group.get()), hffsOk);
    EXPECT_EQ(first->requestCompletion(group.get()), hffsOk) << "a completed file takes no second end record";
    // Both low bytes of 0xFEFF are values that take an extra byte when encoded, so reading this id
    // back also covers the escaping.
    HffsFile* second = createFile("noext", 5, 0xFEFF);
    append(second, "second");

    auto r = restart();
    // Start and end of the first file, then the start of the second.
    ASSERT_EQ(r->results, (std::vector<HffsStatus>{hffsOk, hffsOk, hffsOk}));
    ASSERT_EQ(r->group.files.size(), 2U);
    HffsFile* a = r->group.files[0];
    HffsFile* b = r->group.files[1];
    EXPECT_STREQ(a->fileName(), "0000000005000001.uhh");
    EXPECT_EQ(a->fileId(), 1U);
    EXPECT_EQ(a->createTime(), kNow);
    EXPECT_EQ(a->writeTime(), kNow);
    EXPECT_TRUE(a->completed());
    EXPECT_EQ(a->fileSize(), 15U);
    HffsStatus status = hffsOk;
    EXPECT_EQ(read(r->group, a, 0, 15, &status), "first file data");
    EXPECT_EQ(status, hffsOk);
    EXPECT_STREQ(b->fileName(), "noext") << "an empty extension comes back without a full stop";
    EXPECT_EQ(b->fileId(), 0xFEFFU);
    EXPECT_FALSE(b->completed());
    EXPECT_EQ(r->group.highestId, 0xFEFFU);
    EXPECT_EQ(r->block->whatWritePos(), block->whatWritePos()) << "appends go on where they stopped";
}

// The file-end record cut at every write: a core that reached the flash whole with a torn body
// is a truncated record whose body the restart zeroes; a core cut short is no record, only bytes
// after the file's data. Either way the chain holds.
TEST_F(HffsRecordsTest, ARecordCutAtAnyByteLeavesTheChainAndTheData) {
    // Kept outside the lambdas because each restore replaces the file and the position, and the
    // later steps must see the new ones.
    HffsFile* file = nullptr;
    i32 endAt = 0;
    power_cut::Scenario s;
    s.name = "file_end_record";
    s.restore = [&] {
        makeMtd(0);  // no atomic unit: the cut can fall anywhere in the record
        file = createFile("0000000005000001.uhh", 16, 7);
        append(file, "data");
        // Taken after the data, so it is where the end record will begin.
        endAt = block->whatWritePos();
    };
    // The status is dropped; what counts is what the next restart finds on the flash.
    s.operation = [&] { file->requestCompletion(group.get()); };
    s.check = [&](const power_cut::Cut& cut) {
        // Must run before the bytes are peeked at, since it is the restart that zeroes a torn
        // body.
        auto r = restart();
        ASSERT_FALSE(r->results.empty());
        EXPECT_EQ(r->results[0], hffsOk) << "the file-start record is intact";
        ASSERT_EQ(r->group.files.size(), 1U);
        EXPECT_FALSE(r->group.files[0]->completed());
        u32 userSize = 0;
        ASSERT_EQ(r->block->whatUserSize(&userSize), hffsOk);
        // A cut exactly at the core size already counts as a whole core: the record is found, with
        // none of its body written.
        if (cut.kept >= kHffsCoreSize) {
            EXPECT_EQ(r->results, (std::vector<HffsStatus>{hffsOk, hffsTruncatedRecord}));
            // Covers the whole body, both the bytes that arrived before the cut and those that
            // never did.
            for (u32 i = static_cast<u32>(endAt) + kHffsCoreSize; i < static_cast<u32>(endAt) + cut.length; ++i) {
                EXPECT_EQ(mtd->peek(i), 0x00) << i;
            }
            EXPECT_EQ(userSize, 4U) << "the torn record is still no user data";
        } else {
            EXPECT_EQ(r->results, (std::vector<HffsStatus>{hffsOk}));
            // The block counts what reached the flash; the group tells a torn core from the file's data.
            EXPECT_EQ(userSize, 4U + cut.kept);
        }
    };
    s.ci_cuts = std::numeric_limits<unsigned>::max();  // every cut of every write
    const std::vector<power_cut::Cut> writes = power_cut::count_writes(s);
    // The check takes cut.length as the length of the whole record, which holds only while the
    // record is a single write.
    ASSERT_EQ(writes.size(), 1U) << "the record goes to the flash in one write";
    // Id 7 and kNow (0x6553F100) contain no 0xFE or 0xFF byte, so escaping adds nothing and the
    // body is 12 bytes.
    EXPECT_EQ(writes[0].length, kHffsCoreSize + 4 + 4 + 4) << "core, escaped id and time, CRC28";
    power_cut::run(s);
}

// The older of two files is deleted, so its start record lies in the middle of data that must stay
// readable.
TEST_F(HffsRecordsTest, DeletionMarkKeepsTheFileGoneAfterARestart) {
    HffsFile* gone = createFile("0000000005000001.uhh", 16, 1);
    append(gone, "old");
    ASSERT_EQ(gone->requestCompletion(group.get()), hffsOk);
    HffsFile* kept = createFile("0000000005000002.uhh", 16, 2);
    append(kept, "new");
    ASSERT_EQ(gone->deleteInFlash(), hffsOk);

    auto r = restart();
    // The mark is made in place on the start record. The record stays in the chain but its parse
    // fails, so no file is added, while the second file's records behind it are still reached.
    EXPECT_EQ(r->results[0], hffsTruncatedRecord);
    ASSERT_EQ(r->group.files.size(), 1U);
    EXPECT_STREQ(r->group.files[0]->fileName(), "0000000005000002.uhh");
    EXPECT_EQ(mtd->illegalPrograms(), 0U) << "the mark only clears bits";
}

TEST_F(HffsRecordsTest, ReadsAtTheEndOfAFile) {
    HffsFile* file = createFile("0000000005000001.uhh", 16, 1);
    append(file, "abcdefgh");
    // With 8 bytes stored, reading exactly to the end is still a success; asking for 10 from
    // offset 4 gives the 4 that exist and reports the end. Offset 20 guards against an unsigned 8
    // - 20 wrapping into a huge remainder.
    struct Case {
        u32 offset, length;
        std::string data;
        HffsStatus status;
    } const cases[] = {
        {0, 8, "abcdefgh", hffsOk},
        {4, 10, "efgh", hffsEndOfFile},
        {8, 1, "", hffsEndOfFile},
        {20, 1, "", hffsEndOfFile},
    };
    for (const Case& c : cases) {
        HffsStatus status = hffsOk;
        EXPECT_EQ(read(*group, file, c.offset, c.length, &status), c.data) << c.offset;
        EXPECT_EQ(status, c.status) << c.offset;
    }
}

TEST_F(HffsRecordsTest, ReadOnlyFileRefusesWrites) {
    hffs::setTimeFunction([] { return kNow; });
    HffsFile* file = createFile("0000000005000001.uhh", 16, 1);
    append(file, "abc");
    file->setAttribs(HffsFile::kReadOnly);
    // The clock moves on so that a refused write which still touched the write time would show up
    // as kNow + 100.
    hffs::setTimeFunction([] { return kNow + 100; });
    EXPECT_EQ(file->writeUserData(group.get(), reinterpret_cast<const u8*>("x"), 1), hffsReadOnly);
    EXPECT_EQ(file->fileSize(), 3U);
    EXPECT_EQ(file->writeTime(), kNow);
}

TEST_F(HffsRecordsTest, AttributesRecordsAtTheirLargestEncodingsReadBack) {
    // The expected lengths fit one extra byte for each 0xFE or 0xFF in the id and attributes. Id 3
    // with attribute 1 has none: 24. Id 65278 is 0xFEFE, two, plus one in 0xFE: 27. Four in
    // 0xFFFFFFFF plus one in 0x7EFF: 29.
    struct Case {
        u32 id;
        u16 attribs;
        u16 length;
    } const cases[] = {{65278, 0xFE, 27}, {0xFFFFFFFF, 0x7EFF, 29}, {3, 1, 24}};
    for (const Case& c : cases) {
        // A new device for each case, so that the restart finds exactly one start record and one
        // attributes record.
        makeMtd(512);
        HffsFile* file = createFile("0000000005000001.uhh", 16, c.id);
        file->setAttribs(c.attribs);
        std::unique_ptr<HffsFileAttribRecordV1p0> record(currentRecordFactory().makeFileAttribRecord(file));
        ASSERT_EQ(record->writeRecord(group.get(), false), hffsOk) << c.id;
        EXPECT_EQ(record->whatLength(), c.length);
        auto r = restart();
        ASSERT_EQ(r->results, (std::vector<HffsStatus>{hffsOk, hffsOk}));
        EXPECT_EQ(r->group.files.at(0)->fileAttribs(), c.attribs);
    }
}

TEST_F(HffsRecordsTest, NamesThatCouldForgeAMarkerAreRefused) {
    const i32 before = block->whatWritePos();
    // Fourteen digits and the two bytes 0xFE 0xFB keep the root at 16 characters, so the name's
    // length gives no ground for refusal.
    auto* file = HffsFile::make("00000000050000\xFE\xFB.uhh", 16, 1);
    group->files.push_back(file);
    std::unique_ptr<HffsFileStartRecordV1p0> record(currentRecordFactory().makeFileStartRecord(file, "GRP05"));
    EXPECT_EQ(record->writeRecord(group.get()), hffsBadPath);
    std::unique_ptr<HffsFileStartRecordV1p0> badDir(currentRecordFactory().makeFileStartRecord(file, "GR\xE9"));
    EXPECT_EQ(badDir->writeRecord(group.get()), hffsBadPath);
    EXPECT_EQ(block->whatWritePos(), before) << "nothing written";
}

// A descriptor may outlive its file. It must then answer with an error or zero instead of reaching
// into the removed file.
TEST_F(HffsRecordsTest, DescriptorsOfARemovedFileAreDetached) {
    HffsFile* file = createFile("0000000005000001.uhh", 16, 1);
    append(file, "abc");
    HffsFileDesc* early = nullptr;
    HffsFileDesc* late = nullptr;
    ASSERT_EQ(HffsFileDesc::open(file, "GRP05", group.get(), kHffsReadOnlyAccess, &early), hffsOk);
    ASSERT_EQ(HffsFileDesc::open(file, "GRP05", group.get(), kHffsReadOnlyAccess, &late), hffsOk);
    delete early;  // closed before the file goes: the file forgets it
    ASSERT_EQ(group->removeFileRuntime(file), hffsOk);
    u8 buffer[4];
    // Starts at 7 so that the later check for 0 proves the failing read sets the count.
    u32 got = 7;
    EXPECT_EQ(late->readFile(buffer, 3, &got), hffsFileNotFound);
    EXPECT_EQ(got, 0U);
    EXPECT_EQ(late->fileSize(), 0U);
    EXPECT_EQ(late->writeAttribs(1), hffsFileNotFound);
    // Closing after the file has gone must work without touching it.
    delete late;
}

TEST_F(HffsRecordsTest, WriteAccessOnlyOnTheNewestOpenEndedFile) {
    HffsFile* older = createFile("0000000005000001.uhh", 16, 1);
    ASSERT_EQ(older->requestCompletion(group.get()), hffsOk);
    HffsFile* newest = createFile("0000000005000002.uhh", 16, 2);
    // Flag value 2 is refused on the completed file just like write-only access, while reading is
    // open on both files.
    struct Case {
        HffsFile* file;
        u32 flags;
        HffsStatus status;
    } const cases[] = {
        {older, kHffsWriteOnlyAccess, hffsReadOnly},
        {older, 2, hffsReadOnly},
        {older, kHffsReadOnlyAccess, hffsOk},
        {newest, kHffsReadOnlyAccess, hffsOk},
    };
    for (const Case& c : cases) {
        HffsFileDesc* desc = nullptr;
        EXPECT_EQ(HffsFileDesc::open(c.file, "GRP05", group.get(), c.flags, &desc), c.status) << c.file->fileId();
        // A refused open leaves the pointer null, which also makes the delete below harmless in
        // those cases.
        EXPECT_EQ(desc != nullptr, c.status == hffsOk);
        delete desc;
    }
    HffsFileDesc* writer = nullptr;
    ASSERT_EQ(HffsFileDesc::open(newest, "GRP05", group.get(), kHffsWriteOnlyAccess, &writer), hffsOk);
    HffsFileDesc* second = nullptr;
    EXPECT_EQ(HffsFileDesc::open(newest, "GRP05", group.get(), 2, &second), hffsFileBusy);
    EXPECT_EQ(newest->requestCompletion(group.get()), hffsFileBusy) << "no end record while a writer holds it";
    delete writer;
    // Succeeds only because deleting the first writer gave up its hold on the file.
    ASSERT_EQ(HffsFileDesc::open(newest, "GRP05", group.get(), 2, &second), hffsOk);
    delete second;
    ASSERT_EQ(newest->requestCompletion(group.get()), hffsOk);
    // The file is still the newest one, so completion alone is enough to refuse write access.
    EXPECT_EQ(HffsFileDesc::open(newest, "GRP05", group.get(), 2, &second), hffsReadOnly) << "completed";
}

TEST_F(HffsRecordsTest, DescriptorReadsWritesAndAttributesFollowTheOpenFlags) {
    // Differs from the fixture's time, so the group's modify time can be told apart from the
    // default.
    hffs::setTimeFunction([] { return kNow + 5; });
    HffsFile* file = createFile("0000000005000001.uhh", 16, 1);
    HffsFileDesc* writer = nullptr;
    HffsFileDesc* reader = nullptr;
    ASSERT_EQ(HffsFileDesc::open(file, "GRP05", group.get(), kHffsWriteOnlyAccess, &writer), hffsOk);
    ASSERT_EQ(HffsFileDesc::open(file, "GRP05", group.get(), kHffsReadOnlyAccess, &reader), hffsOk);
    u8 buffer[8];
    u32 got = 0;
    EXPECT_EQ(writer->readFile(buffer, 1, &got), hffsOpenFlags);
    EXPECT_EQ(reader->writeFile(reinterpret_cast<const u8*>("x"), 1), hffsOpenFlags);

    ASSERT_EQ(writer->seekFile(0), hffsOk);
    ASSERT_EQ(writer->writeFile(reinterpret_cast<const u8*>("hello"), 5), hffsOk);
    EXPECT_EQ(group->modifyTime, kNow + 5);
    EXPECT_EQ(writer->whereFile(), 5U) << "writes append; the position follows the size";
    const i32 before = block->whatWritePos();
    // The file's attributes are still 0 here, so this asks for no change; the next call, with 2,
    // does and appends a record.
    EXPECT_EQ(writer->writeAttribs(0), hffsOk);
    EXPECT_EQ(block->whatWritePos(), before) << "an unchanged attribute byte writes nothing";
    EXPECT_EQ(reader->writeAttribs(2), hffsOk) << "attributes follow no open flag";
    EXPECT_GT(block->whatWritePos(), before);

    // Asks for 8 of 5 bytes. The attributes record now lies right behind "hello" on the flash, so
    // a read not limited to user data would pick up its bytes.
    EXPECT_EQ(reader->readFile(buffer, 8, &got), hffsEndOfFile);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), "hello") << "the attributes record is no user data";
    EXPECT_EQ(reader->whereFile(), 5U);
    EXPECT_EQ(reader->remainingSize(), 0U);
    HffsStat stat{};
    ASSERT_EQ(reader->fileStatus(&stat), hffsOk);
    EXPECT_EQ(stat.mode, 0x81C0);
    EXPECT_EQ(stat.size, 5U);
    EXPECT_EQ(stat.attributes, 2);
    // fullPathname is given no buffer size, so the array must be big enough by itself; this path
    // needs 27 characters and the terminator.
    char path[300];
    ASSERT_EQ(reader->fullPathname(path), hffsOk);
    EXPECT_STREQ(path, "\\GRP05\\0000000005000001.uhh");
    delete reader;
    delete writer;
}

// Damaged flash is outside input: whatever bytes a block holds, reading it back fails cleanly.
TEST_F(HffsRecordsTest, DamagedBlocksReadBackWithoutHarm) {
    HffsFile* file = createFile("0000000005000001.uhh", 16, 0xFEFE);
    append(file, std::string(300, '\x5A'));
    ASSERT_EQ(file->requestCompletion(group.get()), hffsOk);
    HffsFile* second = createFile("0000000005000002.uhh", 16, 9);
    append(second, "tail");
    // Each round damages a new copy of this image, so errors do not pile up from round to round.
    const std::vector<u8> good = mtd->image();
    const u32 used = static_cast<u32>(block->whatWritePos());
    // A fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        std::vector<u8> image = good;
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i) {
            // Starts behind the block header, which is why identify must succeed in every round,
            // and reaches 8 bytes past the written part to put stray bytes into unused flash as
            // well.
            const u32 at = kHffsBlockHdrSize + random() % (used + 8 - kHffsBlockHdrSize);
            // Plain random bytes would rarely form the pair 0xFE 0xFB. One byte in three is forced
            // to 0xFE and one in four is followed by 0xFB, so about one flip in twelve plants the
            // pair.
            image[at] = static_cast<u8>(random() % 3 == 0 ? 0xFE : random());
            if (random() % 4 == 0 && at + 1 < image.size()) image[at + 1] = 0xFB;
        }
        mtd->poke(0, image.data(), static_cast<u32>(image.size()));
        const hffs_test::OwnedBlock owned = hffs_test::ownBlock(mtd.get(), 0);
        HffsBlock& b = *owned;
        HffsBlockType type;
        u8 groupNum = 0;
        ASSERT_EQ(b.identify(&type, &groupNum), hffsOk) << round;
        if (type != hffsBlockInGroup) continue;
        FakeGroup g;
        g.blocks.push_back(&b);
        // From here on the statuses are ignored or merely end the round: any error is an
        // acceptable answer to damaged bytes. What must hold is that nothing crashes and no read
        // reports more than its buffer.
        b.locateUnusedFlash();
        u32 rev = 0;
        if (b.findNewestRecord(&rev) != hffsOk) continue;
        LiteLinkedList<HffsRecordCoreV1p0> records;
        b.findRecords(&rev, records, 0);
        for (LiteListNode* n = records.LiteList::firstItem(); n != nullptr; n = n->next) {
            LiteLinkedList<HffsRecordCoreV1p0>::toItem(n)->parse(&g);
        }
        for (HffsFile* f : g.files) {
            u8 buffer[64];
            u32 got = 0;
            f->readUserData(&g, buffer, 0, sizeof buffer, &got);
            EXPECT_LE(got, sizeof buffer);
        }
    }
}

TEST(HffsDriveDesc, ListsDirectoriesOrTheRootAliasOnce) {
    // Built in pieces because a C string literal would end at the first zero byte. Each name
    // carries its own terminator, and the one c_str() adds forms the empty name that ends the
    // list.
    const std::string names = std::string("0000013005000000") + '\0' + "0000013006000000" + '\0';
    HffsDriveDesc listing(names.c_str(), "/history", 77, 0, false);
    EXPECT_STREQ(listing.nextEntry(), "0000013005000000");
    EXPECT_STREQ(listing.nextEntry(), "0000013006000000");
    EXPECT_STREQ(listing.nextEntry(), "");
    EXPECT_STREQ(listing.nextEntry(), "");
    // With the last argument true the names are ignored, and the root is listed once without its
    // leading slash.
    HffsDriveDesc alias(names.c_str(), "/history", 77, 0, true);
    EXPECT_STREQ(alias.nextEntry(), "history");
    EXPECT_STREQ(alias.nextEntry(), "");
    HffsDriveDesc empty("", "/history", 77, 0, false);
    EXPECT_STREQ(empty.nextEntry(), "");
    HffsStat stat{};
    // Status does not depend on the listing position: the entries are already used up here. The
    // time is the 77 given to the constructor.
    ASSERT_EQ(listing.fileStatus(&stat), hffsOk);
    EXPECT_EQ(stat.mode, 0x4000);
    EXPECT_EQ(stat.writeTime, 77U);
}

}  // namespace
