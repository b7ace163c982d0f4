// The pages of a history view: runs of backward items read at one interval, with the clock time of
// each item's end, cut where the clock does not run on or the segment changes, and mapped onto the
// points of the group's latest header.
#include <algorithm>
#include <cmath>
#include <cstdio>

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

}  // namespace

int startWebPage(UhhNavApi* nav, int samples, f64 interval, bool latest, f64 ptime) {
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
    if (const int st = nav->client.placePage(newInterval ? &interval : nullptr, latest, ptime, &position, &segment);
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
    nav->page = {samples, position, std::move(points), {}};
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
    const int got = std::max(nav->client.collectPage(items, asked, &page.reals), 0);
    if (nav->client.getErrorCond() == 0) return 5;  // the connection is gone
    const f64 interval = nav->interval;
    const auto& real = page.reals;
    // The first item read beyond the page (the walk crossed to it), or got.
    int beyond = got;
    for (int k = 1; k < got && beyond == got; ++k) {
        if (crossed(*items[k - 1]) ||
            !(real[static_cast<std::size_t>(k)] == real[static_cast<std::size_t>(k - 1)] - interval))
            beyond = k;
    }
    int kept = std::isnan(real[0]) ? 0 : beyond;
    if (beyond < got) {
        // Without a clock change between them, the newer file's times that the older one holds
        // are the older one's: the newer file's reference stood there one of its intervals early.
        const UhhDataItem& crossing = *items[beyond - 1];
        if (crossing.timeSegmentJumps == 0 && crossing.timeSegmentSteps == 0) {
            while (kept > 0 && real[static_cast<std::size_t>(kept - 1)] <= real[static_cast<std::size_t>(beyond)])
                --kept;
        }
        out->more = true;
        out->next = page.position - beyond * interval;
    } else if (got == asked) {
        out->more = true;
        out->next = page.position - got * interval;
    }
    out->samples = kept;
    out->values.assign(static_cast<std::size_t>(kept) * points, DrawValue{});
    out->rtimes.assign(real.begin(), real.begin() + kept);
    for (int s = 0; s < kept; ++s) {
        const UhhDataItem& item = *items[s];
        for (std::size_t p = 0; p < points; ++p) {
            DrawValue& v = out->values[static_cast<std::size_t>(s) * points + p];
            v.status = kUhhStatusUndefined;
            const u16 q = page.points[p];
            if (q >= item.pointCount || item.points[q].values.empty()) continue;
            v.value = item.points[q].values[0].value;
            v.status = item.points[q].values[0].status;
        }
    }
    return 0;
}

}  // namespace history
