// The item operations a navigator reduces samples with: minimum and maximum with their status
// rules, the copies, and the cumulative counters.
#include <gtest/gtest.h>

#include "history/uhh_data_item.h"

using namespace history;

namespace {

UhhDataItem itemOf(std::vector<std::vector<std::pair<f64, u8>>> points) {
    UhhDataItem item;
    item.pointCount = static_cast<u16>(points.size());
    for (const auto& values : points) {
        UhhItemPoint p;
        p.valueCount = static_cast<u8>(values.size());
        for (const auto& [v, s] : values) p.values.push_back({v, 0, s});
        item.points.push_back(p);
    }
    return item;
}

struct Row {
    u8 b, a;
    bool forward;
    f64 value;  // of the result
    u8 status;
};

TEST(UhhDataItemTest, MaximumAndMinimumFollowTheStatusTable) {
    // B holds 5, A brings 7 to the maximum; the minimum sees the same rows with 2 and 3 exchanged
    // and A bringing 3.
    const Row rows[] = {
        {0, 0, true, 7, 0},                       // both good: the larger
        {0, 2, true, 5, 2},                       // A above range marks the maximum
        {0, 4, true, 5, 0},                       // any other bad status leaves it
        {2, 0, true, 5, 2},                       // an above-range maximum stays
        {4, 0, true, 7, 0},                       // a bad B takes the good A
        {2, 4, true, 5, 2},  {3, 2, true, 5, 2},  // below range turns above range
        {3, 4, true, 5, 3},  {9, 4, true, 5, 4},  // undefined takes any status
        {4, 3, true, 5, 3},                       // other: 2 or 3 dominate
        {4, 5, true, 5, 5},                       // forward, not 9
        {4, 5, false, 5, 4}, {4, 9, true, 5, 4},
    };
    auto swap23 = [](u8 s) { return static_cast<u8>(s == 2 ? 3 : s == 3 ? 2 : s); };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "b " << int(r.b) << " a " << int(r.a) << (r.forward ? " forward" : " back"));
        UhhDataItem max = itemOf({{{5, r.b}, {5, swap23(r.b)}}});
        max.minmax(itemOf({{{7, r.a}, {3, swap23(r.a)}}}), r.forward);
        EXPECT_EQ(max.points[0].values[0].value, r.value);
        EXPECT_EQ(max.points[0].values[0].status, r.status);
        EXPECT_EQ(max.points[0].values[1].value, r.value == 7 ? 3 : 5) << "minimum";
        EXPECT_EQ(max.points[0].values[1].status, swap23(r.status)) << "minimum";
    }
}

TEST(UhhDataItemTest, ReductionOfThreeSamples) {
    // 3 and 7 good, then 5 above range: maximum 7 marked above range, minimum 3.
    UhhDataItem sample = itemOf({{{3, 0}}});
    UhhDataItem out;
    out.copyCurrent(sample, true);
    out.copyValues(sample, true);
    EXPECT_EQ(out.points[0].valueCount, 2);
    out.minmax(itemOf({{{7, 0}}}), true);
    out.minmax(itemOf({{{5, 2}}}), true);
    EXPECT_EQ(out.points[0].values[0].value, 7);
    EXPECT_EQ(out.points[0].values[0].status, 2);
    EXPECT_EQ(out.points[0].values[1].value, 3);
    EXPECT_EQ(out.points[0].values[1].status, 0);
}

TEST(UhhDataItemTest, CumulativeCountersCopyAndClear) {
    UhhDataItem a = itemOf({{{1, 0}}, {{2, 0}, {3, 0}}});
    a.sampleCount = 4;
    a.gaps = 1;
    a.lostData = true;
    a.points[1].changeCounts = {1, 2, 3};
    a.points[1].values[1].statusChanges = 5;
    UhhDataItem b = itemOf({{{0, 9}}, {{0, 9}, {0, 9}}});
    b.copyCumulative(a);
    EXPECT_EQ(b.sampleCount, 4);
    EXPECT_EQ(b.gaps, 1);
    EXPECT_TRUE(b.lostData);
    EXPECT_EQ(b.points[1].changeCounts, (std::array<i32, 3>{1, 2, 3}));
    EXPECT_EQ(b.points[1].values[1].statusChanges, 5);
    b.clearCumulative();
    EXPECT_EQ(b.sampleCount, 0);
    EXPECT_FALSE(b.lostData);
    EXPECT_EQ(b.points[1].changeCounts, (std::array<i32, 3>{}));
    EXPECT_EQ(b.points[1].values[1].statusChanges, 0);
}

}  // namespace
