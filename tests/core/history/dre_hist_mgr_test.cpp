// The history manager over an in-memory volume: names, the start-up scan, numbering, truncation,
// emptied groups and archive attributes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "history/dre_hist_mgr.h"
#include "history/uhh_records.h"
#include "strings/unicode.h"
#include "testsupport/fake_volume.h"

using historytest::FakeVolume;

namespace {

// The manager gets now and alarm as plain functions without a context argument, so the clock and
// the alarm log have to be globals. A test moves the date in file names by setting g_now.
u32 g_now = 0;
std::vector<std::pair<u32, u32>> g_alarms;
u32 now() { return g_now; }
void alarm(u32 number, u32 active) { g_alarms.emplace_back(number, active); }

constexpr u32 kId = 0x1A2B3C;
constexpr u32 k20240307 = 1709769600;  // 2024-03-07 00:00:00 UTC

// The extra element is for the terminating zero, since the result is passed on as a bare pointer
// without a length.
std::vector<char16be> wide(const char* s) {
    std::vector<char16be> out(std::strlen(s) + 1);
    unicode_fromAscii(out.data(), s);
    return out;
}

// The shortest file the start-up scan accepts with a start time: a single file header record. The
// scan takes the slice's startTime from it.
std::vector<unsigned char> fileStart(f64 start) {
    std::vector<u8> out;
    history::UhhEncoder e(out);
    history::encodeRecord(e, history::UhhFileHeader{history::kUhhNumber, start, 1, 0, 0, 0});
    return {out.begin(), out.end()};
}

// After the prefix come 16 hex digits: six for the instrument, the fixed 30, two for the group and
// six for the sequence number. With the default prefix of 11 characters the sequence digits are at
// index 21 to 26, which matters to tests that spoil single characters.
std::string fileName(u32 id, u8 group, u32 seq, const char* prefix = "G~20240101_") {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%06X30%02X%06X.uhh", prefix, id, group, seq);
    return buffer;
}

// A folder holds 32 sequence numbers, so the low five bits are cleared: 0x2A goes into the folder
// ending in 000020, and 40 (0x28) goes there too.
std::string dirName(u32 id, u8 group, u32 seq) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%06X30%02X%06X", id, group, seq & ~0x1Fu);
    return buffer;
}

// The path is relative to the volume, as FakeVolume takes it; the manager's own paths have
// "/history/" in front.
std::string filePath(u32 id, u8 group, u32 seq) { return dirName(id, group, seq) + "/" + fileName(id, group, seq); }

// The manager scans the volume in its constructor, so a test puts its files there first and calls
// start() afterwards. What the volume does not store, such as archive locks and recording marks,
// is set on the manager after that.
class DreHistMgrTest : public ::testing::Test {
protected:
    // Mounts the volume the fixture already holds and does not make a new one. A test that calls
    // this in a loop has to replace the volume itself.
    void SetUp() override {
        ios::iosReset();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        g_now = k20240307;
        g_alarms.clear();
    }
    void TearDown() override { ios::iosReset(); }

    // Calling this again on the same volume plays a restart, with the clock and alarm log shared
    // between the runs.
    std::unique_ptr<DreHistMgr> start(long guide = kDreDefaultMemSizeGuide) {
        return std::make_unique<DreHistMgr>(kId, guide, "/history", true, DreHistServices{now, alarm});
    }
    void putSlice(u8 group, u32 seq, std::size_t size = 100, u8 attributes = 0) {
        // The start time is 1000 plus the sequence number, so a test can tell which header was
        // read. Sizes shorter than the header record are raised to its length, larger ones are
        // padded with zeros, and size 0 gives an empty file.
        auto data = fileStart(1000 + seq);
        data.resize(std::max(size, data.size()), 0);
        if (size == 0) data.clear();
        volume->put(filePath(kId, group, seq), data, attributes);
    }
    // A null group gives an empty list, so a missing group fails a comparison instead of crashing
    // the test.
    static std::vector<u32> sequences(const DRE_GROUP_HIST_T* h) {
        std::vector<u32> out;
        for (const DRE_SLICE_T* s = h != nullptr ? h->first : nullptr; s != nullptr; s = s->next)
            out.push_back(s->sequence);
        return out;
    }
    static DRE_GROUP_HIST_T* group(DreHistMgr& m, u8 g) {
        for (DRE_GROUP_HIST_T* h = m.getHistory(); h != nullptr; h = h->next) {
            if (h->group == g) return h;
        }
        return nullptr;
    }

    std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
};

TEST_F(DreHistMgrTest, NameTable) {
    // A 42-character batch name is kept whole, while the 50-character one comes out as 41
    // characters.
    const std::string batch50(50, 'b');
    const std::string batch42(42, 'c');
    // Characters that may not stand in a name turn into a dash one for one, "~" among them because
    // it separates the parts of the name. An empty or absent descriptor gives a single dash, so
    // the first part is not left empty.
    struct Case {
        const char* name;
        const char* descriptor;  // nullptr: absent
        const char* batch;       // nullptr: not filed by name
        u8 group;
        u32 sequence;
        u32 utc;
        // The offset moves the date in the name: 23:30 UTC plus an hour is 8 March, and 00:30
        // minus an hour is 6 March. An offset of -999 ms truncates to 0 s and stays on 7 March,
        // where rounding down would give 6 March.
        i32 zoneMs;
        std::string expected;
    } cases[] = {
        {"example", "Boiler 1", nullptr, 4, 0x2A, k20240307, 0,
         "/history/1A2B3C3004000020/Boiler-1~20240307_1A2B3C300400002A.uhh"},
        {"cleaned", "X/Y.Z", nullptr, 0, 0, k20240307, 0,
         "/history/1A2B3C3000000000/X-Y-Z~20240307_1A2B3C3000000000.uhh"},
        {"every replaced character", " \"'*+,./:;<=>?[\\]|~", nullptr, 29, 0xFFFFFF, k20240307, 0,
         "/history/1A2B3C301DFFFFE0/-------------------~20240307_1A2B3C301DFFFFFF.uhh"},
        {"empty", "", nullptr, 1, 1, k20240307, 0, "/history/1A2B3C3001000000/-~20240307_1A2B3C3001000001.uhh"},
        {"absent", nullptr, nullptr, 1, 1, k20240307, 0, "/history/1A2B3C3001000000/-~20240307_1A2B3C3001000001.uhh"},
        {"control and non-ASCII", "a\tb\x7F\xE9", nullptr, 2, 0x40, k20240307, 0,
         "/history/1A2B3C3002000040/a-b--~20240307_1A2B3C3002000040.uhh"},
        {"50-character batch", "D", batch50.c_str(), 3, 2, k20240307, 0,
         "/history/1A2B3C3003000000/D~" + std::string(41, 'b') + "~20240307_1A2B3C3003000002.uhh"},
        {"42-character batch", "D", batch42.c_str(), 3, 2, k20240307, 0,
         "/history/1A2B3C3003000000/D~" + batch42 + "~20240307_1A2B3C3003000002.uhh"},
        {"batch cleaned", "D", "Lot 7/A", 3, 2, k20240307, 0,
         "/history/1A2B3C3003000000/D~Lot-7-A~20240307_1A2B3C3003000002.uhh"},
        {"zone ahead past midnight", "D", nullptr, 0, 0, k20240307 + 23 * 3600 + 1800, 3600000,
         "/history/1A2B3C3000000000/D~20240308_1A2B3C3000000000.uhh"},
        {"zone behind before midnight", "D", nullptr, 0, 0, k20240307 + 1800, -3600000,
         "/history/1A2B3C3000000000/D~20240306_1A2B3C3000000000.uhh"},
        {"zone offset truncated to seconds", "D", nullptr, 0, 0, k20240307, -999,
         "/history/1A2B3C3000000000/D~20240307_1A2B3C3000000000.uhh"},
    };
    auto mgr = start();
    for (const auto& c : cases) {
        g_now = c.utc;
        DRE_SLICE_T slice;
        slice.sequence = c.sequence;
        std::vector<char16be> descriptor = c.descriptor ? wide(c.descriptor) : std::vector<char16be>{};
        if (c.descriptor) {
            // Writes each byte again as an unsigned value. Where char is signed, 0xE9 would
            // otherwise widen to 0xFFE9 instead of 0x00E9.
            for (std::size_t i = 0; c.descriptor[i] != 0; ++i) descriptor[i] = static_cast<u8>(c.descriptor[i]);
        }
        const auto batch = c.batch ? wide(c.batch) : std::vector<char16be>{};
        mgr->constructFilename(&slice, c.group, c.descriptor ? descriptor.data() : nullptr,
                               c.batch ? batch.data() : nullptr, c.zoneMs);
        EXPECT_EQ(slice.path, c.expected) << c.name;
        EXPECT_EQ(std::string(slice.name()), c.expected.substr(c.expected.rfind('/') + 1)) << c.name;
    }
}

TEST_F(DreHistMgrTest, StartUpScanKeepsGoodFilesDeletesBrokenOnesAndLeavesForeignOnes) {
    // These four numbers straddle the 24-bit wrap. Plain numeric order would put 0 and 1 first and
    // make 0xFFFFFF the latest, so the scan has to order them by age.
    putSlice(4, 0xFFFFFE);
    putSlice(4, 0xFFFFFF);
    putSlice(4, 0);
    putSlice(4, 1);
    putSlice(7, 3, 0);  // empty file: accepted
    auto bad = fileStart(50);
    bad[0] = 0x00;
    volume->put(filePath(kId, 5, 1), bad);                                                     // bad header
    volume->put(filePath(kId, 5, 2), {0xFE, 0x00, 0x55, 0x48, 0x48, 0x00, 0x30, 0xFE, 0xFE});  // bad escape
    volume->put(filePath(kId, 5, 3), {0xFE, 0x00, 0x55, 0x48, 0x48, 0x00, 0x30, 0x80});        // cut start time
    volume->put(dirName(kId, 5, 0) + "/short.uhh", fileStart(1));                              // name too short
    volume->put(dirName(kId, 5, 0) + "/" + fileName(kId, 5, 4).replace(29, 3, "txt"), fileStart(1));
    // Index 25 is one of the six sequence digits, and G is not a hex digit.
    volume->put(dirName(kId, 5, 0) + "/" + fileName(kId, 5, 5).replace(25, 1, "G"), fileStart(1));  // seq no.
    // This file and the next foreign one test two situations: a folder without files of this
    // instrument, and a folder where a broken file has to go while its foreign neighbour stays.
    volume->put(filePath(0x0BCDEF, 4, 9), fileStart(1));  // another instrument's file, alone in its folder
    volume->put(dirName(kId, 6, 0) + "/" + fileName(0x0BCDEF, 6, 1), fileStart(1));                  // beside a bad one
    volume->put(dirName(kId, 6, 0) + "/" + fileName(kId, 6, 2).replace(13, 2, "ZZ"), fileStart(1));  // UHH no.
    volume->put("stray.uhh", fileStart(1));  // a file where only folders belong
    // The hidden entry stays, and with it the folder that holds it.
    volume->put(dirName(kId, 8, 0) + "/.hidden", {});

    auto mgr = start();
    EXPECT_EQ(sequences(group(*mgr, 4)), (std::vector<u32>{0xFFFFFE, 0xFFFFFF, 0, 1}));
    EXPECT_EQ(group(*mgr, 4)->last->sequence, 1u);
    // The back link is checked as well, since the manager keeps the slices in a doubly linked
    // list.
    EXPECT_EQ(group(*mgr, 4)->first->next->prev, group(*mgr, 4)->first);
    EXPECT_EQ(group(*mgr, 4)->totalSize, 400u);
    EXPECT_EQ(group(*mgr, 4)->first->startTime, 1000.0 + 0xFFFFFE);
    EXPECT_EQ(sequences(group(*mgr, 7)), (std::vector<u32>{3}));
    // An empty file has no header to take a start time from, so it stays 0.
    EXPECT_EQ(group(*mgr, 7)->first->startTime, 0.0);
    // The files put in for group 5 were all deleted, so the group gets no entry in the list.
    EXPECT_EQ(group(*mgr, 5), nullptr);
    EXPECT_EQ(group(*mgr, 6), nullptr);

    EXPECT_FALSE(volume->exists(dirName(kId, 5, 0))) << "emptied subdirectory removed";
    EXPECT_FALSE(volume->exists("stray.uhh"));
    EXPECT_TRUE(volume->exists(filePath(0x0BCDEF, 4, 9))) << "foreign history is left alone";
    EXPECT_TRUE(volume->exists(dirName(kId, 6, 0) + "/" + fileName(0x0BCDEF, 6, 1)));
    EXPECT_FALSE(volume->exists(dirName(kId, 6, 0) + "/" + fileName(kId, 6, 2).replace(13, 2, "ZZ")));
    EXPECT_TRUE(volume->exists(dirName(kId, 8, 0) + "/.hidden"));
}

TEST_F(DreHistMgrTest, ScanOrdersWithoutWrapAndCreatesAMissingRoot) {
    putSlice(2, 5);
    putSlice(2, 3);
    // Number 40 lies in a different folder from 3 and 5, so the slices of one group have to be
    // merged across folders.
    putSlice(2, 40);
    auto mgr = start();
    EXPECT_EQ(sequences(group(*mgr, 2)), (std::vector<u32>{3, 5, 40}));

    ios::iosReset();
    auto empty = std::make_shared<FakeVolume>();
    ASSERT_EQ(ios::iosDevAdd("/history", empty), 0);
    // The root is a folder below the mount point here, and the constructor has to create it before
    // it can scan.
    DreHistMgr sub(kId, kDreDefaultMemSizeGuide, "/history/root", true, DreHistServices{now, alarm});
    EXPECT_TRUE(empty->exists("root"));
    EXPECT_EQ(sub.getHistory(), nullptr);
}

TEST_F(DreHistMgrTest, MacAddressMustBeKnownBeforeTheScan) {
    u32 id = 0;
    const u8 unset[6] = {0, 0, 0, 0, 0, 0};
    // The lowest bit of the first byte marks a multicast address. The good address begins with
    // 0x02, which has that bit clear.
    const u8 multicast[6] = {0x01, 0, 0x5E, 1, 2, 3};
    const u8 good[6] = {0x02, 0x00, 0x00, 0x1A, 0x2B, 0x3C};
    EXPECT_FALSE(dreInstrumentIdFromMac(unset, &id));
    EXPECT_FALSE(dreInstrumentIdFromMac(multicast, &id));
    ASSERT_TRUE(dreInstrumentIdFromMac(good, &id));
    // The instrument number is the last three bytes of the address: 1A, 2B, 3C.
    EXPECT_EQ(id, kId);
}

TEST_F(DreHistMgrTest, AppendSliceNumbersAcrossTheWrapAndSkipsOneBetweenSegments) {
    putSlice(1, 0xFFFFFE);
    auto mgr = start();
    const auto d = wide("G2");
    // The second argument tells whether a new segment begins. Starting from 0xFFFFFE, two slices
    // of the same segment take 0xFFFFFF and 0, and the new segment then passes over 1 and takes 2.
    EXPECT_EQ(mgr->appendSlice(1, false, 10, d.data(), nullptr, 0)->sequence, 0xFFFFFFu);
    EXPECT_EQ(mgr->appendSlice(1, false, 11, d.data(), nullptr, 0)->sequence, 0u);
    DRE_SLICE_T* s = mgr->appendSlice(1, true, 12, d.data(), nullptr, 0);
    EXPECT_EQ(s->sequence, 2u);
    EXPECT_EQ(s->path, "/history/1A2B3C3001000000/G2~20240307_1A2B3C3001000002.uhh");
    EXPECT_EQ(s->startTime, 12);
    EXPECT_EQ(s->size, 0u);
    EXPECT_EQ(mgr->latestSlice(1), s);
    // One slice came from the scan and three were appended.
    EXPECT_EQ(group(*mgr, 1)->sliceCount, 4u);
    // A group with no files starts at the first sequence number.
    EXPECT_EQ(mgr->appendSlice(9, true, 0, nullptr, nullptr, 0)->sequence, 0u);
}

TEST_F(DreHistMgrTest, TruncationTable) {
    struct Slice {
        u8 group;
        u32 seq;
        u32 size;
        u8 lock;
    };
    // Each row makes one call with the default guide and expects at most one file to go. Groups
    // that are not recording come first, the largest in total: 1000 bytes in group 2 go before 200
    // in group 1. Among recording groups, three slices come before two, even when the group with
    // two is far larger.
    struct Case {
        const char* name;
        std::vector<Slice> slices;
        // Groups marked as recording after the scan. Such a group keeps its last file, while a
        // group that is not recording may be emptied.
        std::vector<u8> recording;
        u32 freeBlocks;
        std::vector<std::string> failRemove;
        // True means that space was freed. The unlocked single slice 4 also counts: it is replaced
        // by an empty file numbered 6, as emptyGroup does, so the numbering goes on.
        bool expected;
        std::vector<std::pair<u8, std::vector<u32>>> after;  // group, sequences
    } cases[] = {
        {"room enough", {{1, 0, 100, 0}, {1, 1, 100, 0}}, {}, 60000, {}, false, {{1, {0, 1}}}},
        {"not recording, largest first",
         {{1, 0, 100, 0}, {1, 1, 100, 0}, {2, 0, 500, 0}, {2, 1, 500, 0}},
         {},
         100,
         {},
         true,
         {{1, {0, 1}}, {2, {1}}}},
        {"recording groups by samples held, at least 3 slices first",
         {{1, 0, 900, 0}, {1, 1, 900, 0}, {2, 0, 10, 0}, {2, 1, 10, 0}, {2, 2, 10, 0}},
         {1, 2},
         100,
         {},
         true,
         {{1, {0, 1}}, {2, {1, 2}}}},
        {"then recording groups with 2 slices",
         {{1, 0, 900, 0}, {1, 1, 900, 0}, {2, 0, 10, 0}},
         {1, 2},
         100,
         {},
         true,
         {{1, {1}}, {2, {0}}}},
        {"never a recording group's only file", {{1, 0, 900, 0}}, {1}, 100, {}, false, {{1, {0}}}},
        {"archive-locked oldest skipped for the next group",
         {{1, 0, 900, 1}, {1, 1, 900, 0}, {2, 0, 100, 0}, {2, 1, 100, 0}},
         {},
         100,
         {},
         true,
         {{1, {0, 1}}, {2, {1}}}},
        {"everything locked", {{1, 0, 900, 1}, {1, 1, 900, 0}}, {}, 100, {}, false, {{1, {0, 1}}}},
        {"single-slice group emptied to one empty file", {{3, 4, 700, 0}}, {}, 100, {}, true, {{3, {6}}}},
        {"single locked slice kept", {{3, 4, 700, 1}}, {}, 100, {}, false, {{3, {4}}}},
        {"refused removal keeps the slice and tries the next group",
         {{1, 0, 900, 0}, {1, 1, 900, 0}, {2, 0, 100, 0}, {2, 1, 100, 0}},
         {},
         100,
         {filePath(kId, 1, 0)},
         true,
         {{1, {0, 1}}, {2, {1}}}},
        {"nothing removable answers false",
         {{1, 0, 900, 0}, {1, 1, 900, 0}},
         {},
         100,
         {filePath(kId, 1, 0), filePath(kId, 1, 1)},
         false,
         {{1, {0, 1}}}},
    };
    for (const auto& c : cases) {
        SetUp();
        for (const auto& s : c.slices) putSlice(s.group, s.seq, s.size);
        volume->freeBlocks = c.freeBlocks;
        for (const auto& p : c.failRemove) volume->failRemove.insert(p);
        auto mgr = start();
        // The lock is a field of the slice in memory and is not on the volume, so it has to be set
        // after the scan.
        for (const auto& s : c.slices) {
            for (DRE_SLICE_T* x = group(*mgr, s.group)->first; x != nullptr; x = x->next) {
                if (x->sequence == s.seq) x->archiveLock = s.lock;
            }
        }
        for (u8 g : c.recording) mgr->markGroupRecording(g, true);
        // Counted on the volume itself, so an answer of false cannot hide a file that was removed
        // after all.
        const int removalsBefore = volume->removals;
        const bool result = mgr->checkTruncation();
        EXPECT_EQ(result, c.expected) << c.name;
        if (!result) {
            EXPECT_EQ(volume->removals, removalsBefore) << c.name << ": nothing freed, nothing claimed";
        }
        for (const auto& [g, seqs] : c.after)
            EXPECT_EQ(sequences(group(*mgr, g)), seqs) << c.name << " group " << int(g);
        // The running total has to follow each removal. It is compared with a fresh sum over the
        // slices that are left.
        u32 total = 0;
        for (DRE_SLICE_T* x = group(*mgr, c.after[0].first)->first; x != nullptr; x = x->next) total += x->size;
        EXPECT_EQ(group(*mgr, c.after[0].first)->totalSize, total) << c.name;
        // The manager goes while its volume is still mounted; TearDown then unmounts it, and the
        // next row gets an empty volume.
        mgr.reset();
        TearDown();
        volume = std::make_shared<FakeVolume>();
    }
}

TEST_F(DreHistMgrTest, TooManyFilesTruncateEvenWithRoom) {
    // The loop includes kDreMaxFiles, so there is one file too many. Files are dealt to three
    // groups in turn: s = 7 becomes number 2 of group 1.
    for (u32 s = 0; s <= kDreMaxFiles; ++s) putSlice(static_cast<u8>(s % 3), s / 3, 10);
    auto mgr = start();
    EXPECT_TRUE(mgr->checkTruncation());
    u32 files = 0;
    for (DRE_GROUP_HIST_T* h = mgr->getHistory(); h != nullptr; h = h->next) files += h->sliceCount;
    EXPECT_LE(files, kDreMaxFiles);
    // One call has to bring the count within the limit, or this second call would delete more.
    EXPECT_FALSE(mgr->checkTruncation());
}

TEST_F(DreHistMgrTest, PositiveGuideLimitsTheTotalSize) {
    putSlice(1, 0, 600);
    putSlice(1, 1, 600);
    // The two files hold 1200 bytes against a guide of 1000. Removing the older one leaves 600, so
    // the second call has nothing to do although no free space on the volume was set.
    auto mgr = start(1000);
    EXPECT_EQ(mgr->capacity(), 1000u);
    EXPECT_TRUE(mgr->checkTruncation());
    EXPECT_FALSE(mgr->checkTruncation());
    EXPECT_EQ(sequences(group(*mgr, 1)), (std::vector<u32>{1}));
}

TEST_F(DreHistMgrTest, DeletingAnUnarchivedFileRaisesTheLostFileAlarms) {
    // An archive bit on a file means that the route has not taken it yet. An alarm needs both that
    // bit and the group's matching route switched on.
    putSlice(1, 0, 100, kDreAttrFtp | kDreAttrUsb);
    putSlice(1, 1, 100, kDreAttrFtp);
    putSlice(1, 2, 100, 0);
    auto mgr = start();
    DRE_GROUP_HIST_T* h = group(*mgr, 1);
    h->archiveToFtp = 1;
    h->archiveToUsb = 1;
    ASSERT_TRUE(mgr->deleteEarliest(h, false));
    // The order counts too: 7 is raised before 13.
    EXPECT_EQ(g_alarms, (std::vector<std::pair<u32, u32>>{{7, 1}, {13, 1}}));
    g_alarms.clear();
    h->archiveToFtp = 0;
    // The file removed here still carries its FTP bit, but the route is now off, so nothing counts
    // as lost.
    ASSERT_TRUE(mgr->deleteEarliest(h, false));
    EXPECT_TRUE(g_alarms.empty()) << "group no longer archives to FTP";
    EXPECT_EQ(h->sliceCount, 1u);
}

TEST_F(DreHistMgrTest, RemovalThatFailsTwiceKeepsTheSliceForTheRun) {
    putSlice(1, 0);
    putSlice(1, 1);
    putSlice(1, 2);
    volume->failRemove.insert(filePath(kId, 1, 0));
    auto mgr = start();
    DRE_GROUP_HIST_T* h = group(*mgr, 1);
    // The call gives up after the refused file and does not go on to the next slice. It marks the
    // slice undeletable, so a later call can pass it over.
    EXPECT_FALSE(mgr->deleteEarliest(h, false));
    EXPECT_EQ(sequences(h), (std::vector<u32>{0, 1, 2}));
    EXPECT_TRUE(h->first->undeletable);
    // The next call passes over the undeletable slice.
    EXPECT_TRUE(mgr->deleteEarliest(h, false));
    // The refused slice stays at the head of the list, so the gap opens behind it, and its 100
    // bytes still count in the total.
    EXPECT_EQ(sequences(h), (std::vector<u32>{0, 2}));
    EXPECT_EQ(h->totalSize, 200u);
}

TEST_F(DreHistMgrTest, ReadOnlyFilesAreRemovedByForce) {
    // A plain remove would be refused because of the read-only attribute. The group has no USB
    // route on, so the USB bit does not stand in the way.
    putSlice(1, 0, 100, kDreAttrReadOnly | kDreAttrUsb);
    putSlice(1, 1);
    auto mgr = start();
    EXPECT_TRUE(mgr->deleteEarliest(group(*mgr, 1), false));
    EXPECT_FALSE(volume->exists(filePath(kId, 1, 0)));
}

TEST_F(DreHistMgrTest, EmptyGroupKeepsOneEmptyFileForNumbering) {
    putSlice(2, 7, 300);
    putSlice(2, 8, 300);
    auto mgr = start();
    mgr->emptyGroup(2);
    DRE_GROUP_HIST_T* h = group(*mgr, 2);
    // The empty file takes 8 + 2 = 10, with 9 left out as at a new segment.
    EXPECT_EQ(sequences(h), (std::vector<u32>{10}));
    EXPECT_EQ(h->totalSize, 0u);
    EXPECT_EQ(volume->files(),
              (std::vector<std::string>{dirName(kId, 2, 0) + "/-~20240307_" + fileName(kId, 2, 10, "").substr(0)}));
    // Without this rule, each further call would use up two more numbers.
    mgr->emptyGroup(2);  // already empty: nothing changes
    EXPECT_EQ(sequences(h), (std::vector<u32>{10}));
    mgr.reset();
    auto again = start();
    // The scan takes the empty file's number from its name, so the next slice of the same segment
    // gets 11.
    EXPECT_EQ(again->appendSlice(2, false, 1, nullptr, nullptr, 0)->sequence, 11u) << "numbering survives a restart";
}

TEST_F(DreHistMgrTest, EmptyGroupWhoseFileCannotBeCreatedKeepsItsFiles) {
    putSlice(2, 7, 300);
    auto mgr = start();
    // Group 2 would get number 7 + 2 = 9, so this is the one create that fails. The old file has
    // to survive it, or the group would lose both its data and its numbering.
    volume->failCreate.insert(dirName(kId, 2, 9) + "/-~20240307_" + fileName(kId, 2, 9, ""));
    mgr->emptyGroup(2);
    EXPECT_EQ(sequences(group(*mgr, 2)), (std::vector<u32>{7}));
    EXPECT_TRUE(volume->exists(filePath(kId, 2, 7)));
}

TEST_F(DreHistMgrTest, EraseRemovesEveryFileAndRestartsNumbering) {
    putSlice(1, 0);
    putSlice(1, 40);
    putSlice(3, 2);
    auto mgr = start();
    // The argument is the number from which groups start again. With no earlier slice there is
    // nothing to skip, so even a new segment begins at 0x100 itself.
    mgr->erase(0x100);
    EXPECT_EQ(mgr->getHistory(), nullptr);
    EXPECT_TRUE(volume->files().empty());
    // The emptied folders go as well as the files.
    EXPECT_FALSE(volume->exists(dirName(kId, 1, 40)));
    EXPECT_EQ(mgr->appendSlice(1, true, 0, nullptr, nullptr, 0)->sequence, 0x100u);
}

TEST_F(DreHistMgrTest, ArchiveAttributesGoThroughTheSetAttributesControl) {
    putSlice(1, 0, 100, kDreAttrReadOnly);
    auto mgr = start();
    DRE_GROUP_HIST_T* h = group(*mgr, 1);
    EXPECT_EQ(h->first->attributes, kDreAttrReadOnly);
    h->archiveToFtp = 1;
    h->archiveToUsb = 1;
    // The refresh marks slices that are being written, so without this the file would keep its old
    // attributes.
    h->first->active = 1;
    mgr->setArchiveAttributesActiveSlices();
    // The volume and the slice in memory are both checked, because they have to agree. The archive
    // bits are added to the read-only bit and do not replace it.
    EXPECT_EQ(volume->node(filePath(kId, 1, 0))->attributes, kDreAttrReadOnly | kDreAttrFtp | kDreAttrUsb);
    EXPECT_EQ(h->first->attributes, kDreAttrReadOnly | kDreAttrFtp | kDreAttrUsb);
}

// Files begun before the archiver says which routes take the group (it plans after recording
// began) are marked for both, so a run stopped before then still has them archived later; once
// it has said, the refresh settles those marks, also on a file no longer being written.
TEST_F(DreHistMgrTest, MarksGivenBeforeTheArchiverSaidAreSettledOnceItHas) {
    putSlice(1, 0, 100, kDreAttrReadOnly);
    putSlice(1, 1, 100, kDreAttrReadOnly);
    auto mgr = start();
    DRE_GROUP_HIST_T* h = group(*mgr, 1);
    // The first slice is not active at any point in this test, so it never gets a provisional
    // mark.
    DRE_SLICE_T* ended = h->first;
    DRE_SLICE_T* written = h->last;
    constexpr u8 kBoth = kDreAttrFtp | kDreAttrUsb;
    written->active = 1;
    mgr->setArchiveAttributesActiveSlices();
    EXPECT_EQ(written->attributes, kDreAttrReadOnly | kBoth) << "not yet said";
    // From here on the slice counts as ended, and its marks still have to be settled.
    written->active = 0;
    h->archiveToFtp = 1;
    h->archiveRoutesKnown = kDreAttrFtp;
    mgr->setArchiveAttributesActiveSlices();
    EXPECT_EQ(written->attributes, kDreAttrReadOnly | kBoth) << "FTP said yes, USB not yet said";
    // USB is now known while archiveToUsb is still 0, which is a no, so that bit goes and the FTP
    // bit stays.
    h->archiveRoutesKnown = kBoth;
    mgr->setArchiveAttributesActiveSlices();
    EXPECT_EQ(volume->node(filePath(kId, 1, 1))->attributes, kDreAttrReadOnly | kDreAttrFtp);
    EXPECT_EQ(written->attributes, kDreAttrReadOnly | kDreAttrFtp);
    EXPECT_EQ(ended->attributes, kDreAttrReadOnly) << "a file of an earlier run is left as it was";
    // Once settled, a route the archiver drops later does not take the mark back.
    h->archiveToFtp = 0;
    written->active = 1;
    mgr->setArchiveAttributesActiveSlices();
    EXPECT_EQ(written->attributes, kDreAttrReadOnly | kDreAttrFtp);
}

TEST_F(DreHistMgrTest, ParseNumber) {
    u32 v = 0;
    EXPECT_TRUE(DreHistMgr::parseNumber("1a2B3c", 6, &v));
    EXPECT_EQ(v, 0x1A2B3Cu);
    EXPECT_FALSE(DreHistMgr::parseNumber("1G", 2, &v));
    // Each character has to be a hex digit, so a sign is refused here, although strtoul would take
    // it.
    EXPECT_FALSE(DreHistMgr::parseNumber("-1", 2, &v));
}

TEST_F(DreHistMgrTest, VerifyComparesSizeSumAndShiftXor) {
    std::vector<unsigned char> data = fileStart(5);
    // The filler changes from byte to byte, so the checksum depends on the order of the bytes as
    // well as on their sum.
    for (std::size_t i = data.size(); i < 60; ++i) data.push_back(static_cast<unsigned char>(i * 7 + 1));
    volume->put(filePath(kId, 1, 5), data);
    auto mgr = start();
    u32 sum = 0, x = 0, shift = 0;
    for (unsigned char b : data) {
        sum += b;
        x ^= static_cast<u32>(b) << shift;
        // The shift runs from 0 to 24 and then starts over: byte 24 is shifted by 24 and byte 25
        // by 0. At 24 the byte just fills the top of the 32 bits, so no bit is lost.
        shift = shift == 24 ? 0 : shift + 1;
    }
    EXPECT_TRUE(mgr->verify(1, 5, 60, sum, x));
    EXPECT_FALSE(mgr->verify(1, 5, 60, sum, x ^ 1));
    // Number 6 has no file. That is a mismatch when 60 bytes are expected, but a match when the
    // caller expects size 0 and zero sums; a file that exists does not match size 0.
    EXPECT_FALSE(mgr->verify(1, 6, 60, sum, x));
    EXPECT_TRUE(mgr->verify(1, 6, 0, 0, 0));
    EXPECT_FALSE(mgr->verify(1, 5, 0, 0, 0));
    // The summary is run without checking its text, so this shows no more than that it gets
    // through a filled history.
    mgr->printSummary();
}

}  // namespace
