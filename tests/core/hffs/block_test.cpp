// Erase blocks on the in-memory flash: classification by headers, the write-align pad, appends that
// fit or leave a dead tail, the user-to-raw map, and the backward scans at chunk boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hffs/hffs_encoding.h"
#include "kernel/clock.h"
#include "testsupport/hffs_doubles.h"

namespace {

using hffs_test::FakeDrive;
using hffs_test::FakeGroup;

constexpr u32 kBlockB = 32 * 1024;

class HffsBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel::clockStart(kernel::ClockMode::Manual);
        hffs::clearUnusable();
        drive = std::make_unique<FakeDrive>();
        makeMtd(512);
    }
    void TearDown() override {
        blocks.clear();
        mtd.reset();
        drive.reset();
        kernel::clockShutdown();
    }
    void makeMtd(u16 align) {
        HffsMtdRamConfig config;
        config.blockSize = kBlockB;
        config.blockCount = 4;
        config.atomicWriteAlignSize = align;
        mtd = std::make_unique<HffsMtdRam>(drive.get(), config);
    }
    HffsBlock* block(u32 index) {
        blocks.push_back(hffs_test::ownBlock(mtd.get(), index));
        return blocks.back().get();
    }
    // A formatted block added to `group`: write position 107.
    HffsBlock* groupBlock(u32 index, FakeGroup& group) {
        HffsBlock* b = block(index);
        EXPECT_EQ(b->format(0), hffsOk);
        EXPECT_EQ(b->formatForGroup(&group, 0, 0), hffsOk);
        group.blocks.push_back(b);
        return b;
    }
    HffsBlockType classify(u32 index) {
        HffsBlock* b = block(index);
        HffsBlockType type = hffsBlockUnread;
        u8 group = 0;
        EXPECT_EQ(b->identify(&type, &group), hffsOk);
        return type;
    }
    void fill(u32 address, u32 length, u8 value) {
        std::vector<u8> bytes(length, value);
        mtd->poke(address, bytes.data(), length);
    }

    // A core that passes its checks (a file-end record's, linking nowhere).
    static std::vector<u8> wholeCore() {
        std::vector<u8> core = {kHffsMagic0, kHffsMagic1, hffsRecordFileEnd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        hffsInstallUint14(core.data() + 3, 34);
        hffsInstallUint16(core.data() + 12, static_cast<u16>(hffsCrc14(core.data(), 12, kHffsCrcSeed)));
        return core;
    }

    std::unique_ptr<FakeDrive> drive;
    std::unique_ptr<HffsMtdRam> mtd;
    std::vector<hffs_test::OwnedBlock> blocks;
};

TEST_F(HffsBlockTest, ClassifiesBlocksByTheirHeaders) {
    FakeGroup group(7);
    // 0: erased; 1: formatted and free; 2: member of group 7; 3: formatted, group header damaged.
    ASSERT_EQ(block(1)->format(4), hffsOk);
    groupBlock(2, group);
    ASSERT_EQ(block(3)->format(0), hffsOk);
    const u8 badTypeHeader[kHffsTypeHdrSize] = {1, 7, 0, 0, 0, 0};
    mtd->poke(3 * kBlockB + kHffsTypeHdrOffset, badTypeHeader, sizeof badTypeHeader);

    EXPECT_EQ(classify(0), hffsBlockUnformatted);
    EXPECT_EQ(classify(1), hffsBlockFormattedFree);
    EXPECT_EQ(blocks.back()->whatEraseCount(), 1U) << "the count of a block found erased is its hint + 1";
    EXPECT_EQ(blocks.back()->whatHeaderSize(), kHffsBlockHdrSize);
    EXPECT_EQ(classify(2), hffsBlockInGroup);
    EXPECT_EQ(blocks.back()->whatHeaderSize(), kHffsGroupAreaOffset);
    EXPECT_EQ(blocks.back()->whatWritePos(), -1);
    EXPECT_EQ(classify(3), hffsBlockStale);

    // An erase-marked block has lost its header, and so its erase count.
    ASSERT_EQ(HffsBlockHdrV1p0::markForErase(blocks[0].get()), hffsOk);
    for (u32 i = 0; i < kHffsEraseMarkSize; ++i) EXPECT_EQ(mtd->peek(kBlockB + i), 0);
    EXPECT_EQ(classify(1), hffsBlockUnformatted);
    // A mark already there is not programmed again; one cut short is completed.
    const u64 writes = mtd->operations();
    ASSERT_EQ(HffsBlockHdrV1p0::markForErase(blocks.back().get()), hffsOk);
    EXPECT_EQ(mtd->operations(), writes);
    const u8 erased = 0xFF;
    mtd->poke(kBlockB + kHffsEraseMarkSize - 1, &erased, 1);
    ASSERT_EQ(HffsBlockHdrV1p0::markForErase(blocks.back().get()), hffsOk);
    EXPECT_EQ(mtd->operations(), writes + 1);
    EXPECT_EQ(mtd->peek(kBlockB + kHffsEraseMarkSize - 1), 0);

    // A block that cannot be read is not classified and the failure is returned.
    const hffs_test::OwnedBlock beyond = hffs_test::ownBlock(mtd.get(), 4);
    HffsBlockType type = hffsBlockInGroup;
    u8 g = 0;
    EXPECT_EQ(beyond->identify(&type, &g), hffsReadFailed);
    EXPECT_EQ(type, hffsBlockUnread);
}

// The start-up scan classifies every block of the region (hundreds): each in one read of its
// headers, whatever it turns out to be.
TEST_F(HffsBlockTest, ClassifyingABlockReadsItsHeadersOnce) {
    FakeGroup group(7);
    ASSERT_EQ(block(1)->format(4), hffsOk);
    groupBlock(2, group);
    ASSERT_EQ(block(3)->format(0), hffsOk);
    const u8 badTypeHeader[kHffsTypeHdrSize] = {1, 7, 0, 0, 0, 0};
    mtd->poke(3 * kBlockB + kHffsTypeHdrOffset, badTypeHeader, sizeof badTypeHeader);
    const HffsBlockType expected[] = {hffsBlockUnformatted, hffsBlockFormattedFree, hffsBlockInGroup, hffsBlockStale};
    for (u32 index = 0; index < 4; ++index) {
        SCOPED_TRACE(index);
        const u64 before = mtd->reads();
        EXPECT_EQ(classify(index), expected[index]);
        EXPECT_EQ(mtd->reads() - before, 1U);
    }
}

// A block header that fails its CRC is no header, however right its banner and version still read
// (a torn format that stopped in the erase count or the CRC, bits lost later): the block is stale
// with its erase count unknown, on a free block as on a group member, and nothing in it is noted.
TEST_F(HffsBlockTest, BlockHeaderFailingItsCrcMakesTheBlockStaleWithItsCountUnknown) {
    struct Case {
        const char* what;
        bool inGroup;
        u32 offset;
        std::vector<u8> bytes;
    } const cases[] = {
        {"erase count torn after its first byte", false, kHffsEraseCountOffset + 1, {0xFF, 0xFF, 0xFF}},
        {"erase count with a bit lost", true, kHffsEraseCountOffset + 3, {0x03}},
        {"CRC never written", false, kHffsBlockHdrCrcOffset, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"last CRC byte torn", true, kHffsBlockHdrCrcOffset + 3, {0xFF}},
        {"sequence number with a bit lost", false, 2, {0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        blocks.clear();
        drive = std::make_unique<FakeDrive>();
        makeMtd(512);
        FakeGroup group(7);
        if (c.inGroup) {
            groupBlock(0, group);
        } else {
            ASSERT_EQ(block(0)->format(4), hffsOk);
        }
        mtd->poke(c.offset, c.bytes.data(), static_cast<u32>(c.bytes.size()));
        const u64 counts = drive->recycler.sumEraseCounts();
        const u32 nextId = drive->nextId;
        EXPECT_EQ(classify(0), hffsBlockUnformatted);
        EXPECT_EQ(drive->recycler.sumEraseCounts(), counts) << "no erase count is noted";
        EXPECT_EQ(drive->nextId, nextId) << "no sequence number is noted";
    }
}

TEST_F(HffsBlockTest, HeaderVersionsMinorIgnoredMajorChecked) {
    struct Case {
        u8 major, minor;
        HffsBlockType type;
    } const cases[] = {{1, 0, hffsBlockFormattedFree},
                       {1, 7, hffsBlockFormattedFree},
                       {2, 0, hffsBlockUnformatted},
                       {0, 0, hffsBlockUnformatted}};
    for (const Case& c : cases) {
        u8 header[kHffsBlockHdrSize];
        HffsBlockHdrV1p0::build(header, 9, 41);
        header[0] = c.major;
        header[1] = c.minor;
        hffsInstallUint32(header + kHffsBlockHdrCrcOffset, hffsCrc32(header, kHffsBlockHdrCrcOffset, kHffsCrcSeed));
        fill(0, kBlockB, 0xFF);
        mtd->poke(0, header, sizeof header);
        EXPECT_EQ(classify(0), c.type) << int(c.major) << "." << int(c.minor);
        if (c.type == hffsBlockFormattedFree) {
            EXPECT_EQ(blocks.back()->whatEraseCount(), 41U);
            EXPECT_EQ(blocks.back()->whatBlockId(), 9U);
        }
    }
    EXPECT_GE(drive->nextId, 10U) << "sequence numbers found are noted by the drive";
    EXPECT_EQ(drive->recycler.sumEraseCounts(), 41U * 2);
}

// The header values are not kept in memory: they come from the flash when asked for, read after
// read, without touching the block's last status, and go with the header.
TEST_F(HffsBlockTest, HeaderValuesAreReadFromFlashAndLeaveTheLastStatus) {
    FakeGroup group(7);
    group.nextSeq = 12;
    drive->nextId = 30;
    HffsBlock* b = block(1);
    ASSERT_EQ(b->format(0), hffsOk);
    ASSERT_EQ(b->formatForGroup(&group, 0x1234, 10), hffsOk);
    u8 byte = 0;
    EXPECT_EQ(b->readBytes(kBlockB, 1, &byte), hffsReadFailed);
    struct Value {
        const char* what;
        u32 (HffsBlock::*read)();
        u32 stored;
    } const values[] = {{"block sequence", &HffsBlock::whatBlockId, 30},
                        {"group sequence", &HffsBlock::whatGroupSeqNum, 12},
                        {"previous record", &HffsBlock::whatPrevRecord, 0x1234},
                        {"pad count", &HffsBlock::whatPadCount, 10}};
    for (const Value& v : values) {
        EXPECT_EQ((b->*v.read)(), v.stored) << v.what;
        EXPECT_EQ(b->lastStatus(), hffsReadFailed) << v.what;
    }
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(b->dumpBlockDiags(out), hffsOk);
    std::fclose(out);
    const std::string dump(text, size);
    std::free(text);
    EXPECT_NE(dump.find("Grp=7, Stat=0, DrvSeq=0000001Eh, GrpSeq=0000000Ch, Add=00008000h"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Prev=00001234h, NonHd=006Bh, 1stUnUse=0000006Bh, Pad=10"), std::string::npos) << dump;

    ASSERT_EQ(b->erase(), hffsOk);
    for (const Value& v : values) EXPECT_EQ((b->*v.read)(), 0U) << v.what << " after the erase";
}

// Blocks are linked by 16-bit indexes, one value of which ends a list: a region of more blocks
// than the rest can number is refused before any block is offered.
TEST_F(HffsBlockTest, RegionOfMoreBlocksThanIndexesCanNumberIsRefused) {
    struct Case {
        u32 blocks;
        HffsStatus status;
    } const cases[] = {{HffsBlockPool::kMaxBlocks, hffsOk}, {HffsBlockPool::kMaxBlocks + 1, hffsNoMemory}};
    for (const Case& c : cases) {
        FakeDrive owner;
        HffsMtdRamConfig config;
        config.blockSize = 16;
        config.blockCount = c.blocks;
        HffsMtdRam region(&owner, config);
        EXPECT_EQ(region.initMtd(), c.status) << c.blocks;
        EXPECT_EQ(owner.accepted.size(), c.status == hffsOk ? c.blocks : 0U) << c.blocks;
        if (c.status == hffsOk) EXPECT_EQ(owner.accepted.back()->whatBlockAddr(), (c.blocks - 1) * 16);
    }
}

TEST_F(HffsBlockTest, WriteAlignPadKeepsTheCoreInOneAtomicUnit) {
    struct Case {
        u16 align;
        u32 position;
        HffsStatus status;
        u16 pad;
    } const cases[] = {
        {512, 500, hffsOk, 12}, {512, 498, hffsOk, 0}, {512, 499, hffsOk, 13},         {512, 512, hffsOk, 0},
        {512, 1023, hffsOk, 1}, {0, 500, hffsOk, 0},   {8, 200, hffsAlignTooSmall, 0},
    };
    for (const Case& c : cases) {
        makeMtd(c.align);
        blocks.clear();
        HffsBlock* b = block(0);
        fill(0, kBlockB, 0xFF);
        ASSERT_EQ(b->format(0), hffsOk);
        std::vector<u8> data(c.position - kHffsBlockHdrSize, 0x11);
        u32 length = static_cast<u32>(data.size());
        ASSERT_EQ(b->writeBytes(data.data(), &length, -1, false), hffsOk);
        ASSERT_EQ(b->whatWritePos(), static_cast<i32>(c.position));
        EXPECT_EQ(b->setWriteAlignPadCount(kHffsCoreSize), c.status) << c.align << "/" << c.position;
        EXPECT_EQ(b->getWriteAlignPadCount(), c.pad) << c.align << "/" << c.position;
    }
}

TEST_F(HffsBlockTest, PaddedRecordIsWrittenWholeThenThePadZeroed) {
    HffsBlock* b = block(0);
    ASSERT_EQ(b->format(0), hffsOk);
    std::vector<u8> data(500 - kHffsBlockHdrSize, 0x11);
    u32 length = static_cast<u32>(data.size());
    ASSERT_EQ(b->writeBytes(data.data(), &length, -1, false), hffsOk);
    ASSERT_EQ(b->setWriteAlignPadCount(kHffsCoreSize), hffsOk);
    const u8 record[20] = {0xFE, 0xFB, 1, 2, 3};
    i32 raw = 0;
    u32 skipped = 0;
    HffsLogicalUserAddr where;
    ASSERT_EQ(b->nonUserWrite(record, sizeof record, &raw, &skipped, &where), hffsOk);
    EXPECT_EQ(raw, 512);
    EXPECT_EQ(where.offset, 500U - kHffsBlockHdrSize) << "the user data after it continues where the data before ended";
    for (u32 i = 500; i < 512; ++i) EXPECT_EQ(mtd->peek(i), 0x00) << i;
    EXPECT_EQ(mtd->peek(512), 0xFE);
    EXPECT_EQ(b->whatWritePos(), 532);
    EXPECT_EQ(b->getWriteAlignPadCount(), 0);
    EXPECT_EQ(mtd->illegalPrograms(), 0U);
}

TEST_F(HffsBlockTest, RecordEndingAtTheBlockEndFitsOneByteMoreLeavesADeadTail) {
    for (const u32 extra : {0U, 1U}) {
        makeMtd(0);
        blocks.clear();
        HffsBlock* b = block(0);
        ASSERT_EQ(b->format(0), hffsOk);
        std::vector<u8> data(kBlockB - kHffsBlockHdrSize - 40, 0x22);
        u32 length = static_cast<u32>(data.size());
        ASSERT_EQ(b->writeBytes(data.data(), &length, -1, false), hffsOk);
        std::vector<u8> record(40 + extra, 0x33);
        i32 raw = 0;
        u32 skipped = 0;
        HffsLogicalUserAddr where;
        const HffsStatus status =
            b->nonUserWrite(record.data(), static_cast<u32>(record.size()), &raw, &skipped, &where);
        EXPECT_EQ(b->whatWritePos(), static_cast<i32>(kBlockB));
        u32 userSize = 0;
        ASSERT_EQ(b->whatUserSize(&userSize), hffsOk);
        EXPECT_EQ(userSize, data.size()) << "the record or the dead tail is not user data";
        if (extra == 0) {
            EXPECT_EQ(status, hffsOk);
            EXPECT_EQ(mtd->peek(kBlockB - 1), 0x33);
        } else {
            EXPECT_EQ(status, hffsBlockFull);
            EXPECT_EQ(skipped, 40U);
            EXPECT_EQ(mtd->peek(kBlockB - 1), 0xFF) << "nothing written into a dead tail";
        }
    }
}

TEST_F(HffsBlockTest, RawWritesStopAtTheBlockEnd) {
    HffsBlock* b = block(0);
    ASSERT_EQ(b->format(0), hffsOk);
    std::vector<u8> data(kBlockB, 0x44);
    u32 length = kBlockB;
    EXPECT_EQ(b->writeBytes(data.data(), &length, -1, false), hffsBlockFull);
    EXPECT_EQ(length, kHffsBlockHdrSize) << "what did not fit is left";
    EXPECT_EQ(b->whatWritePos(), static_cast<i32>(kBlockB));
    length = 5;
    EXPECT_EQ(b->writeBytes(data.data(), &length, -1, false), hffsBlockFull);
    EXPECT_EQ(length, 5U);
    EXPECT_EQ(mtd->peek(kBlockB), 0xFF) << "the next block is untouched";
}

TEST_F(HffsBlockTest, UserReadsStepOverRecordsAndAdjoiningSkipsMerge) {
    FakeGroup group;
    HffsBlock* b = groupBlock(0, group);
    EXPECT_EQ(b->userMap().entryCount(), 1U) << "block and group-type headers adjoin: one entry";
    const auto append = [&](const char* text) {
        u32 length = static_cast<u32>(std::strlen(text));
        ASSERT_EQ(b->writeBytes(reinterpret_cast<const u8*>(text), &length, -1, false), hffsOk);
    };
    const auto record = [&](u32 size) {
        std::vector<u8> bytes(size, 0x55);
        i32 raw = 0;
        u32 skipped = 0;
        HffsLogicalUserAddr where;
        ASSERT_EQ(b->nonUserWrite(bytes.data(), size, &raw, &skipped, &where), hffsOk);
    };
    append("ABCD");
    record(20);
    record(10);  // adjoins the one before
    append("EFGHIJ");
    EXPECT_EQ(b->userMap().entryCount(), 2U);

    char out[16] = {};
    u32 length = 10;
    ASSERT_EQ(b->readUserBytes(reinterpret_cast<u8*>(out), 0, &length), hffsOk);
    EXPECT_EQ(length, 0U);
    EXPECT_STREQ(out, "ABCDEFGHIJ");
    std::memset(out, 0, sizeof out);
    length = 3;
    ASSERT_EQ(b->readUserBytes(reinterpret_cast<u8*>(out), 3, &length), hffsOk);
    EXPECT_STREQ(out, "DEF");
    u32 userSize = 0;
    ASSERT_EQ(b->whatUserSize(&userSize), hffsOk);
    EXPECT_EQ(userSize, 10U);
}

TEST_F(HffsBlockTest, UnusedFlashIsFoundOnePastTheLastProgrammedByte) {
    struct Case {
        u32 lastProgrammed;  // 0: nothing after the headers
        HffsStatus status;
        i32 writePos;
    } const cases[] = {
        {kBlockB - 1, hffsBlockFull, kBlockB},
        {kBlockB - 2, hffsOk, kBlockB - 1},
        {0, hffsOk, kHffsGroupAreaOffset},
        {kHffsGroupAreaOffset, hffsOk, kHffsGroupAreaOffset + 1},
        {1000, hffsOk, 1001},
        {1001, hffsOk, 1002},
        {kBlockB - 8192, hffsOk, kBlockB - 8191},  // first byte of the last chunk
        {kBlockB - 8193, hffsOk, kBlockB - 8192},  // last byte before it
        {kBlockB - 8191, hffsOk, kBlockB - 8190},
        {kBlockB - 3, hffsOk, kBlockB - 2},
    };
    FakeGroup group;
    HffsBlock* b = groupBlock(0, group);
    for (const Case& c : cases) {
        fill(kHffsGroupAreaOffset, kBlockB - kHffsGroupAreaOffset, 0xFF);
        // User data that ends in 0xFF bytes is taken for unused flash; a lone non-FF byte marks the end.
        if (c.lastProgrammed != 0) {
            fill(kHffsGroupAreaOffset, c.lastProgrammed - kHffsGroupAreaOffset, 0x00);
            fill(c.lastProgrammed, 1, 0x7E);
        }
        EXPECT_EQ(b->locateUnusedFlash(), c.status) << c.lastProgrammed;
        EXPECT_EQ(b->whatWritePos(), c.writePos) << c.lastProgrammed;
    }
}

TEST_F(HffsBlockTest, NewestRecordMarkerFoundAtAnyOffsetAndAcrossChunks) {
    FakeGroup group;
    HffsBlock* b = groupBlock(0, group);
    const u32 positions[] = {kHffsGroupAreaOffset, 1000,           1001,         kBlockB - 8193,
                             kBlockB - 8192,       kBlockB - 8194, kBlockB - 14, kBlockB - 16385};
    for (const u32 at : positions) {
        fill(kHffsGroupAreaOffset, kBlockB - kHffsGroupAreaOffset, 0xFF);
        const u8 older[] = {0xFE, 0xFB};
        if (at > kHffsGroupAreaOffset + 10) mtd->poke(kHffsGroupAreaOffset, older, 2);
        // A whole core; then a trailing FE alone, which is no marker.
        std::vector<u8> marker = wholeCore();
        marker.push_back(0xFE);
        mtd->poke(at, marker.data(), at + marker.size() <= kBlockB ? marker.size() : kHffsCoreSize);
        ASSERT_EQ(b->locateUnusedFlash(), at + marker.size() <= kBlockB ? hffsOk : hffsBlockFull) << at;
        u32 rev = 0;
        EXPECT_EQ(b->findNewestRecord(&rev), hffsOk) << at;
        EXPECT_EQ(rev, kBlockB - at) << at;
        EXPECT_FALSE(b->hasTornTail()) << at;
    }
    // A marker closer to the write position than a core's length is what a cut left of a record:
    // the one before it is the newest, and the torn tail starts at the unprogrammed pad before it.
    fill(kHffsGroupAreaOffset, kBlockB - kHffsGroupAreaOffset, 0xFF);
    const u8 whole[] = {0xFE, 0xFB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x55};
    mtd->poke(1000, whole, sizeof whole);
    const u8 torn[] = {0xFE, 0xFB, 0x02, 0x00};
    mtd->poke(1000 + sizeof whole + 3, torn, sizeof torn);
    ASSERT_EQ(b->locateUnusedFlash(), hffsOk);
    u32 back = 0;
    EXPECT_EQ(b->findNewestRecord(&back), hffsOk);
    EXPECT_EQ(back, kBlockB - 1000);
    EXPECT_TRUE(b->hasTornTail());
    ASSERT_EQ(b->mapTornTail(), hffsOk);
    u32 user = 0;
    ASSERT_EQ(b->whatUserSize(&user), hffsOk);
    const u32 writePos = 1000 + sizeof whole + 3 + sizeof torn;
    EXPECT_EQ(user, writePos - kHffsGroupAreaOffset - (3 + sizeof torn)) << "the pad and the torn core are no data";
    // A core whose last byte is the last programmed one and fails its checks was cut in that byte,
    // half programmed: it is the torn tail too. A whole core there is the newest record.
    for (const bool garbled : {false, true}) {
        SCOPED_TRACE(garbled ? "garbled last byte" : "whole");
        HffsBlock* c = groupBlock(garbled ? 2 : 1, group);
        const u32 base = (garbled ? 2 : 1) * kBlockB;
        mtd->poke(base + 1000, whole, sizeof whole);
        std::vector<u8> last = wholeCore();
        if (garbled) last.back() |= 0x80;  // a checksum byte is at most 0x7F
        const u32 lastAt = 1000 + sizeof whole;
        mtd->poke(base + lastAt, last.data(), last.size());
        ASSERT_EQ(c->locateUnusedFlash(), hffsOk);
        EXPECT_EQ(c->whatWritePos(), static_cast<i32>(lastAt + kHffsCoreSize));
        u32 newest = 0;
        EXPECT_EQ(c->findNewestRecord(&newest), hffsOk);
        EXPECT_EQ(newest, garbled ? kBlockB - 1000 : kBlockB - lastAt);
        EXPECT_EQ(c->hasTornTail(), garbled);
        ASSERT_EQ(c->mapTornTail(), hffsOk);
        ASSERT_EQ(c->whatUserSize(&user), hffsOk);
        EXPECT_EQ(user, lastAt + (garbled ? 0 : kHffsCoreSize) - kHffsGroupAreaOffset);
    }
    // No marker: the block's own link back, and -25 when that is 0 too.
    fill(kHffsGroupAreaOffset, kBlockB - kHffsGroupAreaOffset, 0xFF);
    u32 rev = 99;
    EXPECT_EQ(b->findNewestRecord(&rev), hffsNoRecord);
    EXPECT_EQ(rev, 0U);
}

TEST_F(HffsBlockTest, FailedVerifiedWriteIsCritical) {
    static int calls = 0;
    calls = 0;
    hffs_SetWatchdogFunctions([] { ++calls; });
    HffsBlock* b = block(0);
    ASSERT_EQ(b->format(0), hffsOk);
    mtd->failNthVerify(1);
    const u8 data[4] = {1, 2, 3, 4};
    i32 raw = 0;
    u32 skipped = 0;
    HffsLogicalUserAddr where;
    ASSERT_TRUE(
        testsupport::runInTask([&] { EXPECT_EQ(b->nonUserWrite(data, 4, &raw, &skipped, &where), hffsWriteFailed); }));
    EXPECT_EQ(hffsCheckDriveUnusable(), 1);
    EXPECT_EQ(calls, 1);
    hffs::clearUnusable();
}

}  // namespace
