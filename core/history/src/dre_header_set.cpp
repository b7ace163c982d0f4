// The header set and its conversion into the records of a file's header block.
#include "history/dre_header_set.h"

#include "history/uhh_records.h"

namespace {

// Converts the header set's fixed structures into the record types of a file's header block. The
// text helpers copy 16-bit units up to the first zero or the end of the field, so a completely
// filled field needs no terminator. Most converters copy field by field and cannot fail;
// dreBatchRecord can, because it first has to unpack the packed batch data.
template <std::size_t N>
std::u16string text(const char16be (&field)[N]) {
    std::u16string s;
    for (std::size_t i = 0; i < N && field[i] != 0; ++i) s.push_back(static_cast<char16_t>(static_cast<u16>(field[i])));
    return s;
}

std::u16string text(const std::vector<char16be>& t) {
    std::u16string s;
    for (std::size_t i = 0; i < t.size() && t[i] != 0; ++i) s.push_back(static_cast<char16_t>(static_cast<u16>(t[i])));
    return s;
}

history::UhhPointScale scale(const DRE_PT_SCALE_T& s) {
    return {s.colour,        s.spanLow, s.spanHigh, s.zoneLow, s.zoneHigh, history::uhhScaleTypeMap(s.scaleType),
            s.majorDivisions};
}

}  // namespace

// Both point tables hold one entry per group and slot, so their size follows from pointSlots.
// Members are initialised in the order of their declaration, which means pointSlots must stay
// declared ahead of groupPoints and points.
DRE_INST_HDR_T::DRE_INST_HDR_T(u16 virtualChannels)
    : pointSlots(static_cast<u16>(kDreIoSlots + virtualChannels)),
      groupPoints(std::size_t{kDreGroups} * pointSlots, 0),
      batch(kDreGroups),
      points(std::size_t{kDreGroups} * pointSlots),
      refAlarms(kDreGroups),
      refValues(kDreGroups),
      segments(kDreGroups) {}

namespace history {

// The group comes from the caller because the header is passed without one, so the same header can
// serve several groups.
UhhHistHeader dreHistRecord(const DRE_HIST_HDR_T& h, u8 group) {
    UhhHistHeader r;
    r.value = h.headerValue;
    for (int i = 0; i < 6; ++i) r.mac[i] = h.mac[i];
    r.group = group;
    r.epochYear = h.epochYear;
    r.ticksPerSecond = h.ticksPerSecond;
    return r;
}

UhhSegmentHeader dreSegmentRecord(const DRE_SEG_HDR_T& s) {
    UhhSegmentHeader r;
    r.version = text(s.version);
    r.nameFlag = s.nameFlag;
    r.name = text(s.name);
    r.descriptor = text(s.descriptor);
    r.third = text(s.third);
    r.pointTypes = s.pointTypes;
    r.intervalA = s.intervalA;
    r.intervalB = s.intervalB;
    r.zero = s.zero;
    r.language = text(s.language);
    r.country = text(s.country);
    r.zone = text(s.zone);
    r.zoneOffsetMs = s.zoneOffsetMs;
    r.dstStart = text(s.dstStart);
    r.dstEnd = text(s.dstEnd);
    r.dstEnabled = s.dstEnabled;
    r.gridType = s.gridType;
    r.majorDivisions = s.majorDivisions;
    r.minorDivisions = s.minorDivisions;
    // Scale types are mapped here and in scale(), so the records hold the mapped value and not the
    // header set's own.
    r.chartScaleType = uhhScaleTypeMap(s.chartScaleType);
    for (int i = 0; i < 2; ++i)
        r.chart[i] = {s.chart[i].spanLow, s.chart[i].spanHigh, s.chart[i].zoneLow, s.chart[i].zoneHigh};
    return r;
}

UhhPointHeader drePointRecord(const DRE_PT_HDR_T& p, bool minMax) {
    UhhPointHeader r;
    // Only the low two bits count as the type: a stored 6 becomes 2.
    r.type = p.type & 3;
    r.number = p.number;
    r.pvFormatFlag = p.pvFormatFlag;
    r.scale = {scale(p.scale[0]), scale(p.scale[1])};
    r.storage = {minMax, p.isDouble != 0, p.storedBytes};
    r.offset = p.offset;
    r.pvFormat = p.pvFormat;
    r.resolution = p.resolution;
    r.descriptor = text(p.descriptor);
    r.units = text(p.units);
    r.closedText = text(p.closedText);
    r.openText = text(p.openText);
    // At most two alarm types are taken, whatever the count says: a count of 1 copies one and a
    // count of 5 copies two.
    r.alarmTypes.assign(p.alarmTypes, p.alarmTypes + std::min<std::size_t>(p.alarmCount, 2));
    r.minorA = p.minorA;
    r.minorB = p.minorB;
    return r;
}

// Unpacks into a local batch first, so *out is unchanged when the data is malformed and false is
// returned. The byName flag is the caller's; the fileByName inside the data is not used.
bool dreBatchRecord(const DRE_BATCH_HDR_T& b, u8 byName, UhhBatchHeader* out) {
    DreBatch batch;
    if (!dreBatchUnpack(b.data, &batch)) return false;
    out->byName = byName;
    out->start = batch.startTime;
    out->timeSegment = batch.timeSegment;
    out->name = text(batch.name);
    // Names and values are appended below, so a reused record would otherwise keep the fields of
    // its earlier batch.
    out->fields = {};
    for (const auto& n : batch.fieldNames) out->fields.names.push_back(text(n));
    for (const auto& v : batch.fieldValues) out->fields.values.push_back(text(v));
    return true;
}

}  // namespace history
