// The readers on what the recording task itself wrote: a group recorded across a clock set an
// hour forward and later back, its last file cut by a power loss, read back by time.
#include <gtest/gtest.h>

#include <memory>

#include "dre_task_fixture.h"
#include "dre_test_set.h"
#include "history/dre_task.h"
#include "history/uhh_walker.h"
#include "kernel/clock.h"
#include "testsupport/fake_volume.h"

using namespace history;
using namespace historytest;

namespace {

// Times here count eighths of a second, so an hour is 8 * 3600 = 28800.
constexpr f64 kUhhRecordedHistoryHour = 8.0 * 3600;

class RecordedHistoryTest : public DreTaskFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DreTaskFixture::SetUp());
        group.reference = {{1, 0, 4}, {2, 0, 4}};
        makeTask(DreHistServices{[] { return 1704067200u; }, [](u32, u32) {}});
        ASSERT_TRUE(task->attach(&set, &queue, 4096, 30));
        set.hist = group.hist();
        task->request(ExchangeMessage{{DRE_REQ_CREATE_MANAGER, 0, 0, 0}});
    }
    void service() { task->request(ExchangeMessage{{DRE_REQ_FINAL_FLUSH, 0, 0, 0}}); }
    void publish() { DreTaskFixture::publish({&group}); }

    DreTestSet group;
};

TEST_F(RecordedHistoryTest, ClockChangesAndAPowerCutReadBackByTime) {
    struct Piece {
        f64 start;
        i32 timeSegment;
    };
    const f64 t0 = group.start;
    constexpr int kSamples = 20;
    // Each piece lasts 20 samples of 8 eighths, 160 in all. The second starts at t0 + 160 + 28800,
    // an hour ahead. Running on, the third would start at t0 + 29120; it starts at t0 + 14720, so
    // the clock goes back by 14400, half an hour.
    const Piece pieces[] = {{t0, 4},
                            {t0 + kSamples * 8 + kUhhRecordedHistoryHour, 5},
                            {t0 + 2 * kSamples * 8 + kUhhRecordedHistoryHour / 2, 6}};
    std::vector<std::pair<f64, std::vector<f64>>> sent;
    for (std::size_t p = 0; p < std::size(pieces); ++p) {
        group.start = pieces[p].start;
        group.timeSegment = pieces[p].timeSegment;
        publish();
        for (int k = 0; k < kSamples; ++k) {
            const f64 t = group.start + 8 * k;
            // The first value rises by 0.25 through all pieces, from 0 to 14.75, so a lost,
            // repeated or misplaced sample shows up on read-back. The second restarts at 100 in
            // each piece.
            const std::vector<f64> values = {0.25 * static_cast<f64>(sent.size()), 100 - 0.5 * k};
            send(sampleMsg(set.generation, 0, t, {{values[0], 0, 4}, {values[1], 0, 4}}));
            sent.emplace_back(t, values);
        }
        service();
        // A clock change stops the recording: every file ends before the next header set.
        if (p + 1 < std::size(pieces))
            send(plainMsg(DRE_MSG_STOP, set.generation, 0, sent.back().first, kDreStopLength));
        service();
    }
    // The task goes before the last file is altered, so the recorder cannot write to it
    // afterwards.
    task.reset();
    // The power fails while the last sample is being written: the file ends inside it.
    const std::string last = volume->files().back();
    std::vector<u8> bytes(volume->node(last)->data.begin(), volume->node(last)->data.end());
    UhhFileDecoder d(bytes);
    UhhRecord r, lastSample;
    u64 sampleEnd = 0;
    // validEnd() just after a sample is the offset behind that record, so the loop leaves
    // sampleEnd at the end of the file's last sample.
    while (d.next(&r) == HistError::Ok) {
        if (r.id == UHH_REC_SAMPLE) {
            lastSample = r;
            sampleEnd = d.validEnd();
        }
    }
    ASSERT_GT(sampleEnd, 0u);
    // Drops the sample's final byte and all that follows it, the end record included.
    bytes.resize(sampleEnd - 1);
    volume->put(last, bytes);
    // The cut sample must not be read back, which leaves 59 of the 60 sent.
    sent.pop_back();

    const u32 all[] = {0, 0, 0}, any[] = {0xFFFFFF, 0xFF, 0xFF};
    UhhFileList list("/history", all, any, 3);
    ASSERT_EQ(list.files().size(), 3u);
    UhhGroupHist hist(nullptr, "/history", list.files().front().numbers[0], 0, 0xFF, 0);
    ASSERT_TRUE(hist.refresh());
    EXPECT_EQ(hist.segmentCount(), 1u) << "a clock change starts a file, not a segment";
    UhhDataItem item;
    UhhWalker walker(&hist, &item, false);
    f64 t = 0;
    ASSERT_EQ(walker.setTixEarliest(&t), UhhStatus::Ok);
    std::size_t i = 0;
    f64 previous = -1;
    ENUM_UhhWalkCode code{};
    UhhStatus st = UhhStatus::Ok;
    for (i32 before = 0; (st = walker.nextDataRecord(&code, kUhhNoLimit)) == UhhStatus::Ok; before = item.sampleCount) {
        // The walker also stops at records that are not samples; only a changed sampleCount marks
        // a new one. The loop's own step still updates before on this path.
        if (item.sampleCount == before) continue;
        ASSERT_LT(i, sent.size());
        // startTime is pseudo-time, which runs on across clock changes; clockTix turns it back
        // into the clock time that was sent.
        EXPECT_EQ(hist.clockTix(item.startTime), sent[i].first) << i;
        EXPECT_EQ(item.points[0].values[0].value, sent[i].second[0]) << i;
        EXPECT_EQ(item.points[1].values[0].value, sent[i].second[1]) << i;
        if (i > 0) {
            EXPECT_GT(item.startTime, previous) << "pseudo-time never runs back";
            // Samples lie 8 apart within a piece; the limit of 16, two seconds, leaves room for
            // the join between two files.
            EXPECT_LE(item.startTime - previous, 16) << "pseudo-time has no gap";
        }
        previous = item.startTime;
        ++i;
    }
    EXPECT_EQ(st, UhhStatus::EndOfData);
    EXPECT_EQ(i, sent.size()) << "the cut file reads to its last complete record";
    // Segments 4, 5 and 6 make two steps, and neither clock change may count as a gap.
    EXPECT_EQ(item.timeSegmentSteps, 2);
    EXPECT_EQ(item.gaps, 0);
}

}  // namespace
