// Encoding and decoding of the .uhh records whose fields do not depend on the group's state.
#include "history/uhh_records.h"

#include "uhh_field_io.h"

namespace history {
namespace {

// buildHeaderBlock puts this into the version text of both headers when testMode is set, so the
// running version does not show in the bytes.
constexpr std::u16string_view kTestModeVersion = u"0.0";
constexpr u8 kUhhMagic[4] = {0x55, 0x48, 0x48, 0x00};
// Width handed to io.packed for the point types. Two bits hold 0 to 3, the same range that
// encodeRecord keeps of UhhPointHeader::type.
constexpr unsigned kPointTypeBits = 2;
constexpr unsigned kAlarmTypeBits = 4;

// Each record's fields in file order, one list for both adapters. `Io::Record<T>` is const for the
// writer, so a field list can never change what it encodes.
template <class Io>
bool fields(Io& io, typename Io::template Record<UhhFileHeader>* r) {
    // The && chain is the layout: operands run left to right, so moving one changes the format. It
    // also stops at the first failure, which on reading leaves the earlier fields already
    // overwritten.
    return io.magic(kUhhMagic) && io.byte(&r->uhhNumber) && io.ticks(&r->start) && io.ticks(&r->lead) &&
           io.sint32(&r->timeSegment) && io.u24be(&r->sequence) && io.byte(&r->mode);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhFileEnd>* r) {
    return io.flexInt(&r->referenceBack) && io.ticks(&r->end) && io.ticks(&r->next) && io.flexInt(&r->messageBack) &&
           io.byte(&r->mode);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhHistHeader>* r) {
    // The MAC goes as a bare pointer with a length of 6, so the array behind it must hold at least
    // six bytes.
    return io.text(&r->version) && io.flexInt(&r->value) && io.leadingBytes(r->mac.data(), 6) && io.byte(&r->group) &&
           io.u16be(&r->epochYear) && io.byte(&r->ticksPerSecond);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhSegmentHeader>* r) {
    // count16 has to run before packed on the same vector, because packed is given a bit width but
    // no element count.
    if (!(io.text(&r->version) && io.byte(&r->nameFlag) && io.text(&r->name) && io.text(&r->descriptor) &&
          io.text(&r->third) && io.count16(&r->pointTypes) && io.packed(&r->pointTypes, kPointTypeBits) &&
          io.flexInt(&r->intervalA) && io.flexInt(&r->intervalB) && io.byte(&r->zero) && io.text(&r->language) &&
          io.text(&r->country) && io.text(&r->zone) && io.sint32(&r->zoneOffsetMs) && io.text(&r->dstStart) &&
          io.text(&r->dstEnd) && io.byte(&r->dstEnabled) && io.byte(&r->gridType) && io.byte(&r->majorDivisions) &&
          io.byte(&r->minorDivisions) && io.byte(&r->chartScaleType)))
        return false;
    // No count goes into the record for these entries. The loop covers whatever r->chart holds, in
    // both directions, so changing its size changes the record's length.
    for (auto& c : r->chart) {
        if (!(io.float64(&c.spanLow) && io.float64(&c.spanHigh) && io.float32(&c.zoneLow) && io.float32(&c.zoneHigh)))
            return false;
    }
    return true;
}

// A part of the point header, not a record: it has no identifier and no encodeRecord of its own.
// Its overload must stay above the UhhPointHeader one, since ordinary lookup inside a template
// finds only what is declared before it.
template <class Io>
bool fields(Io& io, typename Io::template Record<UhhPointScale>* s) {
    return io.byte(&s->colour) && io.float64(&s->spanLow) && io.float64(&s->spanHigh) && io.float32(&s->zoneLow) &&
           io.float32(&s->zoneHigh) && io.byte(&s->scaleType) && io.byte(&s->majorDivisions);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhPointHeader>* r) {
    // r->type is absent from this list because it travels in the record identifier.
    return io.u16be(&r->number) && io.byte(&r->pvFormatFlag) && fields(io, &r->scale[0]) && fields(io, &r->scale[1]) &&
           io.storage(&r->storage) && io.float64(&r->offset) && io.byte(&r->pvFormat) && io.byte(&r->resolution) &&
           io.text(&r->descriptor) && io.text(&r->units) && io.text(&r->closedText) && io.text(&r->openText) &&
           io.count8(&r->alarmTypes) && io.packed(&r->alarmTypes, kAlarmTypeBits) && io.byte(&r->minorA) &&
           io.byte(&r->minorB);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhIntervalChange>* r) {
    // Only the size is a field; whether it is an increase is told by the identifier.
    return io.ticks(&r->size);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhAlarmChange>* r) {
    // r->x is likewise carried by the identifier.
    return io.ticks(&r->time) && io.flexInt(&r->index);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhMessage>* r) {
    return io.ticks(&r->time) && io.sizedBytes(&r->body) && io.flexInt(&r->previousBack) && io.flexInt(&r->category);
}

// A record without fields: the identifier says it all, so this succeeds without touching the
// adapter.
template <class Io>
bool fields(Io&, typename Io::template Record<UhhLostData>*) {
    return true;
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhBatchStart>* r) {
    return io.ticks(&r->time) && io.text(&r->name) && io.batchFields(&r->fields);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhBatchStop>* r) {
    return io.ticks(&r->time) && io.text(&r->name);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhBatchHeader>* r) {
    return io.byte(&r->byName) && io.ticks(&r->start) && io.sint32(&r->timeSegment) && io.text(&r->name) &&
           io.batchFields(&r->fields);
}

template <class Io>
bool fields(Io& io, typename Io::template Record<UhhMessageRef>* r) {
    return io.flexInt(&r->messageBack) && io.ticks(&r->time);
}

// Puts the field list between begin and end, so the encodeRecord overloads differ only in the
// identifier they pass. &r points to const, which is what the writer's Record<T> expects.
template <class R>
void encodeAs(UhhEncoder& e, u16 id, const R& r) {
    e.begin(id);
    UhhRecordFieldWriter w(e);
    fields(w, &r);
    e.end();
}

// Reads the fields alone. The identifier is not in the lists, so the caller must have consumed it
// already and used it to choose the overload. After a false result *out may be partly filled.
template <class R>
bool decodeAs(UhhReader& r, R* out) {
    UhhRecordFieldReader io(r);
    return fields(io, out);
}

}  // namespace

// Looks the status up by position: 0 and 1 give 15, 2 gives 11, 3 and 4 give 0. Anything from 5 up
// gives 15 too. sizeof serves as the element count only because the entries are one byte wide.
u8 uhhModeCode(u8 recordingStatus) {
    static constexpr u8 kCodes[] = {15, 15, 11, 0, 0};
    return recordingStatus < sizeof kCodes ? kCodes[recordingStatus] : 15;
}

// Maps 0, 1, 2, 3 to 0, 1, 3, 4, so 2 is never a result. A value of 4 or more falls back to 1.
u8 uhhScaleTypeMap(u8 channelScaleType) {
    static constexpr u8 kMap[] = {0, 1, 3, 4};
    return channelScaleType < sizeof kMap ? kMap[channelScaleType] : 1;
}

// Records whose identifier is fixed.
void encodeRecord(UhhEncoder& e, const UhhFileHeader& r) { encodeAs(e, UHH_REC_FILE_HDR, r); }
void encodeRecord(UhhEncoder& e, const UhhFileEnd& r) { encodeAs(e, UHH_REC_FILE_END, r); }
void encodeRecord(UhhEncoder& e, const UhhHistHeader& r) { encodeAs(e, UHH_REC_HIST_HDR, r); }
void encodeRecord(UhhEncoder& e, const UhhSegmentHeader& r) { encodeAs(e, UHH_REC_SEG_HDR, r); }
void encodeRecord(UhhEncoder& e, const UhhMessage& r) { encodeAs(e, UHH_REC_MESSAGE, r); }
void encodeRecord(UhhEncoder& e, const UhhLostData& r) { encodeAs(e, UHH_REC_LOST_DATA, r); }
void encodeRecord(UhhEncoder& e, const UhhBatchStart& r) { encodeAs(e, UHH_REC_BATCH_START, r); }
void encodeRecord(UhhEncoder& e, const UhhBatchStop& r) { encodeAs(e, UHH_REC_BATCH_STOP, r); }
void encodeRecord(UhhEncoder& e, const UhhBatchHeader& r) { encodeAs(e, UHH_REC_BATCH_HDR, r); }
void encodeRecord(UhhEncoder& e, const UhhMessageRef& r) { encodeAs(e, UHH_REC_MESSAGE_REF, r); }

bool decodeFields(UhhReader& r, UhhFileHeader* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhFileEnd* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhHistHeader* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhSegmentHeader* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhMessage* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhBatchStart* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhBatchStop* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhBatchHeader* out) { return decodeAs(r, out); }
bool decodeFields(UhhReader& r, UhhMessageRef* out) { return decodeAs(r, out); }

// Records whose identifier carries a field.
void encodeRecord(UhhEncoder& e, const UhhPointHeader& r) {
    // The mask keeps the identifier within the four that start at UHH_REC_PT_HDR: type 2 gives
    // UHH_REC_PT_HDR + 2.
    encodeAs(e, static_cast<u16>(UHH_REC_PT_HDR + (r.type & 3)), r);
}

// Undoes the addition made when encoding. The id must lie between UHH_REC_PT_HDR and
// UHH_REC_PT_HDR + 3; it is not checked here, and the cast keeps just the low eight bits of the
// difference.
bool decodeFields(UhhReader& r, u16 id, UhhPointHeader* out) {
    out->type = static_cast<u8>(id - UHH_REC_PT_HDR);
    return decodeAs(r, out);
}

void encodeRecord(UhhEncoder& e, const UhhIntervalChange& r) {
    encodeAs(e, r.increase ? UHH_REC_INTERVAL_INC : UHH_REC_INTERVAL_DEC, r);
}

bool decodeFields(UhhReader& r, u16 id, UhhIntervalChange* out) {
    // Every id other than UHH_REC_INTERVAL_INC reads as a decrease, so the caller must pass one of
    // the two interval identifiers.
    out->increase = id == UHH_REC_INTERVAL_INC;
    return decodeAs(r, out);
}

void encodeRecord(UhhEncoder& e, const UhhAlarmChange& r) {
    // The low two bits of x pick one of four consecutive identifiers, as the type does for point
    // headers.
    encodeAs(e, static_cast<u16>(UHH_REC_ALM_CHANGE + (r.x & 3)), r);
}

bool decodeFields(UhhReader& r, u16 id, UhhAlarmChange* out) {
    // Expects an id from UHH_REC_ALM_CHANGE to UHH_REC_ALM_CHANGE + 3, and sets x even if the
    // fields then fail to decode.
    out->x = static_cast<u8>(id - UHH_REC_ALM_CHANGE);
    return decodeAs(r, out);
}

// Appends the history header, the segment header and then the point headers in the order given,
// all through one encoder into one vector. With no points the block ends after the segment header.
std::vector<u8> buildHeaderBlock(const UhhHistHeader& hist, const UhhSegmentHeader& seg,
                                 const std::vector<UhhPointHeader>& points, bool testMode) {
    std::vector<u8> out;
    UhhEncoder e(out);
    // Works on copies, as the inputs are const. Inputs that differ only in the two versions, the
    // value and the MAC then give identical bytes; the other fields, such as language and time
    // zone, still show.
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
