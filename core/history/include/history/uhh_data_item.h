#pragma once
// What a history walk produces: UhhDataItem, the values, point states and statuses of every point
// of a group at one time with the counters of a step and the messages met, and UhhMessageItem, one
// history message. Times are ticks inside the readers.
#include <array>
#include <vector>

#include "base/types.h"

namespace history {

inline constexpr u8 kUhhStatusUndefined = 9;  // a value the segment does not define
inline constexpr u8 kUhhStatusGone = 1;       // a value of a point no longer in the segment

struct UhhItemValue {
    f64 value = 0;
    i32 statusChanges = 0;
    u8 status = kUhhStatusUndefined;
};

struct UhhItemPoint {
    std::array<i32, 3> changeCounts{};  // one per point-state bit
    std::array<u8, 3> bits{};           // colour B, span and zone B, set in samples
    u8 valueCount = 0;
    std::vector<UhhItemValue> values;  // at least valueCount
};

struct UhhDataItem {
    f64 startTime = 0;
    f64 endTime = 0;
    u32 recordingMode = 0;
    i32 sampleCount = 0;
    i32 segmentChanges = 0, timeSegmentSteps = 0, timeSegmentJumps = 0, modeChanges = 0, gaps = 0;
    bool lostData = false, beforeStart = false, afterEnd = false;
    u16 pointCount = 0;
    std::vector<UhhItemPoint> points;  // at least pointCount
    std::vector<std::vector<u8>> messages;

    i32 messageCount() const { return static_cast<i32>(messages.size()); }
    void clearMessages() { messages.clear(); }
    void clearCumulative();
    // Takes A's times, mode, point count and point states; value counts become 2 with minmax.
    void copyCurrent(const UhhDataItem& a, bool minmax);
    void copyValues(const UhhDataItem& a, bool minmax);
    void copyCumulative(const UhhDataItem& a);
    // Value 0 the maximum, value 1 the minimum of every common point.
    void minmax(const UhhDataItem& a, bool forward);
};

struct UhhMessageItem {
    f64 time = 0;
    i32 category = 0;
    std::vector<u8> body;
    i32 length() const { return static_cast<i32>(body.size()); }
};

}  // namespace history
