// Random files from the encoder read back by the decoder: values, states, timing, messages, the
// back-pointer chains, test mode, and a file cut at every byte offset.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "history/uhh_file_codec.h"

using namespace history;

namespace {

using Bytes = std::vector<u8>;

// The place of one record in the file: offset is its first byte and end the decoder's validEnd()
// straight after it, so the record is complete in any cut of at least end bytes.
struct Expected {
    u16 id;
    u64 offset;
    u64 end;
};

// What was handed to the encoder, kept beside the file it produced. Samples are matched by order;
// alarms and messages by the offset at which their record begins.
struct Scenario {
    std::vector<UhhPointHeader> points;
    Bytes file;
    std::vector<Expected> records;                 // offsets of every record written
    std::vector<std::vector<UhhValueIn>> samples;  // in order
    std::vector<f64> sampleTimes;                  // relative
    std::map<u64, std::vector<u8>> alarms;         // by record offset: states after
    std::map<u64, UhhMessage> messages;
};

// Makes one to six points that mix float and double, single and min/max values, and zero and
// nonzero offsets. n runs from 1 to width(), so both shortened and full-width storage occur.
std::vector<UhhPointHeader> randomPoints(std::mt19937& rng) {
    std::vector<UhhPointHeader> points(1 + rng() % 6);
    for (std::size_t i = 0; i < points.size(); ++i) {
        auto& p = points[i];
        p.type = static_cast<u8>(rng() % 4);
        p.number = static_cast<u16>(i);
        p.storage.isDouble = rng() % 3 == 0;
        p.storage.minMax = rng() % 3 == 0;
        p.storage.n = static_cast<u8>(1 + rng() % p.storage.width());
        p.offset = rng() % 2 ? 0.0 : static_cast<f64>(rng() % 1000) - 500.0;
        p.descriptor = u"Point";
    }
    return points;
}

// Every record of the file with its offsets.
void noteRecords(Scenario& s) {
    // The index comes from the decoder itself, reading the whole file. It stops at the first
    // status other than Ok, so it is complete only if the file decodes to its end.
    UhhFileDecoder d(std::span<const u8>(s.file));
    UhhRecord rec;
    s.records.clear();
    while (d.next(&rec) == HistError::Ok) s.records.push_back({rec.id, rec.offset, d.validEnd()});
}

// Builds a file from a fixed seed. testMode draws no random numbers, so the same seed and step
// count give the same points and steps in live and test mode.
Scenario makeScenario(unsigned seed, bool testMode, int steps) {
    std::mt19937 rng(seed);
    Scenario s;
    s.points = randomPoints(rng);
    UhhHistHeader hist;
    // Nonzero on purpose: the test-mode check expects zeros, which proves nothing unless the input
    // differs.
    hist.mac = {0x00, 0x11, 0xFE, 0xFF, 0x44, 0x55};
    UhhSegmentHeader seg;
    seg.descriptor = u"Boiler 1";
    for (const auto& p : s.points) seg.pointTypes.push_back(p.type);
    const Bytes block = buildHeaderBlock(hist, seg, s.points, testMode);
    UhhFileEncoder enc(UhhLayout::from(s.points), testMode);
    const std::size_t values = enc.layout().valueCount(), alarms = enc.layout().alarmCount();
    std::vector<UhhValueIn> now(values);
    for (auto& v : now) v = {static_cast<f64>(rng() % 100), 0, 4};
    std::vector<u8> alarmStates(alarms, 0);
    // Loaded before begin, so that the encoder already holds a full starting state when the first
    // records are written.
    enc.loadState(now, alarmStates);
    f64 t = 8000000 + rng() % 1000, interval = 1 + rng() % 8;
    const f64 start = t;
    enc.begin({kUhhNumber, t, interval, 7, 0xABCDEF, 0}, block, nullptr, interval);
    // take() hands over the bytes encoded since the previous take, so the pieces must be appended
    // in order to form the file.
    auto flush = [&] {
        const Bytes b = enc.take();
        s.file.insert(s.file.end(), b.begin(), b.end());
    };
    for (int step = 0; step < steps; ++step) {
        const u32 what = rng() % 20;
        // size() counts from the start of the file, bytes already taken included, so before the
        // write it is the offset of the record to come.
        const u64 offset = enc.size();
        if (what < 14) {
            // One step in ten or so is moved by -2 to +2, which makes the encoder record interval
            // changes. The floor of 1 keeps time rising: interval 1 with a shift of -2 would give
            // -1 and becomes 1.
            t += std::max(1.0, interval + (rng() % 10 == 0 ? static_cast<f64>(rng() % 5) - 2 : 0));
            for (std::size_t v = 0; v < values; ++v) {
                // About a third of the values move at each sample and the rest repeat, so changed
                // and unchanged values meet in one record.
                if (rng() % 3 == 0) now[v].value += static_cast<f64>(rng() % 2000) / 7.0 - 140;
                if (rng() % 9 == 0) now[v].status = static_cast<u8>(rng() % 256);
                if (rng() % 9 == 0) now[v].pointState = static_cast<u8>(4 | rng() % 4);
            }
            enc.sample(t, now);
            s.samples.push_back(now);
            s.sampleTimes.push_back(t - start);
        } else if (what < 16) {
            alarmStates[rng() % alarms] = static_cast<u8>(rng() % 4);
            if (rng() % 2) alarmStates[rng() % alarms] = static_cast<u8>(rng() % 4);
            enc.alarms(t, alarmStates);
            s.alarms[offset] = alarmStates;
        } else if (what < 18) {
            // Bodies have 0 to 299 bytes, so empty messages are covered too.
            Bytes body(rng() % 300);
            for (auto& b : body) b = static_cast<u8>(rng());
            enc.message(t, 1u << (rng() % 8), body);
            s.messages[offset] = UhhMessage{0, body, 0, 0};
        } else if (what < 19) {
            // Can be called twice in a row; the round-trip test then expects no two adjacent
            // lost-data records in the file.
            enc.lostData();
        } else {
            enc.batchStart(t, u"Batch", {{u"Lot"}, {u"\u00FE42"}});
        }
        // Taking the bytes at random steps shows that neither the records nor their back-pointers
        // depend on when the output is collected.
        if (rng() % 5 == 0) flush();
    }
    enc.end(t + 1, 0, false);
    flush();
    noteRecords(s);
    return s;
}

// Decodes each file once and checks every record against the scenario. The offsets of references
// and messages seen so far are collected on the way, and the back-pointers are compared with them.
TEST(UhhRoundTrip, RandomFilesDecodeToWhatWasWritten) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const Scenario s = makeScenario(seed, false, 300);
        UhhFileDecoder d(std::span<const u8>(s.file));
        UhhRecord rec;
        std::vector<u64> references, messages;
        std::vector<std::pair<u64, u32>> messageRefs, backs;
        UhhFileEnd end{};
        bool sawEnd = false;
        std::size_t sampleIndex = 0;
        HistError st;
        while ((st = d.next(&rec)) == HistError::Ok) {
            if (const auto* sample = std::get_if<UhhSampleRecord>(&rec.body)) {
                ASSERT_LT(sampleIndex, s.samples.size()) << seed;
                const auto& expected = s.samples[sampleIndex++];
                const auto& layout = d.layout();
                std::size_t v = 0;
                // Values lie point after point, and a min/max point takes two places, so v runs on
                // across points while k only counts within one.
                for (const auto& p : layout.points) {
                    for (int k = 0; k < (p.storage.minMax ? 2 : 1); ++k, ++v) {
                        // Shortened storage loses precision, so the stored images are compared for
                        // all points and the exact value only at full width.
                        const auto image = uhhStoredImage(p, expected[v].value);
                        EXPECT_EQ(d.state().values[v], image) << seed;
                        if (p.storage.n == p.storage.width()) {
                            // The offset is added before rounding to float and taken off
                            // afterwards. Value 50 with offset 200 is stored as 250 and reads back
                            // as 50; doing it in another order could round differently.
                            const f64 stored = p.storage.isDouble ? expected[v].value + p.offset
                                                                  : static_cast<f32>(expected[v].value + p.offset);
                            EXPECT_EQ(sample->values[v], stored - p.offset) << seed;
                        }
                        EXPECT_EQ(sample->statuses[v], expected[v].status) << seed;
                    }
                }
                // sampleIndex has already moved on to the next sample, hence the - 1.
                EXPECT_EQ(sample->time, s.sampleTimes[sampleIndex - 1]) << seed;
            } else if (const auto* a = std::get_if<UhhAlarmStat>(&rec.body)) {
                // This record carries all alarm states itself, while a change record is checked
                // through the decoder's running state. at() throws if no alarm call was noted at
                // the offset.
                EXPECT_EQ(a->states, s.alarms.at(rec.offset)) << seed;
            } else if (std::holds_alternative<UhhAlarmChange>(rec.body)) {
                EXPECT_EQ(d.state().alarms, s.alarms.at(rec.offset)) << seed;
            } else if (const auto* m = std::get_if<UhhMessage>(&rec.body)) {
                EXPECT_EQ(m->body, s.messages.at(rec.offset).body) << seed;
                // Distance back to the previous message, 0 for the first. The record's own offset
                // is added only after the check, or the distance would be 0 each time.
                EXPECT_EQ(m->previousBack, messages.empty() ? 0 : rec.offset - messages.back()) << seed;
                messages.push_back(rec.offset);
            } else if (const auto* r = std::get_if<UhhReference>(&rec.body)) {
                // The first reference points back to the start of the file, unlike the first
                // message with its 0. References at 500 and 4500 would hold 500 and 4000.
                EXPECT_EQ(r->back, references.empty() ? rec.offset : rec.offset - references.back()) << seed;
                if (!references.empty()) {
                    EXPECT_LT(rec.offset - references.back(), kReferenceSpacing + 4000) << seed;
                }
                references.push_back(rec.offset);
            } else if (const auto* mr = std::get_if<UhhMessageRef>(&rec.body)) {
                EXPECT_EQ(mr->messageBack, messages.empty() ? 0 : rec.offset - messages.back()) << seed;
            } else if (const auto* e = std::get_if<UhhFileEnd>(&rec.body)) {
                end = *e;
                sawEnd = true;
                EXPECT_EQ(end.referenceBack, rec.offset - references.back()) << seed;
                EXPECT_EQ(end.messageBack, messages.empty() ? 0 : rec.offset - messages.back()) << seed;
            }
        }
        // End rather than Truncated means that the last byte also closes a record.
        EXPECT_EQ(st, HistError::End) << seed;
        EXPECT_TRUE(sawEnd) << seed;
        EXPECT_EQ(d.validEnd(), s.file.size()) << seed;
        EXPECT_GE(references.size(), 1u) << seed;
        // The bound inside the loop catches surplus samples; this catches missing ones.
        EXPECT_EQ(sampleIndex, s.samples.size()) << seed;
        // Two lost-data records never stand next to each other.
        for (std::size_t i = 1; i < s.records.size(); ++i)
            EXPECT_FALSE(s.records[i].id == UHH_REC_LOST_DATA && s.records[i - 1].id == UHH_REC_LOST_DATA) << seed;
    }
}

TEST(UhhRoundTrip, RecordOrderAndTestMode) {
    const Scenario live = makeScenario(7, false, 20);
    const Scenario test = makeScenario(7, true, 20);
    ASSERT_GE(live.records.size(), 5u);
    EXPECT_EQ(live.records[0].id, UHH_REC_FILE_HDR);
    EXPECT_EQ(live.records[1].id, UHH_REC_HIST_HDR);
    EXPECT_EQ(live.records[2].id, UHH_REC_SEG_HDR);
    // Three header records come first, then one for each point, so with two points the reference
    // record has index 5.
    const std::size_t afterPoints = 3 + live.points.size();
    EXPECT_EQ(live.records[afterPoints].id, UHH_REC_REF_DATA);
    EXPECT_EQ(live.records.back().id, UHH_REC_FILE_END);

    UhhFileDecoder d(std::span<const u8>(test.file));
    UhhRecord rec;
    ASSERT_EQ(d.next(&rec), HistError::Ok);
    EXPECT_EQ(std::get<UhhFileHeader>(rec.body).uhhNumber, 0);
    ASSERT_EQ(d.next(&rec), HistError::Ok);
    const auto& hist = std::get<UhhHistHeader>(rec.body);
    EXPECT_EQ(hist.version, u"0.0");
    EXPECT_EQ(hist.value, 0u);
    EXPECT_EQ(hist.mac, (std::array<u8, 6>{}));
    ASSERT_EQ(d.next(&rec), HistError::Ok);
    EXPECT_EQ(std::get<UhhSegmentHeader>(rec.body).version, u"0.0");
}

TEST(UhhRoundTrip, CutAtEveryOffsetKeepsExactlyTheCompleteRecords) {
    const Scenario s = makeScenario(3, false, 60);
    // The bound includes the full size, so the uncut file is tested as well as the empty one.
    for (std::size_t cut = 0; cut <= s.file.size(); ++cut) {
        UhhFileDecoder d(std::span<const u8>(s.file.data(), cut));
        UhhRecord rec;
        std::size_t n = 0;
        HistError st;
        while ((st = d.next(&rec)) == HistError::Ok) {
            ASSERT_LT(n, s.records.size());
            ASSERT_EQ(rec.offset, s.records[n].offset) << cut;
            ++n;
        }
        std::size_t complete = 0;
        while (complete < s.records.size() && s.records[complete].end <= cut) ++complete;
        ASSERT_EQ(n, complete) << "cut at " << cut;
        // A cut between records looks like a normal end, as does an empty file. With records
        // ending at 10 and 30, a cut at 30 gives two records and End, a cut at 29 one record and
        // Truncated.
        const bool onBoundary = cut == 0 || (complete > 0 && s.records[complete - 1].end == cut);
        EXPECT_EQ(st, onBoundary ? HistError::End : HistError::Truncated) << cut;
    }
}

UhhSegmentHeader oneIoPoint() {
    UhhSegmentHeader seg;
    // One type for the single default point; the segment header lists a type for each point of the
    // file.
    seg.pointTypes = {0};
    return seg;
}

TEST(UhhRoundTrip, IntervalChangesAndEndRecordTiming) {
    const std::vector<UhhPointHeader> points(1);
    UhhFileEncoder enc(UhhLayout::from(points), false);
    // The file starts at 1000 with the next sample due 2 later, at 1002, and the interval is 4.
    enc.begin({kUhhNumber, 1000, 2, 0, 1, 0}, buildHeaderBlock({}, oneIoPoint(), points, false), nullptr, 4);
    enc.sample(1002, std::vector<UhhValueIn>{{1, 0, 4}});  // on the grid: last 998 + 4
    enc.sample(1009, std::vector<UhhValueIn>{{1, 0, 4}});  // 3 late
    enc.sample(1014, std::vector<UhhValueIn>{{1, 0, 4}});  // 2 early against the new interval 7
    enc.end(1030, 3, true);
    const Bytes file = enc.take();
    UhhFileDecoder d(file);
    UhhRecord rec;
    std::vector<f64> sampleTimes;
    std::vector<UhhIntervalChange> changes;
    UhhFileEnd end{};
    while (d.next(&rec) == HistError::Ok) {
        if (auto* s = std::get_if<UhhSampleRecord>(&rec.body)) sampleTimes.push_back(s->time);
        if (auto* c = std::get_if<UhhIntervalChange>(&rec.body)) changes.push_back(*c);
        if (auto* e = std::get_if<UhhFileEnd>(&rec.body)) end = *e;
    }
    // Sample times come back relative to the file's start at 1000, whereas the end record below
    // keeps the absolute 1030.
    EXPECT_EQ(sampleTimes, (std::vector<f64>{2, 9, 14}));
    // Each change holds its direction and size: 1009 is 3 past the due 1006, so the interval grows
    // to 7; 1014 is 2 before 1016, so it shrinks to 5.
    EXPECT_EQ(changes, (std::vector<UhhIntervalChange>{{true, 3}, {false, 2}}));
    EXPECT_EQ(end.next, 1);  // the next sample (1019) lies before the end
    EXPECT_EQ(end.end, 1030);
    EXPECT_EQ(end.mode, 3);
}

}  // namespace
