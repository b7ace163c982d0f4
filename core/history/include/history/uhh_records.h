#pragma once
// The records of the .uhh format as plain structures, with one encode and one decode per record.
// Times marked "relative" are ticks since the file's start time; the others are absolute ticks.
#include <array>
#include <string>
#include <vector>

#include "history/uhh_stream.h"
#include "systime/time_conversion.h"

namespace history {

inline constexpr u8 kUhhNumber = 0x30;
inline constexpr u32 kReferenceSpacing = 5000;  // bytes between reference records
inline constexpr u32 kHistHeaderValue = 62;
inline constexpr u16 kEpochYear = 1970;
// Every time in a file counts system ticks; the history header states their rate.
inline constexpr u8 kTicksPerSecond = static_cast<u8>(get_ticks_per_second());
inline constexpr u8 kAlarmsPerPoint = 2;

// Recording mode code of records 256 and 257 for a group recording status 0..4.
u8 uhhModeCode(u8 recordingStatus);
// Scale type of point headers for a channel's Scale Type.
u8 uhhScaleTypeMap(u8 channelScaleType);

struct UhhFileHeader {  // 256
    u8 uhhNumber = kUhhNumber;
    f64 start = 0;  // absolute
    f64 lead = 0;   // last sample before the start to the start
    i32 timeSegment = 0;
    u32 sequence = 0;  // low 24 bits written
    u8 mode = 0;
    bool operator==(const UhhFileHeader&) const = default;
};

struct UhhFileEnd {  // 257
    u32 referenceBack = 0;
    f64 end = 0;   // absolute
    f64 next = 0;  // end to the next expected sample, at least 1
    u32 messageBack = 0;
    u8 mode = 0;
    bool operator==(const UhhFileEnd&) const = default;
};

struct UhhHistHeader {  // 258
    std::u16string version = u"2.0";
    u32 value = kHistHeaderValue;
    std::array<u8, 6> mac{};
    u8 group = 0;
    u16 epochYear = kEpochYear;
    u8 ticksPerSecond = kTicksPerSecond;
    bool operator==(const UhhHistHeader&) const = default;
};

struct UhhChartScale {
    f64 spanLow = 0, spanHigh = 0;
    f32 zoneLow = 0, zoneHigh = 0;
    bool operator==(const UhhChartScale&) const = default;
};

struct UhhSegmentHeader {  // 259
    std::u16string version = u"V2.43";
    u8 nameFlag = 0;
    std::u16string name, descriptor, third;
    std::vector<u8> pointTypes;  // 0..3 per point
    u32 intervalA = 1, intervalB = 1;
    u8 zero = 0;
    std::u16string language = u"EN", country = u"GB", zone = u"GMT";
    i32 zoneOffsetMs = 0;
    std::u16string dstStart, dstEnd;
    u8 dstEnabled = 0, gridType = 0, majorDivisions = 0, minorDivisions = 0, chartScaleType = 0;
    std::array<UhhChartScale, 2> chart{};
    bool operator==(const UhhSegmentHeader&) const = default;
};

struct UhhPointScale {
    u8 colour = 0;
    f64 spanLow = 0, spanHigh = 0;
    f32 zoneLow = 0, zoneHigh = 0;
    u8 scaleType = 0;  // already mapped
    u8 majorDivisions = 0;
    bool operator==(const UhhPointScale&) const = default;
};

// The storage byte of a point header.
struct UhhStorage {
    bool minMax = false;
    bool isDouble = false;
    u8 n = 4;  // leading bytes stored per value
    u8 byte() const { return static_cast<u8>((minMax ? 0x40 : 0) | (isDouble ? 0x10 : 0) | (n & 0x0F)); }
    static UhhStorage from(u8 b) { return {(b & 0x40) != 0, (b & 0x10) != 0, static_cast<u8>(b & 0x0F)}; }
    u8 width() const { return isDouble ? 8 : 4; }
    bool valid() const { return n >= 1 && n <= width(); }
    bool operator==(const UhhStorage&) const = default;
};

struct UhhPointHeader {  // 260..263
    u8 type = 0;
    u16 number = 0;
    u8 pvFormatFlag = 0;
    std::array<UhhPointScale, 2> scale{};
    UhhStorage storage;
    f64 offset = 0;
    u8 pvFormat = 0, resolution = 0;
    std::u16string descriptor, units, closedText, openText;
    std::vector<u8> alarmTypes = std::vector<u8>(kAlarmsPerPoint, 0);  // count written before them
    u8 minorA = 0, minorB = 0;
    bool operator==(const UhhPointHeader&) const = default;
};

struct UhhIntervalChange {  // 272 (later) or 273 (earlier)
    bool increase = true;
    f64 size = 0;
    bool operator==(const UhhIntervalChange&) const = default;
};

struct UhhAlarmChange {  // 276 + x
    u8 x = 1;
    f64 time = 0;  // relative
    u32 index = 0;
    bool operator==(const UhhAlarmChange&) const = default;
};

struct UhhMessage {        // 280
    f64 time = 0;          // relative
    std::vector<u8> body;  // the group message without its category word, opaque
    u32 previousBack = 0;  // to the previous message record, 0 for the first
    u32 category = 0;
    bool operator==(const UhhMessage&) const = default;
};

struct UhhLostData {  // 281
    bool operator==(const UhhLostData&) const = default;
};

struct UhhBatchFields {
    std::vector<std::u16string> names, values;  // the same count
    bool operator==(const UhhBatchFields&) const = default;
};

struct UhhBatchStart {  // 282
    f64 time = 0;       // relative
    std::u16string name;
    UhhBatchFields fields;
    bool operator==(const UhhBatchStart&) const = default;
};

struct UhhBatchStop {  // 283
    f64 time = 0;      // relative
    std::u16string name;
    bool operator==(const UhhBatchStop&) const = default;
};

struct UhhBatchHeader {  // 284
    u8 byName = 0;
    f64 start = 0;  // absolute
    i32 timeSegment = 0;
    std::u16string name;
    UhhBatchFields fields;
    bool operator==(const UhhBatchHeader&) const = default;
};

struct UhhMessageRef {  // 285
    u32 messageBack = 0;
    f64 time = 0;  // relative
    bool operator==(const UhhMessageRef&) const = default;
};

// Records whose fields stand alone (the group-dependent ones are in uhh_group.h).
void encodeRecord(UhhEncoder& e, const UhhFileHeader& r);
void encodeRecord(UhhEncoder& e, const UhhFileEnd& r);
void encodeRecord(UhhEncoder& e, const UhhHistHeader& r);
void encodeRecord(UhhEncoder& e, const UhhSegmentHeader& r);
void encodeRecord(UhhEncoder& e, const UhhPointHeader& r);
void encodeRecord(UhhEncoder& e, const UhhIntervalChange& r);
void encodeRecord(UhhEncoder& e, const UhhAlarmChange& r);
void encodeRecord(UhhEncoder& e, const UhhMessage& r);
void encodeRecord(UhhEncoder& e, const UhhLostData& r);
void encodeRecord(UhhEncoder& e, const UhhBatchStart& r);
void encodeRecord(UhhEncoder& e, const UhhBatchStop& r);
void encodeRecord(UhhEncoder& e, const UhhBatchHeader& r);
void encodeRecord(UhhEncoder& e, const UhhMessageRef& r);

// Fields after the identifier, up to the checksum (not read); false with the reader's status.
bool decodeFields(UhhReader& r, UhhFileHeader* out);
bool decodeFields(UhhReader& r, UhhFileEnd* out);
bool decodeFields(UhhReader& r, UhhHistHeader* out);
bool decodeFields(UhhReader& r, UhhSegmentHeader* out);
bool decodeFields(UhhReader& r, u16 id, UhhPointHeader* out);
bool decodeFields(UhhReader& r, u16 id, UhhIntervalChange* out);
bool decodeFields(UhhReader& r, u16 id, UhhAlarmChange* out);
bool decodeFields(UhhReader& r, UhhMessage* out);
bool decodeFields(UhhReader& r, UhhBatchStart* out);
bool decodeFields(UhhReader& r, UhhBatchStop* out);
bool decodeFields(UhhReader& r, UhhBatchHeader* out);
bool decodeFields(UhhReader& r, UhhMessageRef* out);

// The header block (258, 259 and the point headers) as it stands in a file; test mode puts the
// neutral version, value and MAC in place of the instrument's.
std::vector<u8> buildHeaderBlock(const UhhHistHeader& hist, const UhhSegmentHeader& seg,
                                 const std::vector<UhhPointHeader>& points, bool testMode);

}  // namespace history
