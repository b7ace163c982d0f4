#pragma once
// The header set: the configuration the recording engine builds under "DREH" and the recording
// task turns into each file's header block (history header, segment headers, point headers, batch
// headers and reference data), with the generation stamped into every message.
#include <array>
#include <memory>
#include <vector>

#include "history/dre_messages.h"
#include "history/uhh_group.h"

struct DRE_HIST_HDR_T {
    u32 spare = 0;
    u32 headerValue = 62;
    u8 mac[6] = {};
    u16 epochYear = 1970;
    u8 ticksPerSecond = history::kTicksPerSecond;
};

struct DRE_CHART_SCALE_T {
    f64 spanLow = 0, spanHigh = 0;
    f32 zoneLow = 0, zoneHigh = 0;
};
static_assert(sizeof(DRE_CHART_SCALE_T) == 24);

struct DRE_SEG_HDR_T {
    u8 group = 0;
    u8 status = 0;  // recording status
    f64 startTime = 0;
    f64 lead = 0;  // interval - (first sample time - segment start)
    i32 timeSegment = 0;
    u16 samplesPerFlush = 0;
    u32 intervalA = 1, intervalB = 1;
    u8 selectB = 0;
    u8 minMax = 0;
    char16be version[9] = {};
    u8 nameFlag = 0;
    char16be name[21] = {};
    char16be descriptor[21] = {};
    char16be third[21] = {};
    u8 zero = 0;
    char16be language[6] = {};
    char16be country[6] = {};
    char16be zone[7] = {};
    i32 zoneOffsetMs = 0;
    char16be dstStart[21] = {};
    char16be dstEnd[21] = {};
    u8 dstEnabled = 0, gridType = 0, majorDivisions = 0, minorDivisions = 0;
    u8 chartScaleType = 0;
    DRE_CHART_SCALE_T chart[2] = {};
    std::vector<u8> pointTypes;  // the point count is its size
};

struct DRE_PT_SCALE_T {
    f64 spanLow = 0, spanHigh = 0;
    f32 zoneLow = 0, zoneHigh = 0;
    u8 colour = 0;
    u8 scaleType = 0;  // the channel's Scale Type before mapping
    u8 majorDivisions = 0;
    u8 spare[5] = {};
};
static_assert(sizeof(DRE_PT_SCALE_T) == 32);

struct DRE_PT_HDR_T {
    u8 group = 0;
    u8 type = 0;
    u16 number = 0;
    u8 pvFormatFlag = 0;
    DRE_PT_SCALE_T scale[2] = {};
    u8 isDouble = 0;
    u8 storedBytes = 4;
    f64 offset = 0;
    u8 pvFormat = 0, resolution = 0;
    char16be descriptor[31] = {};
    char16be units[9] = {};
    char16be closedText[9] = {};
    char16be openText[9] = {};
    u8 minorA = 0, minorB = 0;
    u8 alarmCount = 2;
    u8 alarmTypes[2] = {};  // mapped for history
};

struct DRE_BATCH_HDR_T {
    u8 group = 0;
    u8 flag = 0;
    std::vector<u8> data;  // DRE_MSG_BATCH_DATA_T as packed by dreBatchPack
};

struct DRE_REF_PV_T {
    u8 group = 0;
    std::vector<DRE_MSG_PV_ETC_T> values;  // status 9 while the group is not recording
};

struct DRE_REF_ALM_T {
    u8 group = 0;
    std::vector<u8> alarms;
};

inline constexpr u16 kDreGroups = 30;
inline constexpr u16 kDreIoSlots = 32 * 16;

struct DRE_INST_HDR_T {
    const char* lock = "DREH";
    u16 groupCount = kDreGroups;
    u16 pointSlots = kDreIoSlots;  // + one per virtual channel
    u16 generation = 0;
    DRE_HIST_HDR_T hist;
    std::vector<u8> groupPoints;  // groupCount x pointSlots, 1 when the group records the point
    std::vector<std::unique_ptr<DRE_BATCH_HDR_T>> batch;
    // Per group and slot: the storage of a point follows the group that records it.
    std::vector<std::unique_ptr<DRE_PT_HDR_T>> points;
    std::vector<std::unique_ptr<DRE_REF_ALM_T>> refAlarms;
    std::vector<std::unique_ptr<DRE_REF_PV_T>> refValues;
    std::vector<std::unique_ptr<DRE_SEG_HDR_T>> segments;
    void* owner = nullptr;

    explicit DRE_INST_HDR_T(u16 virtualChannels = 0);
    std::size_t at(u8 group, u16 slot) const { return std::size_t{group} * pointSlots + slot; }
};

namespace history {

// The records of a file's header block from the header set.
UhhHistHeader dreHistRecord(const DRE_HIST_HDR_T& h, u8 group);
UhhSegmentHeader dreSegmentRecord(const DRE_SEG_HDR_T& s);
UhhPointHeader drePointRecord(const DRE_PT_HDR_T& p, bool minMax);
// The file's batch header record from packed batch data; false when the data do not unpack.
bool dreBatchRecord(const DRE_BATCH_HDR_T& b, u8 byName, UhhBatchHeader* out);

}  // namespace history
