// The group history across files: placing on pseudo-time, crossing files and segments with the
// walker's counters, clock times, file names and order, the runs kept, and dropped slices.
#include "uhh_reader_fixture.h"

using namespace history;
using namespace historytest;

namespace {

// Lays out small files with chosen sequence numbers, clock starts and time segments, and checks
// how the group joins them into segments on one pseudo-time axis. Sample numbers run on from file
// to file, so a value tells which sample of the whole history was met. Walks in both directions
// are compared with the layout and with the counters gathered in the item, and clockTix and
// subtractClock must lead from pseudo-time back to the clock. Further tests cover positioning, the
// dropping of deleted files under a live walker, and the reading and sorting of file names.
constexpr f64 kT0 = 8.0 * 1704067200;
// Times are in ticks of an eighth of a second, so an hour is 28800 ticks and the sample interval
// below is one second.
constexpr f64 kHour = 8.0 * 3600;
constexpr f64 kInterval = 8;
// Ten samples 8 ticks apart put the last one 72 ticks after the start and the end record at 73,
// which is where run() starts the next file.
constexpr int kSamples = 10;
// The end record of a file lies 1 tick after its last sample.
constexpr f64 kFileEnd = (kSamples - 1) * kInterval + 1;

// The field order matters: the table rows and countersOf() fill this by position, so {0, 1, 0, 0,
// 0} means one time segment step and nothing else.
struct Counters {
    i32 segmentChanges = 0, steps = 0, jumps = 0, modeChanges = 0, gaps = 0;
    bool operator==(const Counters&) const = default;
};

// Lets a failed comparison print the counters by name. It stands in the same namespace as the type
// so that the test library finds it.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{segments " << c.segmentChanges << ", steps " << c.steps << ", jumps " << c.jumps << ", modes "
              << c.modeChanges << ", gaps " << c.gaps << "}";
}

Counters countersOf(const UhhDataItem& item) {
    return {item.segmentChanges, item.timeSegmentSteps, item.timeSegmentJumps, item.modeChanges, item.gaps};
}

// A corrupt file still uses up its ten sample numbers, so the values in the files after it don't
// depend on whether it can be read.
struct File {
    u32 sequence;
    f64 start;
    i32 timeSegment = 7;
    bool corrupt = false;
    u8 mode = 0;
    std::string zone = "GMT";
};

struct PlaceCase {
    const char* name;
    std::vector<File> files;
    std::size_t segments;
    Counters counted;              // walking forward over the whole history
    // False where the clock is set back between files: the clock distance from first to last
    // sample is then no longer the sum of the time passed.
    bool clockOnlyForward = true;  // subtractClock spans the history exactly
};

// Each file starts where the one before has its end record, so the run has neither gaps nor clock
// changes. The numbers may pass 0xFFFFFF here; lay() cuts them to 24 bits, which turns a run from
// 0xFFFFFE into FFFFFE, FFFFFF, 0, 1.
std::vector<File> run(u32 first, int count, f64 start) {
    std::vector<File> files;
    for (int i = 0; i < count; ++i) files.push_back({first + static_cast<u32>(i), start + i * kFileEnd});
    return files;
}

// A pause between files counts as a gap when the time segment stays the same. When it goes up by
// one it counts as a step, and from 7 to 9 as a jump. Consecutive sequence numbers share a
// segment, while a missing number starts a new one.
std::vector<PlaceCase> placeCases() {
    std::vector<File> runs;
    // The numbers 1, 3, 5 up to 49 are never consecutive, so each file is a run of its own. With
    // 20 kept there are 19 segment changes, each with a gap, as the files are 1000 ticks apart.
    for (u32 r = 0; r < 25; ++r) runs.push_back({1 + 2 * r, kT0 + r * 1000.0});
    return {
        {"clock step 7 to 8", {{1, kT0, 7}, {2, kT0 + 100, 8}}, 1, {0, 1, 0, 0, 0}},
        {"clock jump 7 to 9", {{1, kT0, 7}, {2, kT0 + 100, 9}}, 1, {0, 0, 1, 0, 0}},
        {"a gap in equal time segments", {{1, kT0, 7}, {2, kT0 + 200, 7}}, 1, {0, 0, 0, 0, 1}},
        {"files that join", run(1, 3, kT0), 1, {0, 0, 0, 0, 0}},
        {"clock an hour forward, later back",
         {{1, kT0, 7}, {2, kT0 + kHour, 8}, {3, kT0 + 2 * kFileEnd, 9}},
         1,
         {0, 2, 0, 0, 0},
         false},
        {"into the next segment", {{1, kT0}, {3, kT0 + 300}}, 2, {1, 0, 0, 0, 1}},
        {"a corrupt middle file",
         {{1, kT0}, {2, kT0 + kFileEnd, 7, true}, {3, kT0 + 2 * kFileEnd}},
         1,
         {0, 0, 0, 0, 1}},
        {"sequence numbers wrap", run(0xFFFFFE, 4, kT0), 1, {0, 0, 0, 0, 0}},
        {"runs 1, 2 and 5, 6",
         {{1, kT0}, {2, kT0 + kFileEnd}, {5, kT0 + 500}, {6, kT0 + 500 + kFileEnd}},
         2,
         {1, 0, 0, 0, 1}},
        {"25 runs keep the newest 20", runs, 20, {19, 0, 0, 0, 19}},
        {"a header changed only in its time zone",
         {{1, kT0}, {3, kT0 + kFileEnd, 7, false, 0, "+1:0"}},
         2,
         {1, 0, 0, 0, 0}},
        {"the recording mode changes", {{1, kT0}, {2, kT0 + kFileEnd, 7, false, 11}}, 1, {0, 0, 0, 1, 0}},
    };
}

class UhhGroupHistTest : public UhhReaderTest {
protected:
    // Lays the files down; answers the samples a forward walk must meet: (clock time, sample k).
    std::vector<std::pair<f64, long>> lay(const std::vector<File>& files) {
        std::vector<std::pair<f64, long>> due;
        long k = 0;
        // Leaves out the oldest files beyond 20: with 25 files, the first five. Counting files
        // instead of runs works here because in that case each run is a single file.
        std::size_t used = files.size() > 20 ? files.size() - 20 : 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const File& f = files[i];
            FileSpec spec{.sequence = f.sequence & 0xFFFFFF,
                          .start = f.start,
                          .timeSegment = f.timeSegment,
                          .interval = kInterval,
                          .firstSample = k,
                          .samples = kSamples,
                          .mode = f.mode,
                          .zone = f.zone};
            if (f.corrupt) {
                // A few fixed bytes stand in for the file under its sequence number, so the number
                // isn't missing from the run although nothing in the file can be read.
                builder->putBytes(spec.sequence, {0xFE, 0x00, 0x55, 0x48, 0x48, 0x00, 0xFE, 0xFE, 1, 2, 3});
            } else {
                builder->put(spec);
            }
            // k advances for corrupt and dropped files too. With a corrupt second file, the third
            // one's samples are 20 to 29.
            for (int s = 0; s < kSamples; ++s, ++k) {
                if (!f.corrupt && i >= used) due.emplace_back(f.start + s * kInterval, k);
            }
        }
        return due;
    }
};

// Every layout is walked forward and then backward with a fresh walker and item, on a volume of
// its own.
TEST_F(UhhGroupHistTest, PlacesAndCrossesFilesOnGapFreePseudoTime) {
    for (const auto& c : placeCases()) {
        SCOPED_TRACE(c.name);
        volume = std::make_shared<FakeVolume>();
        ios::iosReset();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        builder = std::make_unique<HistoryBuilder>(volume);
        hist.reset();
        const auto due = lay(c.files);
        ASSERT_TRUE(group().refresh());
        EXPECT_EQ(group().segmentCount(), c.segments);

        UhhDataItem item;
        UhhWalker w(&group(), &item, false);
        const auto walked = walkForward(w, item);
        ASSERT_EQ(walked.size(), due.size());
        for (std::size_t i = 0; i < due.size(); ++i) {
            EXPECT_EQ(walked[i].values, expected(due[i].second)) << i;
            // Sample times are pseudo-time; clockTix must turn them back into the clock time the
            // file was written with.
            EXPECT_EQ(group().clockTix(walked[i].time), due[i].first) << "clock time of sample " << i;
            if (i > 0) {
                // Between joined files the step is 1 tick, from 72 to 73. With the second file 200
                // ticks after the first, the clock moves 128 ticks, but pseudo-time may move at
                // most 16.
                const f64 step = walked[i].time - walked[i - 1].time;
                EXPECT_GT(step, 0) << "pseudo-time never runs back, " << i;
                EXPECT_LE(step, 2 * kInterval) << "pseudo-time has no gap, " << i;
            }
        }
        EXPECT_EQ(countersOf(item), c.counted);
        if (c.clockOnlyForward) {
            // Going back by the clock distance must land on the first sample, even where
            // pseudo-time is shorter. In the 200 tick case 272 ticks of clock time are taken off,
            // more than the pseudo-time between the two samples.
            EXPECT_EQ(group().subtractClock(walked.back().time, due.back().first - due.front().first),
                      walked.front().time);
        }

        // The same history backwards meets the same samples and boundaries.
        UhhDataItem back;
        UhhWalker b(&group(), &back, false);
        f64 t = 0;
        ASSERT_EQ(b.setTixLatest(&t), UhhStatus::Ok);
        std::size_t seen = 0;
        ENUM_UhhWalkCode code{};
        // A backward step can succeed without delivering a sample, for instance at a boundary, so
        // samples are counted by a change of sampleCount and not by the number of steps.
        for (i32 before = 0; b.prevDataRecord(&code, -1, false) == UhhStatus::Ok; before = back.sampleCount)
            seen += back.sampleCount != before;
        EXPECT_EQ(seen, due.size());
        EXPECT_EQ(back.segmentChanges, c.counted.segmentChanges);
        // Only the sum of steps and jumps is compared for the backward walk, not how it divides
        // between the two.
        EXPECT_EQ(back.timeSegmentSteps + back.timeSegmentJumps, c.counted.steps + c.counted.jumps);
    }
}

// Two runs give two segments. Samples are numbered 0 to 19 in the first and 20 to 39 in the
// second, so the third sample of the last file is number 32.
TEST_F(UhhGroupHistTest, SetTixFindsTheSliceAcrossSegments) {
    lay({{1, kT0}, {2, kT0 + kFileEnd}, {5, kT0 + 500}, {6, kT0 + 500 + kFileEnd}});
    ASSERT_TRUE(group().refresh());
    UhhDataItem item;
    UhhWalker w(&group(), &item, false);
    // Starts at -1 so that the first check also shows that setTix sets it.
    int crossed = -1;
    const UhhSlice* first = group().firstSlice();
    ASSERT_EQ(w.setTix(&crossed, first->start + 3 * kInterval), UhhStatus::Ok);
    EXPECT_EQ(crossed, 1) << "with no file open the search comes from the last segment";
    EXPECT_EQ(current(item).values, expected(3));
    const UhhSlice* last = group().lastSlice();
    ASSERT_EQ(w.setTix(&crossed, last->start + 2 * kInterval), UhhStatus::Ok);
    EXPECT_EQ(crossed, 1) << "one segment entered";
    EXPECT_EQ(current(item).values, expected(32));
    ASSERT_EQ(w.setTix(&crossed, last->latest - 1), UhhStatus::Ok) << "inside the trailer of the last file";
    EXPECT_EQ(w.currentSlice(), last);
    EXPECT_TRUE(w.inTrailer());
    bool segmentCrossed = false;
    const UhhSlice* second = UhhGroupHist::nextSlice(group().firstSlice(), &segmentCrossed);
    // A slice's latest time is exclusive when another slice follows, so this very time belongs to
    // the next file, here in the next segment.
    ASSERT_EQ(w.setTix(&crossed, second->latest), UhhStatus::Ok);
    EXPECT_NE(w.currentSlice(), second) << "the latest time of a file not the last lies in the next";
    ASSERT_EQ(w.setTix(&crossed, first->earliest - 100), UhhStatus::Unreadable) << "before the history";
}

// Pseudo-time is clock time plus the slice's offset. The second file starts an hour after the
// first on the clock, so most of that hour has no pseudo-time, and subtractClock has to account
// for it.
TEST_F(UhhGroupHistTest, ClockTimeBeforeTheFirstSliceTakesItsOffset) {
    lay({{1, kT0, 7}, {2, kT0 + kHour, 8}});
    ASSERT_TRUE(group().refresh());
    const UhhSlice* first = group().firstSlice();
    EXPECT_EQ(group().clockTix(first->earliest - 50), first->earliest - 50 - first->offset);
    const UhhSlice* last = group().lastSlice();
    EXPECT_EQ(group().clockTix(last->start), kT0 + kHour);
    EXPECT_EQ(group().subtractClock(last->start, 5), last->start - 5);
    // The last slice begins 8 ticks before its first sample. 5 ticks back stay inside it, while 10
    // end 2 ticks into the skipped time, and the result is held at the slice's earliest time.
    EXPECT_EQ(group().subtractClock(last->start, 10), last->earliest) << "10 ticks back lie in the hour skipped";
    const f64 skipped = (last->earliest - last->offset) - (first->latest - first->offset);
    // On the clock the first slice reaches 80 ticks past its start, and the last begins 8 ticks
    // before its own: 28800 - 80 - 8 = 28712.
    EXPECT_EQ(skipped, kHour - 88);
    EXPECT_EQ(group().subtractClock(last->start, 8 + skipped + 30), first->latest - 30)
        << "the clock time skipped counts in the period";
    EXPECT_EQ(group().subtractClock(last->start, kHour * 2), first->earliest) << "running out of slices";
}

// Notes the sequence numbers of dropped slices and passes the notice on to the walker, which must
// let go of its pointer to the slice. The walker is null during the first refresh, as it is
// created later.
struct Told : UhhSliceObserver {
    std::vector<u32> sequences;
    UhhWalker* walker = nullptr;
    void sliceDeleted(const UhhSlice* s) override {
        sequences.push_back(s->sequence);
        if (walker != nullptr) walker->sliceDeleted(s);
    }
};

TEST_F(UhhGroupHistTest, RefreshDropsDeletedFilesTellsWalkersAndReadsOnlyWhatIsNew) {
    Told told;
    // The history is built by hand here so that it reports to the observer; group() then works on
    // this one.
    hist = std::make_unique<UhhGroupHist>(&told, "/history", kInstrument, 0, 0xFF, kGroup);
    lay(run(1, 3, kT0));
    ASSERT_TRUE(group().refresh());
    UhhDataItem item;
    UhhWalker w(&group(), &item, false);
    told.walker = &w;
    f64 t = 0;
    ASSERT_EQ(w.setTixEarliest(&t), UhhStatus::Ok);
    ASSERT_EQ(w.currentSlice()->sequence, 1u);
    bool segmentCrossed = false;
    // Remembered before the first file goes, to show afterwards that dropping it doesn't shift the
    // pseudo-time of those left.
    const f64 secondStart = UhhGroupHist::nextSlice(group().firstSlice(), &segmentCrossed)->start;
    ASSERT_EQ(volume->unlink(HistoryBuilder::path(1)), 0);
    builder->put({.sequence = 4, .start = kT0 + 3 * kFileEnd, .firstSample = 30});
    ASSERT_TRUE(group().refresh());
    EXPECT_EQ(told.sequences, std::vector<u32>{1});
    EXPECT_EQ(w.currentSlice(), nullptr) << "the walker let go of the dropped slice";
    EXPECT_EQ(group().firstSlice()->sequence, 2u);
    EXPECT_EQ(group().firstSlice()->start, secondStart) << "kept slices keep their times";
    EXPECT_TRUE(group().firstSlice()->first);
    EXPECT_EQ(group().lastSlice()->sequence, 4u);
    // The walker lost its slice, yet it can be used again: files 2, 3 and 4 give 30 samples.
    EXPECT_EQ(walkForward(w, item).size(), 3u * kSamples);
    ASSERT_EQ(volume->unlink(HistoryBuilder::path(2)), 0);
    ASSERT_EQ(volume->unlink(HistoryBuilder::path(3)), 0);
    ASSERT_EQ(volume->unlink(HistoryBuilder::path(4)), 0);
    // With no file left the refresh reports false and there is no first slice.
    EXPECT_FALSE(group().refresh());
    EXPECT_EQ(group().firstSlice(), nullptr);
}

// The last 16 hex digits before the extension are split 6, 2, 2 and 6, in either letter case.
// 1A2B3C3004000020 gives 1A2B3C, 30, 4 and 20. Fifteen digits, a G among them or another extension
// must be refused.
TEST(UhhFileListTest, NamesParseAndSortByTheirNumbers) {
    struct Name {
        const char* name;
        bool ok;
        std::array<u32, 4> numbers;
    };
    const Name names[] = {
        {"Boiler~20240101_1A2B3C3004000020.uhh", true, {0x1A2B3C, 0x30, 4, 0x20}},
        {"x_1a2b3c3004ffffff.UHH", true, {0x1A2B3C, 0x30, 4, 0xFFFFFF}},
        {"x_91A2B3C3004000020.uhh", true, {0x1A2B3C, 0x30, 4, 0x20}},  // 17 digits: the last 16
        {"x_1A2B3C300400002G.uhh", false, {}},
        {"1A2B3C3004000020.uh", false, {}},
        {"A2B3C3004000020.uhh", false, {}},
    };
    for (const auto& n : names) {
        std::array<u32, 4> got{};
        EXPECT_EQ(UhhFileList::parse(n.name, &got), n.ok) << n.name;
        // The numbers are compared only for accepted names; what a refused name leaves in the
        // array isn't laid down.
        if (n.ok) EXPECT_EQ(got, n.numbers) << n.name;
    }
}

// Of seven names, the list takes five: the other group is outside the bounds and the long name is
// skipped. Sorting then drops one of the two files with sequence number 1.
TEST_F(UhhGroupHistTest, FileListOrdersWithWrapDropsDuplicatesAndSkipsLongPaths) {
    for (u32 s : {0xFFFFFEu, 0xFFFFFFu, 0u, 1u}) builder->put({.sequence = s});
    volume->put("dup_1A2B3C3004000001.uhh", {});    // the same sequence number again, beside the folders
    volume->put("other_1A2B3C3005000001.uhh", {});  // another group
    volume->put(std::string(250, 'd') + "_1A2B3C3004000002.uhh", {});  // its path would pass 256
    // Lower and upper bounds for the first three numbers of a name. The second may be anything
    // from 0 to 0xFF, while the first and third must match exactly.
    const u32 lows[] = {kInstrument, 0, kGroup}, highs[] = {kInstrument, 0xFF, kGroup};
    UhhFileList list("/history", lows, highs, 3);
    EXPECT_EQ(list.files().size(), 5u);
    std::vector<u32> order;
    // Sorting follows the wrap, so 0 and 1 come after 0xFFFFFF, unlike numbers(), which gives
    // plain ascending order with each number once.
    for (const auto* f : list.sort(3, true)) order.push_back(f->numbers[3]);
    EXPECT_EQ(order, (std::vector<u32>{0xFFFFFE, 0xFFFFFF, 0, 1}));
    EXPECT_EQ(list.numbers(3), (std::vector<u32>{0, 1, 0xFFFFFE, 0xFFFFFF}));
}

}  // namespace
