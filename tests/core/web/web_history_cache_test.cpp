// The web data cache against the instrument's history server: chunks paged older and newer, the
// end of history and its markers, the page at a change of points, the limit of chunks, an empty
// group, two caches of one group across a change of layout, a server that stops answering, and the
// point mapping.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "base/be.h"
#include "history/uhh_msg.h"
#include "testsupport/kernel_task.h"
#include "testsupport/loopback_listener.h"
#include "web_history_fixture.h"

using namespace history;
using namespace historytest;
using namespace webtest;

namespace {

// What a page shows of point p in sample k: its value, or NaN (a gap) where it was not recorded Ok.
f32 shownValue(long k, std::size_t p) { return k % 7 == 3 ? NAN : static_cast<f32>(sampleValue(k, p)); }

// The view's pages from the one the cache holds back, until it hands the last one again or after
// `most` more.
std::vector<const WebChunk*> walkedPages(WebDataCache* c, int most = std::numeric_limits<int>::max()) {
    std::vector<const WebChunk*> pages{c->chunk};
    for (int i = 0; i < most; ++i) {
        WebServer_data_cache_create_next_chunk(c);
        if (WebServer_data_cache_get_next_chunk(c) == pages.back()) break;
        pages.push_back(c->chunk);
    }
    return pages;
}

testing::AssertionResult sameValue(f32 paged, f32 wanted) {
    if ((std::isnan(paged) && std::isnan(wanted)) || paged == wanted) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "paged " << paged << ", recorded " << wanted;
}

// The newest-first sample numbers a chunk holds, read from its first point. A sample recorded with
// a status other than Ok (every seventh from 3, the builder's >Range) holds no value: it is the one
// before the newer sample's, and that number must be one the builder recorded so.
std::vector<long> sampleNumbers(const WebChunk* chunk) {
    std::vector<long> out;
    int known = -1;  // the first sample with a value
    for (int s = 0; s < chunk->samples; ++s) {
        const f32 v = chunk->values[s * kWebChunkPoints];
        if (!std::isnan(v) && known < 0) known = s;
        out.push_back(std::isnan(v) ? 0 : std::lround(v / 0.5));
    }
    for (int s = 0; s < chunk->samples && known >= 0; ++s) {
        if (!std::isnan(chunk->values[s * kWebChunkPoints])) continue;
        out[static_cast<std::size_t>(s)] =
            s < known ? out[static_cast<std::size_t>(known)] + (known - s) : out[static_cast<std::size_t>(s - 1)] - 1;
        EXPECT_EQ(out[static_cast<std::size_t>(s)] % 7, 3) << "a gap where a sample was recorded Ok";
    }
    return out;
}

TEST_F(WebHistoryTest, ChunksPageOlderToTheEndOfHistoryAndBackNewer) {
    builder->put({.sequence = 1, .samples = 250});
    WebDataCache* c = &caches[0];
    HeaderData* header = WebServer_data_cache_initialise(c, kGroup, 1000, false);
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->points, 3);
    EXPECT_EQ(c->interval, 1000);
    ASSERT_NE(c->chunk, nullptr);

    // Newest first, from the newest sample at its own time; each page's samples go back one second
    // each.
    const std::vector<const WebChunk*> pages = walkedPages(c, 5);
    std::vector<long> all;
    for (const WebChunk* page : pages) {
        EXPECT_EQ(page->points, 3);
        EXPECT_DOUBLE_EQ(page->stime, page->etime - 100 * 1000.0);
        const std::vector<long> numbers = sampleNumbers(page);
        for (std::size_t s = 1; s < numbers.size(); ++s) EXPECT_EQ(numbers[s], numbers[s - 1] - 1) << s;
        for (int s = 0; s < page->samples; ++s)
            EXPECT_TRUE(sameValue(page->values[s * kWebChunkPoints + 1], shownValue(numbers[s], 1))) << s;
        // A page begins one interval before the previous page's oldest sample: none is left out
        // or repeated.
        if (!all.empty()) EXPECT_EQ(numbers.front(), all.back() - 1) << "pages follow each other";
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    EXPECT_EQ(all.front(), 249);
    EXPECT_EQ(all.back(), 0);
    EXPECT_EQ(pages[0]->samples, 100);
    EXPECT_LT(pages.size(), 6u);
    // A further older page adds nothing at the end of history; newer pages come back in order.
    WebServer_data_cache_create_next_chunk(c);
    EXPECT_EQ(WebServer_data_cache_get_next_chunk(c), pages.back());
    for (std::size_t i = pages.size() - 1; i > 0; --i) EXPECT_EQ(WebServer_data_cache_get_prev_chunk(c), pages[i - 1]);
    EXPECT_EQ(WebServer_data_cache_get_prev_chunk(c), pages[0]);
}

// A recording that began off the whole second, then one on it: the newer file's samples lie half
// an interval off the grid of pseudo-time that the older one set, so a page read from a given time
// does not start on a whole interval. Each of the newer file's paged values is still labelled with
// the time it was recorded, and the pages follow each other without a sample left out.
TEST_F(WebHistoryTest, PagesOffTheIntervalGridAreLabelledWithTheirSamplesTimes) {
    const f64 epochTicks = 8.0 * 1704067200;
    const f64 epochMs = 1704067200000.0;
    constexpr long kFirstOfNewer = 100;
    builder->put({.sequence = 1, .start = epochTicks + 4, .samples = 20});
    builder->put({.sequence = 2,
                  .start = epochTicks + 8 * kFirstOfNewer,
                  .firstSample = kFirstOfNewer,
                  .samples = 350,
                  .terminated = false});

    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    ASSERT_NE(c->chunk, nullptr);
    std::vector<long> all;
    for (int page = 0; page < 4; ++page) {
        if (page > 0) {
            const WebChunk* newer = c->chunk;
            WebServer_data_cache_create_next_chunk(c);
            ASSERT_NE(WebServer_data_cache_get_next_chunk(c), newer) << "page " << page;
        }
        const WebChunk* chunk = c->chunk;
        const std::vector<long> numbers = sampleNumbers(chunk);
        for (std::size_t s = 0; s < numbers.size(); ++s) {
            const f64 label = chunk->etime - epochMs - static_cast<f64>(s) * 1000.0;
            if (label < 1000.0 * kFirstOfNewer) break;
            if (page == 0 && s == 0) EXPECT_EQ(numbers[s], kFirstOfNewer + 349) << "the newest sample";
            const long recorded = std::lround(label / 1000.0);
            EXPECT_EQ(label, 1000.0 * recorded) << "page " << page << " sample " << s;
            EXPECT_EQ(numbers[s], recorded) << "page " << page << " label " << label;
        }
        if (!all.empty()) EXPECT_EQ(numbers.front(), all.back() - 1) << "page " << page;
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
}

// A configuration that changes the group's points starts a new file whose reference record holds
// the values of that moment, placed one interval before its first sample (the virtual sample
// before it), before the file began: the oldest page of the new points ends at the file's first
// sample, and shows nothing of the older points.
TEST_F(WebHistoryTest, APageAtAChangeOfPointsEndsAtTheNewFilesStart) {
    const f64 epochTicks = 8.0 * 1704067200;
    const f64 epochMs = 1704067200000.0;
    constexpr long kFirst = 100;
    HistoryBuilder(volume, namedPoints({u"A"})).put({.sequence = 1, .samples = 30});
    // A new header block skips a sequence number.
    builder->put(
        {.sequence = 3, .start = epochTicks + 8 * kFirst, .firstSample = kFirst, .samples = 20, .terminated = false});

    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    const WebChunk* page = c->chunk;
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->points, 3);
    const std::vector<long> numbers = sampleNumbers(page);
    ASSERT_GE(numbers.size(), 3u);
    const int last = page->samples - 1;
    for (int s = 1; s <= last; ++s) {
        const long shown = numbers[static_cast<std::size_t>(s)];
        const f64 label = page->etime - epochMs - 1000.0 * s;
        EXPECT_EQ(label, 1000.0 * shown) << "sample " << s;
        for (std::size_t p = 0; p < 3; ++p)
            EXPECT_TRUE(sameValue(page->values[s * kWebChunkPoints + static_cast<int>(p)], shownValue(shown, p)))
                << "sample " << s << " point " << p;
    }
    EXPECT_EQ(numbers[static_cast<std::size_t>(last)], kFirst) << "the first sample, not the reference before it";
    WebServer_data_cache_create_next_chunk(c);
    EXPECT_EQ(c->chunk->older, nullptr) << "the older points are not paged";
}

// An older segment that holds the same points in another order: its values go to the points of
// the same number, not of the same place. The newer file begins where the older one ended, so no
// time lies between them: the page ends at the boundary all the same.
TEST_F(WebHistoryTest, AnOlderSegmentsPointsAreMappedByTheirNumbers) {
    const f64 epochTicks = 8.0 * 1704067200;
    std::vector<UhhPointHeader> reordered = namedPoints({u"A", u"B", u"C"});
    std::rotate(reordered.begin(), reordered.begin() + 2, reordered.end());  // numbers 2, 0, 1
    HistoryBuilder(volume, reordered).put({.sequence = 1, .samples = 40});   // ends at 39.125 s
    builder->put({.sequence = 3, .start = epochTicks + 313, .lead = 1, .firstSample = 40, .samples = 20});
    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    ASSERT_NE(c->chunk, nullptr);
    WebServer_data_cache_create_next_chunk(c);
    const WebChunk* older = WebServer_data_cache_get_next_chunk(c);
    ASSERT_NE(older, c->chunk->newer) << "a page of the older segment";
    ASSERT_EQ(older->samples, 40);
    const std::size_t placeOf[3] = {1, 2, 0};  // where the older file holds point 0, 1, 2
    for (int s = 0; s < older->samples; ++s) {
        const long k = 39 - s;
        for (std::size_t p = 0; p < 3; ++p)
            EXPECT_TRUE(sameValue(older->values[s * kWebChunkPoints + static_cast<int>(p)], shownValue(k, placeOf[p])))
                << "sample " << k << " point " << p;
    }
}

// A configuration change while the group records (the interval from 1 s to 5 s, the points kept)
// starts a new file whose reference holds the values at the change, placed at the virtual sample
// before its first: one new interval early, where the older file still recorded. The view goes on
// across the change, every paged time showing the value recorded in force then: the older file's
// last samples stay its own, the reference is in force from the change on, and no time is shown
// twice or left out.
TEST_F(WebHistoryTest, PagesGoOnAcrossAConfigurationChangeEachTimeWithItsOwnFilesValue) {
    const f64 epochTicks = 8.0 * 1704067200;
    const f64 epochMs = 1704067200000.0;
    constexpr long kFirstOfNewer = 100;            // the newer file's sample numbers, for values of their own
    builder->put({.sequence = 1, .samples = 60});  // 0 to 59 s
    // The change at 59.625 s; the reference stands for 58 s, the first sample at 63 s.
    HistoryBuilder(volume, namedPoints({u"A", u"B", u"C"}))
        .put({.sequence = 3,
              .start = epochTicks + 477,
              .interval = 40,
              .lead = 13,
              .firstSample = kFirstOfNewer,
              .samples = 10});
    // What the files hold in force at second t (its sample number): the newer file's samples every
    // 5 s from 63 s, its reference from the change on, the older file's samples before it.
    auto recorded = [](long t) {
        return t >= 63 ? kFirstOfNewer + std::min(9L, (t - 63) / 5) : t >= 60 ? kFirstOfNewer - 1 : t;
    };

    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    ASSERT_NE(c->chunk, nullptr);
    const std::vector<const WebChunk*> pages = walkedPages(c);
    std::vector<long> times;  // every paged second, newest first
    for (const WebChunk* page : pages) {
        EXPECT_EQ(page->points, 3);
        for (int s = 0; s < page->samples; ++s) {
            const f64 label = page->etime - epochMs - 1000.0 * s;
            const long t = std::lround(label / 1000.0);
            ASSERT_EQ(label, 1000.0 * t) << "sample " << s;
            times.push_back(t);
            for (std::size_t p = 0; p < 3; ++p)
                EXPECT_TRUE(
                    sameValue(page->values[s * kWebChunkPoints + static_cast<int>(p)], shownValue(recorded(t), p)))
                    << "at " << t << " s, point " << p;
        }
    }
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), 108) << "the newest sample, not where the next one is due";
    EXPECT_EQ(times.back(), 0);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i], times[i - 1] - 1) << "after " << times[i - 1];
    EXPECT_EQ(pages.back()->end, 1);
}

TEST_F(WebHistoryTest, SevenChunksAtMostThenTheOldestStays) {
    builder->put({.sequence = 1, .samples = 1000});
    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    int pages = 1;
    for (int i = 0; i < 10; ++i) {
        const WebChunk* before = c->chunk;
        WebServer_data_cache_create_next_chunk(c);
        if (WebServer_data_cache_get_next_chunk(c) != before) ++pages;
    }
    EXPECT_EQ(pages, 7);
    EXPECT_EQ(c->chunk->samples, 100);
    EXPECT_EQ(c->chunk->older, nullptr);
}

// The clock does not run on from one file to the next: a change of the clock's time segment, of
// the recording mode, a clock step. The page ends where the newer file's samples do and the next
// older page goes on with the older file's, each labelled with its own clock time: no sample is
// left out, none of one file stands at a time of the other's.
TEST_F(WebHistoryTest, APageEndsAtADiscontinuityAndTheNextGoesOnWithTheOlderFile) {
    struct Case {
        const char* name;
        FileSpec newer;
        f64 newerShiftMs;  // the newer file's clock ahead of its sample numbers
    };
    const f64 epochMs = 1704067200000.0;
    const f64 after = 8.0 * 1704067200 + 8 * 60;  // right after the first file's 60 samples
    const Case cases[] = {
        {"time segment", {.start = after, .timeSegment = 1, .firstSample = 60, .samples = 30}, 0},
        {"recording mode", {.start = after, .firstSample = 60, .samples = 30, .mode = 1}, 0},
        {"clock step", {.start = after + 8 * 1000, .firstSample = 60, .samples = 30}, 1000 * 1000.0},
    };
    u32 sequence = 1;
    for (Case k : cases) {
        volume = std::make_shared<FakeVolume>();
        ios::iosReset();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        builder = std::make_unique<HistoryBuilder>(volume, namedPoints({u"A", u"B", u"C"}));
        // New numbers for each case: the server's model of the group is read anew, not extended.
        builder->put({.sequence = sequence, .samples = 60});
        k.newer.sequence = sequence + 1;
        sequence += 10;
        builder->put(k.newer);
        WebDataCache* c = &caches[0];
        ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr) << k.name;
        ASSERT_NE(c->chunk, nullptr) << k.name;
        const std::vector<const WebChunk*> pages = walkedPages(c);
        ASSERT_EQ(pages.size(), 2u) << k.name;
        EXPECT_EQ(pages[0]->end, 0) << k.name;
        EXPECT_EQ(pages[1]->end, 1) << k.name;
        const std::vector<long> newer = sampleNumbers(pages[0]);
        const std::vector<long> older = sampleNumbers(pages[1]);
        ASSERT_GE(newer.size(), 3u) << k.name;
        EXPECT_EQ(newer.front(), 89) << k.name;
        EXPECT_EQ(newer.back(), 60) << k.name << ": the first sample, not the reference before the file began";
        for (std::size_t s = 0; s < newer.size(); ++s) {
            EXPECT_EQ(newer[s], 89 - static_cast<long>(s)) << k.name << " sample " << s;
            EXPECT_EQ(pages[0]->etime - 1000.0 * static_cast<f64>(s), epochMs + k.newerShiftMs + 1000.0 * newer[s])
                << k.name << " sample " << s;
        }
        ASSERT_EQ(older.size(), 60u) << k.name;
        for (std::size_t s = 0; s < older.size(); ++s) {
            EXPECT_EQ(older[s], 59 - static_cast<long>(s)) << k.name;
            EXPECT_EQ(pages[1]->etime - 1000.0 * static_cast<f64>(s), epochMs + 1000.0 * older[s]) << k.name;
        }
        qv_web::release_history_cache(c);
    }
}

// Late engine cycles: a sample stamped off the grid at the late cycle's time, the grid points
// it passed skipped, the next sample back on the grid. The view pages every recorded sample at the
// time it was recorded or at the first page time after it (its value in force there) and before
// its next sample was due; where nothing was measured (a skipped grid point, past the newest
// sample) it shows no value; no time is paged twice.
TEST_F(WebHistoryTest, LateSamplesArePagedAtTheirTimesAndSkippedGridPointsShowNoValue) {
    const f64 epochTicks = 8.0 * 1704067200;
    const f64 epochMs = 1704067200000.0;
    struct Case {
        const char* name;
        FileSpec file;
    };
    // New numbers for each case: the server's model of the group is read anew, not extended.
    const Case cases[] = {
        // 2.375 s late (two grid points skipped) and 0.5 s late, the newest sample on the grid.
        {"one second",
         {.sequence = 1, .start = epochTicks, .samples = 61, .terminated = false, .late = {{21, 19}, {40, 4}}}},
        // The newest sample late: the view's times do not move off the other samples' grid.
        {"newest late", {.sequence = 11, .start = epochTicks, .samples = 30, .terminated = false, .late = {{29, 2}}}},
        // At 5 s viewed at 1 s: 1.25 s late, and 4.5 s late (half a second before the next one).
        {"five seconds",
         {.sequence = 21,
          .start = epochTicks,
          .interval = 40,
          .samples = 20,
          .terminated = false,
          .late = {{6, 10}, {12, 36}}}},
    };
    for (const Case& k : cases) {
        volume = std::make_shared<FakeVolume>();
        ios::iosReset();
        ASSERT_EQ(ios::iosDevAdd("/history", volume), 0);
        builder = std::make_unique<HistoryBuilder>(volume, namedPoints({u"A", u"B", u"C"}));
        builder->put(k.file);
        const f64 intervalMs = k.file.interval * 125;
        std::vector<f64> recorded;  // ms from the epoch, sample number i at index i
        for (f64 t : sampleTimes(k.file)) recorded.push_back(t * 125 - epochMs);
        // The sample in force at t (ms), -1 before the first.
        auto inForce = [&](f64 t) {
            long i = -1;
            while (i + 1 < static_cast<long>(recorded.size()) && recorded[static_cast<std::size_t>(i + 1)] <= t) ++i;
            return i;
        };

        WebDataCache* c = &caches[0];
        ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr) << k.name;
        ASSERT_NE(c->chunk, nullptr) << k.name;
        const std::vector<const WebChunk*> pages = walkedPages(c);
        std::vector<std::pair<f64, long>> paged;  // time (ms from the epoch) and the sample shown there
        for (const WebChunk* page : pages) {
            const f64 interval = (page->etime - page->stime) / kWebChunkSamples;
            for (int s = 0; s < page->samples; ++s) {
                const f64 at = page->etime - epochMs - interval * s;
                const f32 v = page->values[s * kWebChunkPoints];
                const long i = inForce(at);
                const bool measured = i >= 0 && at < recorded[static_cast<std::size_t>(i)] + intervalMs;
                if (!paged.empty()) EXPECT_LT(at, paged.back().first) << k.name << ": paged twice or out of order";
                paged.emplace_back(at, measured ? i : -1);
                if (!measured) {
                    EXPECT_TRUE(std::isnan(v)) << k.name << ": a value at " << at << " ms, where nothing was measured";
                    continue;
                }
                EXPECT_TRUE(sameValue(v, shownValue(i, 0))) << k.name << " at " << at << " ms, sample " << i;
            }
        }
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            const bool shown = std::any_of(paged.begin(), paged.end(),
                                           [&](const auto& p) { return p.second == static_cast<long>(i); });
            EXPECT_TRUE(shown) << k.name << ": sample " << i << " recorded at " << recorded[i] << " ms is on no page";
        }
        qv_web::release_history_cache(c);
    }
}

// A group of more points than the client asks about in one go: every header point gets its own
// descriptor, span and colour, in order, and the page its own values.
TEST_F(WebHistoryTest, AHeaderOfManyPointsKeepsEachPointsOwnDescription) {
    constexpr int kPoints = 150;
    std::vector<UhhPointHeader> points(kPoints);
    for (int p = 0; p < kPoints; ++p) {
        const std::string name = "P" + std::to_string(p);
        points[p].number = static_cast<u16>(p);
        points[p].descriptor = std::u16string(name.begin(), name.end());
        points[p].scale[0].spanHigh = 10.0 * p + 5;
        points[p].scale[0].colour = static_cast<u8>(p % 40);
    }
    builder = std::make_unique<HistoryBuilder>(volume, points);
    builder->put({.sequence = 1, .samples = 20});
    WebDataCache* c = &caches[0];
    const HeaderData* header = WebServer_data_cache_initialise(c, kGroup, 1000, false);
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(header->points, kPoints);
    for (int p = 0; p < kPoints; ++p) {
        const HeaderPoint& e = header->entries[static_cast<std::size_t>(p)];
        EXPECT_EQ(e.descriptor, points[p].descriptor) << p;
        EXPECT_EQ(e.spanHigh, 10.0 * p + 5) << p;
        EXPECT_EQ(e.colour, p % 40) << p;
    }
    ASSERT_NE(c->chunk, nullptr);
    EXPECT_EQ(c->chunk->points, kPoints);
    EXPECT_TRUE(sameValue(c->chunk->values[kPoints - 1], shownValue(19, kPoints - 1)));
}

TEST_F(WebHistoryTest, AnEmptyGroupHasAnEmptyHeaderAndNoPage) {
    builder->put({.sequence = 1, .samples = 20});
    WebDataCache* c = &caches[0];
    const HeaderData* header = WebServer_data_cache_initialise(c, kGroup + 1, 1000, false);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->points, 0);
    EXPECT_EQ(c->chunk, nullptr);
    EXPECT_NE(c->navigator, nullptr);
    EXPECT_EQ(WebServer_data_cache_get_next_chunk(c), nullptr);
}

// Each session's pages are read through the mapping made from its own header and the group's
// points when it started: a second session that starts after the group's points changed does not
// move the first one's values, and no mapping reads past the end of a page's points.
TEST_F(WebHistoryTest, TwoSessionsAcrossAChangeOfPointsEachUseTheirOwnMapping) {
    builder->put({.sequence = 1, .samples = 40});
    WebDataCache* first = &caches[0];
    WebDataCache* second = &caches[1];
    ASSERT_NE(WebServer_data_cache_initialise(first, kGroup, 1000, false), nullptr);
    WebSlotDescriptors before;
    before[0] = u"C";
    before[1] = u"A";
    std::vector<int> shown;
    ASSERT_TRUE(Web_map_history_points(first, before, &shown));
    EXPECT_EQ(shown, (std::vector<int>{2, 0}));

    ASSERT_NE(WebServer_data_cache_initialise(second, kGroup, 1000, false), nullptr);
    WebSlotDescriptors after;
    after[3] = u"B";
    shown.clear();
    ASSERT_TRUE(Web_map_history_points(second, after, &shown));
    EXPECT_EQ(shown, (std::vector<int>{1}));

    f32 values[kWebShownPoints];
    ASSERT_EQ(Web_history_sample_values(first, first->chunk, 2, values), 2);
    EXPECT_TRUE(sameValue(values[0], shownValue(37, 2)));
    EXPECT_TRUE(sameValue(values[1], shownValue(37, 0)));
    ASSERT_EQ(Web_history_sample_values(second, second->chunk, 2, values), 1);
    EXPECT_TRUE(sameValue(values[0], shownValue(37, 1)));
    // A mapping beyond the page's points, and a sample beyond its samples, are not read.
    second->mapping[0] = 3;
    EXPECT_EQ(Web_history_sample_values(second, second->chunk, 2, values), 1);
    EXPECT_EQ(Web_history_sample_values(second, second->chunk, second->chunk->samples, values), 0);
}

TEST(WebHistoryMapping, SlotsMatchHeaderPointsByDescriptor) {
    history::HeaderData header;
    for (const char16_t* d : {u"Flow", u"Temp", u"Temp", u"Level"}) {
        header.entries.push_back({});
        header.entries.back().descriptor = std::u16string(d);
    }
    header.points = 4;
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char16_t*>> slots;
        bool anyChannel;
        std::vector<int> shown;
        std::vector<std::pair<int, int>> mapping;  // slot, header point
    };
    std::vector<std::pair<int, const char16_t*>> many;
    for (int s = 0; s < 25; ++s) many.emplace_back(s * 9, u"Flow");
    const Case cases[] = {
        {"no channel", {}, false, {}, {}},
        {"no matching descriptor", {{3, u"Pressure"}}, true, {}, {{3, -1}}},
        {"two header points of one descriptor", {{0, u"Temp"}, {7, u"Flow"}}, true, {1, 2, 0}, {{0, 2}, {7, 0}}},
        {"a descriptor differing in case", {{0, u"temp"}}, true, {}, {{0, -1}}},
        {"slots past twenty", many, true, std::vector<int>(20, 0), {{19 * 9, 0}, {20 * 9, -1}, {24 * 9, -1}}},
    };
    for (const Case& k : cases) {
        WebDataCache cache{};
        cache.header = &header;
        WebSlotDescriptors slots;
        for (const auto& [slot, text] : k.slots) slots[static_cast<std::size_t>(slot)] = std::u16string(text);
        std::vector<int> shown;
        EXPECT_EQ(Web_map_history_points(&cache, slots, &shown), k.anyChannel) << k.name;
        EXPECT_EQ(shown, k.shown) << k.name;
        for (const auto& [slot, point] : k.mapping) EXPECT_EQ(cache.mapping[slot], point) << k.name << " " << slot;
    }
}

// A server that makes the client's navigator and then never answers a request of it.
class StalledServer {
public:
    StalledServer() {
        listen_ = testsupport::listenOnLoopback(&port, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledServer() {
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        thread_.join();
        if (client_ >= 0) close(client_);
    }
    u16 port = 0;

private:
    void serve() {
        client_ = accept(listen_, nullptr, nullptr);
        if (client_ < 0) return;
        std::vector<u8> req(UHH_REQ_HEADER);
        while (recv(client_, req.data(), req.size(), MSG_WAITALL) == static_cast<ssize_t>(req.size())) {
            const u8 target = req[UHH_REQ_TARGET], command = req[UHH_REQ_CMD];
            if (target == UHH_TARGET_NAV && command != 1) continue;  // held for ever
            std::vector<u8> r(UHH_RES_HEADER, 0);
            if (target == UHH_TARGET_GLOBAL && command == 16) store_be<u16>(&r[4], 263);
            if (target == UHH_TARGET_MANAGER && command == 16) store_be<u32>(&r[4], 5);
            send(client_, r.data(), r.size(), MSG_NOSIGNAL);
        }
    }
    int listen_ = -1;
    int client_ = -1;
    std::thread thread_;
};

// Runs body in a task while the manual clock moves a 1/1024 s step each millisecond of real time:
// the stalled server's thread answers in real time, and a wait the task begins after a fast advance
// has run its course would never reach its bound. False when it did not end within two minutes.
bool runAtRealPace(const std::function<void()>& body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (testsupport::spawnTask([body, done] {
            body();
            done->store(true);
        }) == ERROR) {
        return false;
    }
    for (int ms = 0; ms < 120000 && !done->load(); ++ms) {
        kernel::clockAdvanceTicks1024(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kernel::clockSettle();
    return done->load();
}

// Each call gives up after its bound, the cache closes its navigator, and a new initialise
// reaches the server once it answers again.
TEST_F(WebHistoryTest, AStalledServerIsLeftAfterTheBoundAndTheNextInitialiseRecovers) {
    builder->put({.sequence = 1, .samples = 40});
    WebDataCache* c = &caches[0];
    {
        StalledServer stalled;
        uhhSetServerPort(stalled.port);
        uhhStopTasks();
        testing::internal::CaptureStdout();
        ASSERT_TRUE(runAtRealPace([&] { WebServer_data_cache_initialise(c, kGroup, 1000, false); }));
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Read failure"), std::string::npos);
        EXPECT_EQ(c->navigator, nullptr);
        EXPECT_EQ(c->chunk, nullptr);
    }
    uhhSetServerPort(0);
    uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
    ASSERT_TRUE(uhhCreateSocketServer());
    for (int i = 0; i < 5000 && uhhBoundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    ASSERT_NE(c->chunk, nullptr);
    EXPECT_GE(c->chunk->samples, 40);
}

// A slot's next history view is read over the connection it already has; when the history server
// was started again meanwhile, that connection is made anew and the view still comes.
TEST_F(WebHistoryTest, ANewViewUsesTheSlotsConnectionAndOneTheServerClosedIsMadeAgain) {
    builder->put({.sequence = 1, .samples = 40});
    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    const UhhNavApi* first = c->navigator;
    ASSERT_NE(first, nullptr);
    const HeaderData* header = WebServer_data_cache_initialise(c, kGroup, 2000, false);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(c->navigator, first);
    EXPECT_EQ(header->points, 3);
    ASSERT_NE(c->chunk, nullptr);
    EXPECT_EQ(c->interval, 2000);

    uhhStopTasks();
    uhhSetServerPort(0);
    uhhInitialise(200, 4000, 200, 4000, 200, 4000, 20000);
    ASSERT_TRUE(uhhCreateSocketServer());
    for (int i = 0; i < 5000 && uhhBoundPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testing::internal::CaptureStdout();
    header = WebServer_data_cache_initialise(c, kGroup, 1000, false);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->points, 3);
    ASSERT_NE(c->navigator, nullptr);
    ASSERT_NE(c->chunk, nullptr);
    EXPECT_GE(c->chunk->samples, 40);
}

TEST_F(WebHistoryTest, MessagesComeNewestFirstIntoAFreshResult) {
    builder->put({.sequence = 1, .samples = 30, .messages = {{3, 8}, {9, 2}, {15, 64}}});
    WebDataCache* c = &caches[0];
    EXPECT_EQ(WebServer_data_cache_get_messages(c, 50), nullptr);  // no navigator yet
    WebServer_data_cache_initialise(c, kGroup, 1, true);
    EXPECT_EQ(c->interval, 1000);
    EXPECT_EQ(c->header, nullptr);
    const MessageData* m = WebServer_data_cache_get_messages(c, 50);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->messageCount, 3);
    EXPECT_EQ(m->messages[0].category, 64);
    EXPECT_EQ(m->messages[2].category, 8);
}

// The message list of the group being paged reads through the same navigator: the pages read after
// it still hold the group's samples.
TEST_F(WebHistoryTest, MessagesReadBetweenPagesLeaveThePagesAlone) {
    builder->put({.sequence = 1, .samples = 250, .messages = {{3, 8}, {200, 64}}});
    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    const MessageData* m = WebServer_data_cache_get_messages(c, kWebMessageSlots);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->messageCount, 2);
    WebServer_data_cache_create_next_chunk(c);
    const WebChunk* older = WebServer_data_cache_get_next_chunk(c);
    ASSERT_NE(older, c->chunk->newer);
    const std::vector<long> numbers = sampleNumbers(older);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 149);
    for (std::size_t s = 1; s < numbers.size(); ++s) EXPECT_EQ(numbers[s], numbers[s - 1] - 1) << s;
}

// The next older page's read starts with a page's reply and is finished after it; whatever uses
// the navigator before that (the message list, a new view) finds it finished, so neither reads the
// other's answers and the page is there once the list is.
TEST_F(WebHistoryTest, AReadStartedWithAPageIsFinishedBeforeTheNavigatorServesAnythingElse) {
    builder->put({.sequence = 1, .samples = 250, .messages = {{3, 8}, {200, 64}}});
    WebDataCache* c = &caches[0];
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    qv_web::request_next_chunk(c);
    EXPECT_EQ(c->prefetchPending, kWebReadStarted);
    const MessageData* m = WebServer_data_cache_get_messages(c, kWebMessageSlots);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->messageCount, 2);
    EXPECT_EQ(m->messages[0].category, 64);
    EXPECT_EQ(c->prefetchPending, kWebNoRead);
    EXPECT_EQ(c->chunksAdded, 1);
    const std::vector<long> numbers = sampleNumbers(WebServer_data_cache_get_next_chunk(c));
    ASSERT_EQ(numbers.size(), 100u);
    EXPECT_EQ(numbers.front(), 149);
    EXPECT_EQ(numbers.back(), 50);

    qv_web::request_next_chunk(c);
    EXPECT_EQ(c->prefetchPending, kWebReadStarted);
    ASSERT_NE(WebServer_data_cache_initialise(c, kGroup, 1000, false), nullptr);
    EXPECT_EQ(c->prefetchPending, kWebNoRead);
    EXPECT_EQ(c->chunksAdded, 0);
    ASSERT_NE(c->chunk, nullptr);
    EXPECT_EQ(c->chunk->older, nullptr);
    EXPECT_EQ(sampleNumbers(c->chunk).front(), 249);
    WebServer_data_cache_create_next_chunk(c);
    EXPECT_EQ(sampleNumbers(WebServer_data_cache_get_next_chunk(c)).front(), 149);
}

}  // namespace
