// Item operations with which a navigator reduces walked samples to one item per interval.
#include "history/uhh_data_item.h"

#include <algorithm>

namespace history {
namespace {

constexpr u8 kStatusOk = 0;

// One side of the reduction: `high` and `low` are the statuses that dominate it (2 and 3 for the
// maximum, exchanged for the minimum); larger() says which value wins between two good ones.
template <class Better>
void reduce(UhhItemValue& b, const UhhItemValue& a, bool forward, u8 high, u8 low, Better better) {
    if (b.status == kStatusOk) {
        if (a.status == kStatusOk) {
            if (better(a.value, b.value)) b.value = a.value;
        } else if (a.status == high) {
            b.status = high;
        }
        return;
    }
    if (a.status == kStatusOk) {
        if (b.status != high) {
            b.value = a.value;
            b.status = kStatusOk;
        }
        return;
    }
    if (b.status == high) return;
    if (b.status == low) {
        if (a.status == high) b.status = a.status;
        return;
    }
    if (b.status == kUhhStatusUndefined) {
        b.status = a.status;
        return;
    }
    if (a.status == high || a.status == low || (forward && a.status != kUhhStatusUndefined)) b.status = a.status;
}

}  // namespace

void UhhDataItem::clearCumulative() {
    sampleCount = 0;
    segmentChanges = timeSegmentSteps = timeSegmentJumps = modeChanges = gaps = 0;
    lostData = beforeStart = afterEnd = false;
    for (auto& p : points) {
        p.changeCounts = {};
        for (auto& v : p.values) v.statusChanges = 0;
    }
}

void UhhDataItem::copyCurrent(const UhhDataItem& a, bool minmax) {
    startTime = a.startTime;
    endTime = a.endTime;
    recordingMode = a.recordingMode;
    pointCount = a.pointCount;
    if (points.size() < pointCount) points.resize(pointCount);
    for (u16 p = 0; p < pointCount; ++p) {
        points[p].bits = a.points[p].bits;
        points[p].valueCount = minmax ? 2 : a.points[p].valueCount;
        if (points[p].values.size() < points[p].valueCount) points[p].values.resize(points[p].valueCount);
    }
}

void UhhDataItem::copyValues(const UhhDataItem& a, bool minmax) {
    const u16 common = std::min(pointCount, a.pointCount);
    for (u16 p = 0; p < common; ++p) {
        UhhItemPoint& to = points[p];
        const UhhItemPoint& from = a.points[p];
        const u8 both = std::min(to.valueCount, from.valueCount);
        for (u8 v = 0; v < both; ++v) {
            to.values[v].value = from.values[v].value;
            to.values[v].status = from.values[v].status;
        }
        if (minmax && from.valueCount > 0) {
            for (u8 v = both; v < to.valueCount; ++v) {
                to.values[v].value = from.values[from.valueCount - 1].value;
                to.values[v].status = from.values[from.valueCount - 1].status;
            }
        }
    }
}

void UhhDataItem::copyCumulative(const UhhDataItem& a) {
    sampleCount = a.sampleCount;
    segmentChanges = a.segmentChanges;
    timeSegmentSteps = a.timeSegmentSteps;
    timeSegmentJumps = a.timeSegmentJumps;
    modeChanges = a.modeChanges;
    gaps = a.gaps;
    lostData = a.lostData;
    beforeStart = a.beforeStart;
    afterEnd = a.afterEnd;
    const u16 common = std::min(pointCount, a.pointCount);
    for (u16 p = 0; p < common; ++p) {
        points[p].changeCounts = a.points[p].changeCounts;
        const u8 both = std::min(points[p].valueCount, a.points[p].valueCount);
        for (u8 v = 0; v < both; ++v) points[p].values[v].statusChanges = a.points[p].values[v].statusChanges;
    }
}

void UhhDataItem::minmax(const UhhDataItem& a, bool forward) {
    constexpr u8 kHigh = 2, kLow = 3;
    const u16 common = std::min(pointCount, a.pointCount);
    for (u16 p = 0; p < common; ++p) {
        UhhItemPoint& to = points[p];
        const UhhItemPoint& from = a.points[p];
        if (to.valueCount < 2 || from.valueCount < 1) continue;
        const UhhItemValue& aMax = from.values[0];
        const UhhItemValue& aMin = from.valueCount >= 2 ? from.values[1] : from.values[0];
        reduce(to.values[0], aMax, forward, kHigh, kLow, [](f64 x, f64 y) { return x > y; });
        reduce(to.values[1], aMin, forward, kLow, kHigh, [](f64 x, f64 y) { return x < y; });
    }
}

}  // namespace history
