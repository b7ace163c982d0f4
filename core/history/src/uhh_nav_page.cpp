// The pages of a history view: runs of backward items read at one interval from a recorded
// sample, with the clock time of each item's end and the time of the sample it shows, cut at every
// boundary between files the walk crosses and before a late sample the next one would hide, kept
// to the times the files recorded and measured, and mapped onto the points of the group's latest
// header.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "uhh_nav_api_state.h"

namespace history {
namespace {

// For each point of the latest header, the segment's point of the same type and number; empty
// when one has none (the segment recorded other points).
std::vector<u16> mapPoints(const UhhSegHdr& latest, const UhhSegHdr& segment) {
    std::vector<u16> map;
    for (const UhhPointHeader& p : latest.points) {
        u16 q = 0;
        while (q < segment.numPoints() && (segment.points[q].type != p.type || segment.points[q].number != p.number))
            ++q;
        if (q == segment.numPoints()) return {};
        map.push_back(q);
    }
    return map;
}

// The walk from the item before crossed a file or segment boundary, a clock change or a change of
// recording mode.
bool crossed(const UhhDataItem& before) {
    return before.segmentChanges > 0 || before.timeSegmentJumps > 0 || before.timeSegmentSteps > 0 ||
           before.modeChanges > 0 || before.gaps > 0;
}

// What the files recorded, in pseudo-time ticks: from each file's start to its end, as the
// history's summary gives them ("Ptix: START to END offset OFFSET"). The time before a file's start
// and after its end that the time axis adds (to its virtual sample before the first, to where its
// next sample was due) holds nothing the file measured.
std::vector<std::pair<f64, f64>> recordedSpans(const std::string& summary) {
    std::vector<std::pair<f64, f64>> spans;
    for (std::size_t at = summary.find("Ptix: "); at != std::string::npos; at = summary.find("Ptix: ", at + 1)) {
        f64 start = 0, end = 0, offset = 0;
        if (std::sscanf(summary.c_str() + at, "Ptix: %lf to %lf offset %lf", &start, &end, &offset) == 3)
            spans.emplace_back(start, end);
    }
    return spans;
}

// Whether a file recorded at the pseudo-time t (ticks); the newest file runs on to now. Without a
// summary every time counts.
bool recordedAt(const std::vector<std::pair<f64, f64>>& spans, f64 t) {
    if (spans.empty()) return true;
    for (const auto& [start, end] : spans) {
        if (start <= t && t <= end) return true;
    }
    return t >= spans.back().first;
}

}  // namespace

int startWebPage(UhhNavApi* nav, int samples, f64 interval, bool latest, f64 ptime, bool atSample) {
    nav->page = {};
    if (samples > kUhhMaxDrawSamples || samples <= 0 || !(interval > 0)) return kUhhOutOfRange;
    if (nav->openStatus != 0) {
        std::printf("Failed to find an open nav connection\n");
        return nav->openStatus;
    }
    const bool newInterval = interval != nav->interval;
    nav->interval = interval;
    f64 position = 0;
    UhhSegHdr segment;
    // The page's times are counted back from a recorded sample: the newest one, not the end of the
    // time axis (where the next sample is due, after a late one even off the samples' grid).
    if (const int st = nav->client.placePage(newInterval ? &interval : nullptr, latest, ptime, latest || atSample,
                                             &position, &segment);
        st != 0) {
        if (latest) {
            std::printf("Failed to set lastest sample Pseudo Time\n");
        } else {
            std::printf("Failed to set custom sample Pseudo Time of %f\n", ptime);
        }
        return st;
    }
    std::vector<u16> points = mapPoints(nav->seg, segment);
    if (points.empty() && nav->seg.numPoints() > 0) return 0;  // nothing asked: the view ends here
    nav->page = {samples,
                 position,
                 std::move(points),
                 std::min(segment.intervalA, segment.intervalB),
                 std::max(segment.intervalA, segment.intervalB),
                 {},
                 {}};
    return nav->client.postPage(position, interval, samples);
}

int finishWebPage(UhhNavApi* nav, PageData* out) {
    auto& page = nav->page;
    const auto points = static_cast<std::size_t>(nav->seg.numPoints());
    *out = PageData{};
    out->points = static_cast<i32>(points);
    const int asked = page.samples;
    page.samples = 0;
    if (asked == 0) return 0;
    UhhDataItem** items = nav->slots(asked);
    std::string summary;
    const int got = std::max(nav->client.collectPage(items, asked, &page.shows, &page.reals, &summary), 0);
    if (nav->client.getErrorCond() == 0) return kUhhConnectionLost;
    const f64 interval = nav->interval;
    const auto& real = page.reals;
    const auto spans = recordedSpans(summary);
    auto at = [&](int k) { return page.position - k * interval; };
    auto shown = [&](int k) {
        return !std::isnan(real[static_cast<std::size_t>(k)]) && recordedAt(spans, std::floor(at(k) / kUhhMsPerTick));
    };
    // Nothing was measured at a time past the one its sample's next one was due: a late engine
    // cycle skipped the grid points in between (the group's interval is one of the segment's two).
    auto measured = [&](int k) {
        const f64 sample = page.shows[static_cast<std::size_t>(k)];
        return !std::isnan(sample) && !(page.longest > 0 && at(k) - sample >= page.longest);
    };
    // The time holds more than one sample, where the view is no coarser than the recording: the
    // older ones came late, before the one shown; they begin the next page at their own time.
    auto hides = [&](int k) {
        return items[k]->sampleCount > 1 && interval <= page.shortest &&
               !std::isnan(page.shows[static_cast<std::size_t>(k)]);
    };
    // The page: the first run of items at times a file recorded with no boundary crossed between
    // them, so that the clock runs on from one to the next. The times no file recorded before it are left out,
    // up to a boundary: what lies beyond is read with the header of its own segment.
    int first = 0;
    while (first < got && !shown(first) && !(first > 0 && crossed(*items[first - 1]))) ++first;
    const bool across = first > 0 && first < got && crossed(*items[first - 1]);
    int end = first;
    bool hidden = false;
    while (!across && !hidden && end < got && shown(end) && (end == first || !crossed(*items[end - 1]))) {
        hidden = hides(end);
        ++end;
    }
    out->more = hidden || end < got || got == asked;
    out->next = hidden ? page.shows[static_cast<std::size_t>(end - 1)] - kUhhMsPerTick : at(end);
    // A page cut short goes on at a recorded sample; a full one on the same times.
    out->nextAtSample = hidden || end < got;
    const int kept = end - first;
    out->samples = kept;
    out->values.assign(static_cast<std::size_t>(kept) * points, DrawValue{});
    out->rtimes.assign(real.begin() + first, real.begin() + end);
    for (int s = 0; s < kept; ++s) {
        const UhhDataItem& item = *items[first + s];
        for (std::size_t p = 0; p < points; ++p) {
            DrawValue& v = out->values[static_cast<std::size_t>(s) * points + p];
            v.status = kUhhStatusUndefined;
            const u16 q = page.points[p];
            if (!measured(first + s) || q >= item.pointCount || item.points[q].values.empty()) continue;
            v.value = item.points[q].values[0].value;
            v.status = item.points[q].values[0].status;
        }
    }
    return 0;
}

}  // namespace history
