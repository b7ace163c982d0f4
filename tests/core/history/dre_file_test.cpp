// The history file writer over an in-memory /history: the new-file layout against golden bytes,
// continuation and slicing, the flush policy, status changes, batches, and the failure paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "dre_test_set.h"
#include "history/dre_file.h"
#include "testsupport/build_paths.h"
#include "testsupport/fake_volume.h"
#include "testsupport/golden.h"

using namespace historytest;
using history::UhhRecord;

namespace {

const std::filesystem::path kGolden = QM_GOLDEN_DIR;
constexpr u32 kDreFileId = 0x123456;

// The hooks below are lambdas without captures, so what they record lives at namespace scope.
// SetUp clears both, or the restarts and alarms of one case would count in the next.
int g_restarts = 0;
std::vector<std::pair<u32, u32>> g_dreFileAlarms;
const DreWriterHooks kHooks{nullptr, [](void*) { ++g_restarts; },
                            [](void*, u32 n, u32 active) { g_dreFileAlarms.emplace_back(n, active); }};

// DreFile is given the manager as a raw pointer, so the file has to go first. TearDown and
// restartManager reset them in that order, and file is declared after manager so that destruction
// follows it too.
class DreFileTest : public ::testing::Test {
protected:
    // FlushPolicy and FailurePaths also call this by hand for each row, so it has to rebuild the
    // volume, the hooks and the manager from whatever the row before left. Fields of set other
    // than reference carry over.
    void SetUp() override {
        ios::iosReset();
        volume = std::make_shared<FakeVolume>();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        g_restarts = 0;
        g_dreFileAlarms.clear();
        dre_set_writer_hooks(&kHooks);
        DreFile::setTestMode(0);
        set.reference = {{20.5, 0, 4}, {-3.25, 0, 4}};
        restartManager();
    }
    void TearDown() override {
        file.reset();
        manager.reset();
        dre_set_writer_hooks(nullptr);
        ios::iosReset();
    }

    // Stands for a restart: the new manager learns of earlier files from what is on the same
    // volume. Its clock is fixed at 2024-01-01 00:00:00 UTC, which gives the 20240101 in the file
    // names.
    void restartManager() {
        file.reset();
        manager = std::make_unique<DreHistMgr>(kDreFileId, kDreDefaultMemSizeGuide, "/history", true,
                                               DreHistServices{[] { return 1704067200u; }, nullptr});
    }
    // One header block as the recording task feeds it, and the first reference when a file began.
    void headerBlock() {
        // The writer is kept between calls, so a second block reaches one that already has a
        // header to compare with. A test that wants a fresh writer resets file first.
        if (file == nullptr) file = std::make_unique<DreFile>(manager.get(), set.group, 5000, 0);
        file->msgHistHdr(set.hist());
        file->msgSegHdr(set.segment());
        for (std::size_t i = 0; i < set.reference.size(); ++i) file->msgPointHdr(set.point(i));
        file->msgHdrEnd();
        // After an unchanged block the open file already holds its reference, so none is sent
        // again.
        if (file->startedNewFile()) {
            file->msgRefPv(set.refPv());
            file->msgRefAlm(set.refAlm());
            file->recRefData();
        }
    }
    void sample(f64 t, f64 a, f64 b) { file->msgSample(sampleMsg(1, set.group, t, {{a, 0, 4}, {b, 0, 4}})); }
    std::vector<std::string> files() const { return volume->files(); }
    // The bytes are copied, so a result taken before a step still shows the old state after it.
    // The index k counts in the list as it is at the time of the call, and at() throws past its
    // end.
    Bytes content(std::size_t k) const {
        const auto* n = volume->node(files().at(k));
        return n != nullptr ? Bytes(n->data.begin(), n->data.end()) : Bytes{};
    }
    // Reads the six hex digits ahead of the four characters ".uhh": a path ending in "00002A.uhh"
    // gives 42.
    u32 sequence(std::size_t k) const {
        const std::string p = files().at(k);
        return static_cast<u32>(std::stoul(p.substr(p.size() - 10, 6), nullptr, 16));
    }

    std::shared_ptr<FakeVolume> volume;
    std::unique_ptr<DreHistMgr> manager;
    std::unique_ptr<DreFile> file;
    DreTestSet set;
};

TEST_F(DreFileTest, NewFileLayoutMatchesGoldenBytes) {
    headerBlock();
    const f64 t0 = set.start;
    sample(t0, 20.5, -3.25);
    sample(t0 + 8, 21.0, -3.25);
    file->msgAlmStat(alarmsMsg(1, 0, t0 + 9, {3, 0, 0, 0}));
    file->msgMessage(messageMsg(1, 0, t0 + 10, 2, 8, "Hello"));
    sample(t0 + 24, 21.5, 100);  // one grid point missed: an interval change first
    file->updateTime(t0 + 25);
    file->terminate(false);
    ASSERT_EQ(files().size(), 1u);
    const Bytes bytes = content(0);
    // The first six records come from headerBlock, with one 260 for each of the two points.
    // Samples are 8 s apart, so the missing one at t0 + 16 puts a 272 ahead of the last 508.
    EXPECT_EQ(ids(bytes), (std::vector<u16>{256, 258, 259, 260, 260, 274, 508, 508, 279, 280, 272, 508, 257}));
    EXPECT_TRUE(testsupport::golden::matches(kGolden / "dre_new_file.hex", bytes));
    // Index 11 is the sample after the 272, just ahead of the closing 257. Its values must decode
    // right although alarm, message and interval records lie between it and the sample before.
    const auto recs = records(bytes);
    const auto& last = std::get<history::UhhSampleRecord>(recs[11].body);
    EXPECT_EQ(last.values, (std::vector<f64>{21.5, 100}));
    // The match has to begin right after the last slash, so the name starts with the descriptor.
    // The date comes from the manager's clock, and 123456 is kDreFileId.
    EXPECT_EQ(files()[0].find("Boiler~20240101_12345630"), files()[0].rfind('/') + 1);
}

// An equal header block with the same status leaves the open file alone; a changed one ends it
// and skips one sequence number; after a restart an unchanged header starts the next number.
TEST_F(DreFileTest, HeaderContinuationAndNumbering) {
    headerBlock();
    sample(set.start + 8, 1, 2);
    const Bytes before = content(0);
    // The copy above was taken ahead of this call, so the comparison below covers updateTime as
    // well as the second header block.
    file->updateTime(set.start + 9);
    headerBlock();
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(content(0), before) << "an unchanged header block writes nothing";

    // The open file already has this descriptor, so nothing assigned here may end it.
    set.descriptor = "Boiler";
    set.reference[1].value = 7;  // reference values are not part of the header
    set.start += 100;
    headerBlock();
    ASSERT_EQ(files().size(), 1u) << "the segment start alone does not change the header block bytes";

    set.descriptor = "Furnace";
    headerBlock();
    ASSERT_EQ(files().size(), 2u);
    EXPECT_EQ(ids(content(0)).back(), 257);
    // Sorted because the listing need not follow the numbering. If the first file has number 0,
    // the changed header gives 2, and the unused 1 marks the break between segments.
    std::vector<u32> seqs{sequence(0), sequence(1)};
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs[1], seqs[0] + 2);

    struct Case {
        const char* name;
        const char* descriptor;
        u32 step;
    };
    // The rows run one after the other on the same volume. If the files so far are 0 and 2, the
    // unchanged "Furnace" continues with 3 and "Oven" then gets 5.
    for (const Case& c :
         {Case{"unchanged after a restart", "Furnace", 1}, Case{"changed after a restart", "Oven", 2}}) {
        file.reset();  // ends the file in order
        restartManager();
        const DRE_SLICE_T* latest = manager->latestSlice(0);
        ASSERT_NE(latest, nullptr);
        // The number is copied because latestSlice answers with the new slice once headerBlock has
        // added one.
        const u32 last = latest->sequence;
        set.descriptor = c.descriptor;
        headerBlock();
        EXPECT_EQ(manager->latestSlice(0)->sequence, last + c.step) << c.name;
        EXPECT_EQ(ids(Bytes(content(files().size() - 1))).front(), 256) << c.name;
    }
}

TEST_F(DreFileTest, ReopenContinuesWithTheSameHeaderAndCurrentValues) {
    headerBlock();
    sample(set.start, 11, 12);
    // Read before the reopen, after which getSlice answers with the new file's slice.
    const u32 first = file->getSlice()->sequence;
    // No header messages are sent again: the writer repeats the header it has kept. The segment
    // goes on, so the number rises by one and not by two.
    file->reopen(set.start + 2, false);
    sample(set.start + 8, 11, 13);
    file->terminate(false);
    ASSERT_EQ(files().size(), 2u);
    EXPECT_EQ(file->getSlice()->sequence, first + 1);
    Bytes a = content(0), b = content(1);
    if (ids(a).size() < ids(b).size()) std::swap(a, b);
    EXPECT_EQ(ids(a).back(), 257);
    EXPECT_EQ(ids(b), (std::vector<u16>{256, 258, 259, 260, 260, 274, 508, 257}));
    const auto recs = records(b);
    const auto& head = std::get<history::UhhFileHeader>(recs[0].body);
    EXPECT_EQ(head.start, set.start + 2);
    EXPECT_EQ(head.lead, 2) << "time since the last sample";
    history::UhhFileDecoder d(b);
    UhhRecord r;
    // Six records take the decoder through the 274 and stop short of the file's own sample. Point
    // 1 then reads 12 from the first file's last sample, not the original reference of -3.25 or
    // the later 13.
    for (int k = 0; k < 6; ++k) ASSERT_EQ(d.next(&r), history::HistError::Ok);
    EXPECT_EQ(d.state().value(d.layout(), 1), 12) << "the reference holds the last recorded values";
}

// When each record reaches the file: samples flush at once (or every n-th with samples per
// flush n), alarm and message records flush at once while sparse and wait in a burst, a lost-data
// record waits for the next flush.
TEST_F(DreFileTest, FlushPolicy) {
    enum Kind { Sample, Alarm, Lost };
    struct Step {
        Kind kind;
        f64 dt;  // after the previous step
        bool flushed;
    };
    struct Case {
        const char* name;
        u16 samplesPerFlush;
        std::vector<Step> steps;
    };
    std::vector<Step> burst;
    // With one alarm a second, steps 1 to 20 flush at once, 21 to 60 wait, and step 61 writes
    // again.
    for (int k = 1; k <= 61; ++k) burst.push_back({Alarm, 1, k <= 20 || k == 61});
    std::vector<Step> everyThird;
    // The first 20 samples flush one by one although the setting is 3. After that 23 and 26 flush,
    // while 21, 22, 24 and 25 are held back.
    for (int k = 1; k <= 26; ++k) everyThird.push_back({Sample, 1, k <= 20 || (k - 20) % 3 == 0});
    const std::vector<Case> cases{
        {"sparse alarms", 1, {{Alarm, 1000, true}, {Alarm, 1000, true}, {Alarm, 1000, true}}},
        {"a burst of alarms", 1, burst},
        {"lost data waits for the next sample", 1, {{Lost, 1, false}, {Sample, 8, true}}},
        {"every sample", 1, {{Sample, 8, true}, {Sample, 8, true}}},
        {"every third sample after the sparse ones", 3, everyThird},
    };
    for (const Case& c : cases) {
        SetUp();
        // Has to follow SetUp, which puts two points back; the samples below carry one value.
        set.reference = {{0, 0, 4}};
        // The header block is fed by hand instead of through headerBlock because samplesPerFlush
        // has to be changed in the segment header before the writer gets it.
        DRE_SEG_HDR_T seg = set.segment();
        seg.samplesPerFlush = c.samplesPerFlush;
        file = std::make_unique<DreFile>(manager.get(), 0, 5000, 0);
        file->msgHistHdr(set.hist());
        file->msgSegHdr(seg);
        file->msgPointHdr(set.point(0));
        file->msgHdrEnd();
        file->recRefData();
        f64 t = set.start;
        int n = 0;
        for (const Step& s : c.steps) {
            ++n;
            t += s.dt;
            // A flush shows as growth of the one file on the volume; a record still held by the
            // writer leaves its size as it was.
            const std::size_t before = content(0).size();
            if (s.kind == Sample) file->msgSample(sampleMsg(1, 0, t, {{static_cast<f64>(n), 0, 4}}));
            // Odd steps send 3 and even steps 0, so two messages in a row differ in their alarm
            // state.
            if (s.kind == Alarm) file->msgAlmStat(alarmsMsg(1, 0, t, {static_cast<u8>(n % 2 ? 3 : 0), 0}));
            if (s.kind == Lost) file->msgLostData();
            EXPECT_EQ(content(0).size() > before, s.flushed) << c.name << " step " << n;
        }
        file.reset();
        TearDown();
    }
}

TEST_F(DreFileTest, RecordStatusEndsAndResumesRecording) {
    headerBlock();
    sample(set.start + 8, 5, 6);
    // The temporary buffer lives until the end of this full expression, which covers the call. The
    // later message is kept in status3 because two calls read it.
    file->msgRecStatus(*reinterpret_cast<const DRE_MSG_RECSTATUS_T*>(recStatusMsg(1, 0, set.start + 12, 4, 1).data()));
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(ids(content(0)).back(), 257);
    file->msgMessage(messageMsg(1, 0, set.start + 13, 5, 8, "dropped"));
    file->msgLostData();
    EXPECT_EQ(files().size(), 1u) << "nothing is written while disabled";
    const Bytes status3 = recStatusMsg(1, 0, set.start + 20, 4, 3);
    file->msgRecStatus(*reinterpret_cast<const DRE_MSG_RECSTATUS_T*>(status3.data()));
    file->msgRecStatus(*reinterpret_cast<const DRE_MSG_RECSTATUS_T*>(status3.data()));
    ASSERT_EQ(files().size(), 2u) << "only a change of status reopens";
    // The resumed file is the shorter one: it has no sample yet, and no closing 257 because it is
    // still open.
    const Bytes fresh = content(1).size() < content(0).size() ? content(1) : content(0);
    EXPECT_EQ(ids(fresh), (std::vector<u16>{256, 258, 259, 260, 260, 274}));
    history::UhhFileDecoder d(fresh);
    UhhRecord r;
    for (int k = 0; k < 6; ++k) ASSERT_EQ(d.next(&r), history::HistError::Ok);
    EXPECT_EQ(d.state().statuses, (std::vector<u8>{9, 9})) << "values of a stopped recording";
    // The last sample was at start + 8 and this file begins at start + 20, yet the lead is 4 and
    // not 12.
    EXPECT_EQ(std::get<history::UhhFileHeader>(records(fresh)[0].body).lead, 4);
}

TEST_F(DreFileTest, MessagesOnlyOpensAFileForAMessage) {
    set.status = 2;
    headerBlock();
    file->msgRecStatus(*reinterpret_cast<const DRE_MSG_RECSTATUS_T*>(recStatusMsg(1, 0, set.start + 1, 1, 1).data()));
    set.status = 2;
    file->msgRecStatus(*reinterpret_cast<const DRE_MSG_RECSTATUS_T*>(recStatusMsg(1, 0, set.start + 2, 2, 2).data()));
    // Counted after the status changes, so the check below is about the message alone, whatever
    // files those changes made.
    const std::size_t before = files().size();
    file->msgMessage(messageMsg(1, 0, set.start + 30, 6, 8, "Operator note"));
    ASSERT_EQ(files().size(), before + 1);
    Bytes newest;
    for (std::size_t k = 0; k < files().size(); ++k) {
        // The listing gives paths relative to the volume, while the slice's path begins with the
        // mount point.
        if (file->getSlice()->path == "/history/" + files()[k]) newest = content(k);
    }
    EXPECT_EQ(ids(newest), (std::vector<u16>{256, 258, 259, 260, 260, 274, 280}));
}

TEST_F(DreFileTest, BatchesByNameStartNewFiles) {
    headerBlock();
    // B1 is not filed by name and stays in the open file. B2 is, so its start ends that file and
    // opens a second, and its stop ends the second and opens a third.
    file->msgBatchStart(batchStartMsg(1, 0, set.start + 4, "B1", false, {{"Lot", "L1"}}));
    file->msgBatchStart(batchStartMsg(1, 0, set.start + 5, "B2", true, {{"Lot", "L2"}}));
    file->msgBatchStop(batchStopMsg(1, 0, set.start + 9, "B2"));
    file->msgLostData();
    file->msgLostData();
    file->terminate(false);
    ASSERT_EQ(files().size(), 3u);
    std::vector<std::vector<u16>> all;
    for (std::size_t k = 0; k < 3; ++k) all.push_back(ids(content(k)));
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    EXPECT_EQ(all[0], (std::vector<u16>{256, 258, 259, 260, 260, 274, 282, 283, 257}))
        << "a second start ends the first batch with an unnamed stop";
    // In the file opened for B2 a 284 stands ahead of the 274, and no 282 follows.
    const std::vector<u16> byName{256, 258, 259, 260, 260, 284, 274, 283, 257};
    const std::vector<u16> after{256, 258, 259, 260, 260, 274, 281, 257};
    EXPECT_TRUE(all[1] == byName || all[2] == byName);
    EXPECT_TRUE(all[1] == after || all[2] == after) << "one lost-data record for two events";
    bool named = false;
    // L2 is the value of the field "Lot"; neither the batch name B2 nor the field's label goes
    // into the file name.
    for (const auto& p : files()) named = named || p.find("Boiler~L2~") != std::string::npos;
    EXPECT_TRUE(named) << "the batch file is named by its first field";
    for (std::size_t k = 0; k < 3; ++k) {
        for (const auto& r : records(content(k))) {
            if (r.id == 284) EXPECT_EQ(std::get<history::UhhBatchHeader>(r.body).byName, 1);
        }
    }
}

// A file that cannot be created or written whole restarts the board, once per start-up; a
// volume full of files that must stay stops the group and raises the recording failure alarm.
TEST_F(DreFileTest, FailurePaths) {
    struct Case {
        const char* name;
        bool failCreate;
        long shortWrite;
        bool full;
        int restarts;
        bool alarm;
    };
    for (const Case& c :
         {Case{"create fails", true, -1, false, 1, false}, Case{"short write", false, 10, false, 1, false},
          Case{"full of archive-locked files", false, -1, true, 0, true}}) {
        // Counts as a new start-up: the first two rows each expect a restart of their own.
        SetUp();
        headerBlock();
        ASSERT_TRUE(file->isOpen()) << c.name;
        if (c.full) {
            // The reopen gives the group a second file, so its oldest slice is a finished one.
            // With that slice locked and the other being recorded, there is nothing to free.
            file->reopen(set.start + 4, false);
            manager->locateGroupHist(0)->first->archiveLock = 1;
            volume->freeBlocks = 0;
        }
        if (c.failCreate) {
            // Set after the header block, so the first file opens and the create that fails is the
            // one in the reopen.
            volume->failEveryCreate = true;
            file->reopen(set.start + 4, false);
        }
        // Set after the headers are written, so a short write falls on the samples. The value -1
        // is for rows that test something else.
        volume->shortWriteLimit = c.shortWrite;
        sample(set.start + 8, 1, 2);
        // This sample reaches a writer that has already failed and must not add a second restart.
        sample(set.start + 16, 1, 2);
        EXPECT_FALSE(file->isOpen()) << c.name;
        EXPECT_EQ(g_restarts, c.restarts) << c.name;
        EXPECT_EQ(!g_dreFileAlarms.empty() && g_dreFileAlarms.back() == std::make_pair(17u, 1u), c.alarm) << c.name;
        if (c.full) {
            for (std::size_t k = 0; k < files().size(); ++k) {
                history::HistError stop;
                records(content(k), &stop);
                // End means that decoding reached the end of the data and did not break off inside
                // a record.
                EXPECT_EQ(stop, history::HistError::End) << c.name << ": every record in the files is whole";
            }
        }
        // The fault set on the volume is still in place, so the writer runs into it again here.
        file->reopen(set.start + 20, false);
        sample(set.start + 24, 1, 2);
        EXPECT_LE(g_restarts, 1) << c.name << ": not more than one restart";
        TearDown();
    }
}

}  // namespace
