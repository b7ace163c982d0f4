// Encoding and decoding of the .uhh records whose fields do not depend on the group's state.
#include "history/uhh_records.h"

namespace history {
namespace {

constexpr std::size_t kMaxBatchFields = 255;
constexpr std::u16string_view kTestModeVersion = u"0.0";

void encodeFields(UhhEncoder& e, const UhhBatchFields& f) {
    e.flexInt(static_cast<u32>(f.names.size()));
    for (const auto& n : f.names) e.text(n);
    for (std::size_t i = 0; i < f.names.size(); ++i) e.text(i < f.values.size() ? f.values[i] : u"");
}

bool decodeBatchFields(UhhReader& r, UhhBatchFields* f) {
    u32 count = 0;
    if (!r.flexInt(&count)) return false;
    if (count > kMaxBatchFields) return false;
    f->names.assign(count, {});
    f->values.assign(count, {});
    for (auto& n : f->names) {
        if (!r.text(&n)) return false;
    }
    for (auto& v : f->values) {
        if (!r.text(&v)) return false;
    }
    return true;
}

void encodeScale(UhhEncoder& e, const UhhPointScale& s) {
    e.byte(s.colour);
    e.float64(s.spanLow);
    e.float64(s.spanHigh);
    e.float32(s.zoneLow);
    e.float32(s.zoneHigh);
    e.byte(s.scaleType);
    e.byte(s.majorDivisions);
}

bool decodeScale(UhhReader& r, UhhPointScale* s) {
    return r.byte(&s->colour) && r.float64(&s->spanLow) && r.float64(&s->spanHigh) && r.float32(&s->zoneLow) &&
           r.float32(&s->zoneHigh) && r.byte(&s->scaleType) && r.byte(&s->majorDivisions);
}

}  // namespace

u8 uhhModeCode(u8 recordingStatus) {
    static constexpr u8 kCodes[] = {15, 15, 11, 0, 0};
    return recordingStatus < sizeof kCodes ? kCodes[recordingStatus] : 15;
}

u8 uhhScaleType(u8 channelScaleType) {
    static constexpr u8 kMap[] = {0, 1, 3, 4};
    return channelScaleType < sizeof kMap ? kMap[channelScaleType] : 1;
}

void encodeRecord(UhhEncoder& e, const UhhFileHeader& r) {
    e.begin(UHH_REC_FILE_HDR);
    for (u8 b : {0x55, 0x48, 0x48, 0x00}) e.byte(b);
    e.byte(r.uhhNumber);
    e.ticks(r.start);
    e.ticks(r.lead);
    e.sint32(r.timeSegment);
    for (int shift = 16; shift >= 0; shift -= 8) e.byte(static_cast<u8>(r.sequence >> shift));
    e.byte(r.mode);
    e.end();
}

bool decodeFields(UhhReader& r, UhhFileHeader* out) {
    u8 magic[4];
    if (!r.leadingBytes(magic, 4)) return false;
    if (magic[0] != 0x55 || magic[1] != 0x48 || magic[2] != 0x48 || magic[3] != 0) return false;
    u8 seq[3];
    if (!(r.byte(&out->uhhNumber) && r.ticks(&out->start) && r.ticks(&out->lead) && r.sint32(&out->timeSegment) &&
          r.leadingBytes(seq, 3) && r.byte(&out->mode)))
        return false;
    out->sequence = static_cast<u32>(seq[0] << 16 | seq[1] << 8 | seq[2]);
    return true;
}

void encodeRecord(UhhEncoder& e, const UhhFileEnd& r) {
    e.begin(UHH_REC_FILE_END);
    e.flexInt(r.referenceBack);
    e.ticks(r.end);
    e.ticks(r.next);
    e.flexInt(r.messageBack);
    e.byte(r.mode);
    e.end();
}

bool decodeFields(UhhReader& r, UhhFileEnd* out) {
    return r.flexInt(&out->referenceBack) && r.ticks(&out->end) && r.ticks(&out->next) &&
           r.flexInt(&out->messageBack) && r.byte(&out->mode);
}

void encodeRecord(UhhEncoder& e, const UhhHistHeader& r) {
    e.begin(UHH_REC_HIST_HDR);
    e.text(r.version);
    e.flexInt(r.value);
    for (u8 b : r.mac) e.byte(b);
    e.byte(r.group);
    e.u16be(r.epochYear);
    e.byte(r.ticksPerSecond);
    e.end();
}

bool decodeFields(UhhReader& r, UhhHistHeader* out) {
    return r.text(&out->version) && r.flexInt(&out->value) && r.leadingBytes(out->mac.data(), 6) &&
           r.byte(&out->group) && r.u16be(&out->epochYear) && r.byte(&out->ticksPerSecond);
}

void encodeRecord(UhhEncoder& e, const UhhSegmentHeader& r) {
    e.begin(UHH_REC_SEG_HDR);
    e.text(r.version);
    e.byte(r.nameFlag);
    e.text(r.name);
    e.text(r.descriptor);
    e.text(r.third);
    e.u16be(static_cast<u16>(r.pointTypes.size()));
    for (std::size_t i = 0; i < r.pointTypes.size(); i += 4) {
        u8 b = 0;
        for (std::size_t j = 0; j < 4 && i + j < r.pointTypes.size(); ++j)
            b |= static_cast<u8>((r.pointTypes[i + j] & 3) << (2 * j));
        e.byte(b);
    }
    e.flexInt(r.intervalA);
    e.flexInt(r.intervalB);
    e.byte(r.zero);
    e.text(r.language);
    e.text(r.country);
    e.text(r.zone);
    e.sint32(r.zoneOffsetMs);
    e.text(r.dstStart);
    e.text(r.dstEnd);
    for (u8 b : {r.dstEnabled, r.gridType, r.majorDivisions, r.minorDivisions, r.chartScaleType}) e.byte(b);
    for (const auto& c : r.chart) {
        e.float64(c.spanLow);
        e.float64(c.spanHigh);
        e.float32(c.zoneLow);
        e.float32(c.zoneHigh);
    }
    e.end();
}

bool decodeFields(UhhReader& r, UhhSegmentHeader* out) {
    u16 points = 0;
    if (!(r.text(&out->version) && r.byte(&out->nameFlag) && r.text(&out->name) && r.text(&out->descriptor) &&
          r.text(&out->third) && r.u16be(&points)))
        return false;
    out->pointTypes.assign(points, 0);
    for (std::size_t i = 0; i < points; i += 4) {
        u8 b = 0;
        if (!r.byte(&b)) return false;
        for (std::size_t j = 0; j < 4 && i + j < points; ++j)
            out->pointTypes[i + j] = static_cast<u8>(b >> (2 * j) & 3);
    }
    if (!(r.flexInt(&out->intervalA) && r.flexInt(&out->intervalB) && r.byte(&out->zero) && r.text(&out->language) &&
          r.text(&out->country) && r.text(&out->zone) && r.sint32(&out->zoneOffsetMs) && r.text(&out->dstStart) &&
          r.text(&out->dstEnd) && r.byte(&out->dstEnabled) && r.byte(&out->gridType) && r.byte(&out->majorDivisions) &&
          r.byte(&out->minorDivisions) && r.byte(&out->chartScaleType)))
        return false;
    for (auto& c : out->chart) {
        if (!(r.float64(&c.spanLow) && r.float64(&c.spanHigh) && r.float32(&c.zoneLow) && r.float32(&c.zoneHigh)))
            return false;
    }
    return true;
}

void encodeRecord(UhhEncoder& e, const UhhPointHeader& r) {
    e.begin(static_cast<u16>(UHH_REC_PT_HDR + (r.type & 3)));
    e.u16be(r.number);
    e.byte(r.pvFormatFlag);
    encodeScale(e, r.scale[0]);
    encodeScale(e, r.scale[1]);
    e.byte(r.storage.byte());
    e.float64(r.offset);
    e.byte(r.pvFormat);
    e.byte(r.resolution);
    e.text(r.descriptor);
    e.text(r.units);
    e.text(r.closedText);
    e.text(r.openText);
    e.byte(static_cast<u8>(r.alarmTypes.size()));
    for (std::size_t i = 0; i < r.alarmTypes.size(); i += 2) {
        u8 b = r.alarmTypes[i] & 0x0F;
        if (i + 1 < r.alarmTypes.size()) b |= static_cast<u8>((r.alarmTypes[i + 1] & 0x0F) << 4);
        e.byte(b);
    }
    e.byte(r.minorA);
    e.byte(r.minorB);
    e.end();
}

bool decodeFields(UhhReader& r, u16 id, UhhPointHeader* out) {
    out->type = static_cast<u8>(id - UHH_REC_PT_HDR);
    u8 storage = 0, alarms = 0;
    if (!(r.u16be(&out->number) && r.byte(&out->pvFormatFlag) && decodeScale(r, &out->scale[0]) &&
          decodeScale(r, &out->scale[1]) && r.byte(&storage) && r.float64(&out->offset) && r.byte(&out->pvFormat) &&
          r.byte(&out->resolution) && r.text(&out->descriptor) && r.text(&out->units) && r.text(&out->closedText) &&
          r.text(&out->openText) && r.byte(&alarms)))
        return false;
    out->storage = UhhStorage::from(storage);
    out->alarmTypes.assign(alarms, 0);
    for (std::size_t i = 0; i < alarms; i += 2) {
        u8 b = 0;
        if (!r.byte(&b)) return false;
        out->alarmTypes[i] = b & 0x0F;
        if (i + 1 < alarms) out->alarmTypes[i + 1] = static_cast<u8>(b >> 4);
    }
    return r.byte(&out->minorA) && r.byte(&out->minorB);
}

void encodeRecord(UhhEncoder& e, const UhhIntervalChange& r) {
    e.begin(r.increase ? UHH_REC_INTERVAL_INC : UHH_REC_INTERVAL_DEC);
    e.ticks(r.size);
    e.end();
}

bool decodeFields(UhhReader& r, u16 id, UhhIntervalChange* out) {
    out->increase = id == UHH_REC_INTERVAL_INC;
    return r.ticks(&out->size);
}

void encodeRecord(UhhEncoder& e, const UhhAlarmChange& r) {
    e.begin(static_cast<u16>(UHH_REC_ALM_CHANGE + (r.x & 3)));
    e.ticks(r.time);
    e.flexInt(r.index);
    e.end();
}

bool decodeFields(UhhReader& r, u16 id, UhhAlarmChange* out) {
    out->x = static_cast<u8>(id - UHH_REC_ALM_CHANGE);
    return r.ticks(&out->time) && r.flexInt(&out->index);
}

void encodeRecord(UhhEncoder& e, const UhhMessage& r) {
    e.begin(UHH_REC_MESSAGE);
    e.ticks(r.time);
    e.flexInt(static_cast<u32>(r.body.size()));
    e.bytes(r.body);
    e.flexInt(r.previousBack);
    e.flexInt(r.category);
    e.end();
}

bool decodeFields(UhhReader& r, UhhMessage* out) {
    u32 length = 0;
    return r.ticks(&out->time) && r.flexInt(&length) && r.bytes(&out->body, length) && r.flexInt(&out->previousBack) &&
           r.flexInt(&out->category);
}

void encodeRecord(UhhEncoder& e, const UhhLostData&) {
    e.begin(UHH_REC_LOST_DATA);
    e.end();
}

void encodeRecord(UhhEncoder& e, const UhhBatchStart& r) {
    e.begin(UHH_REC_BATCH_START);
    e.ticks(r.time);
    e.text(r.name);
    encodeFields(e, r.fields);
    e.end();
}

bool decodeFields(UhhReader& r, UhhBatchStart* out) {
    return r.ticks(&out->time) && r.text(&out->name) && decodeBatchFields(r, &out->fields);
}

void encodeRecord(UhhEncoder& e, const UhhBatchStop& r) {
    e.begin(UHH_REC_BATCH_STOP);
    e.ticks(r.time);
    e.text(r.name);
    e.end();
}

bool decodeFields(UhhReader& r, UhhBatchStop* out) { return r.ticks(&out->time) && r.text(&out->name); }

void encodeRecord(UhhEncoder& e, const UhhBatchHeader& r) {
    e.begin(UHH_REC_BATCH_HDR);
    e.byte(r.byName);
    e.ticks(r.start);
    e.sint32(r.timeSegment);
    e.text(r.name);
    encodeFields(e, r.fields);
    e.end();
}

bool decodeFields(UhhReader& r, UhhBatchHeader* out) {
    return r.byte(&out->byName) && r.ticks(&out->start) && r.sint32(&out->timeSegment) && r.text(&out->name) &&
           decodeBatchFields(r, &out->fields);
}

void encodeRecord(UhhEncoder& e, const UhhMessageRef& r) {
    e.begin(UHH_REC_MESSAGE_REF);
    e.flexInt(r.messageBack);
    e.ticks(r.time);
    e.end();
}

bool decodeFields(UhhReader& r, UhhMessageRef* out) { return r.flexInt(&out->messageBack) && r.ticks(&out->time); }

std::vector<u8> buildHeaderBlock(const UhhHistHeader& hist, const UhhSegmentHeader& seg,
                                 const std::vector<UhhPointHeader>& points, bool testMode) {
    std::vector<u8> out;
    UhhEncoder e(out);
    if (testMode) {
        UhhHistHeader h = hist;
        h.version = kTestModeVersion;
        h.value = 0;
        h.mac = {};
        encodeRecord(e, h);
        UhhSegmentHeader s = seg;
        s.version = kTestModeVersion;
        encodeRecord(e, s);
    } else {
        encodeRecord(e, hist);
        encodeRecord(e, seg);
    }
    for (const auto& p : points) encodeRecord(e, p);
    return out;
}

}  // namespace history
