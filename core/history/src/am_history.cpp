// The archiver's history reader: its own record framing and sweeps, the codec's field decoding.
#include "history/am_history.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ios/ios.h"
#include "systime/time_conversion.h"

using namespace history;

namespace {

// FF opens a sample record and FE plus a second byte opens another kind. Inside a record the data
// values FE and FF are therefore written as FE FC and FE FD: the second byte plus 2 is the value.
constexpr u8 kEscape = 0xFE, kSampleByte = 0xFF, kFirstDataEscape = 0xFC;
constexpr u8 kChecksumSeed = 43;
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kNameMax = 20, kDescriptorMax = 30, kUnitsMax = 8, kCodeMax = 5, kVersionMax = 8;
constexpr std::size_t kMessageMax = 256;
constexpr std::size_t kMessageTextOffset = 12;  // tags and time of the message before its text
constexpr std::size_t kBatchFieldsMax = 10, kBatchNameMax = 60;
// Just under the largest f32, so a span clamped to it converts from f64 without overflow.
constexpr f64 kFloatMax = 3.402823e38;

// 8-bit text of a file text: characters of 256 and more become '-', cut to max - 1 when it fills
// max, trailing blanks removed.
std::string narrow(const std::u16string& s, std::size_t max) {
    // max counts one more than the characters kept, so callers pass their limit + 1. With max 21,
    // a text of 25 characters stops at 20, and one of 20 is kept whole.
    std::string out;
    for (char16_t c : s) {
        if (out.size() + 1 >= max && s.size() >= max) break;
        out.push_back(c < 256 ? static_cast<char>(c) : '-');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Any failure of the codec on a framed record: the record's fields do not fit what it announces.
int decodeFailure() { return FORMAT_ERR; }

}  // namespace

// The buffer must be dropped here: peek knows its chunk by offset alone and would serve bytes of
// the previous descriptor.
void AM_HistoryStream::setFp(int fd, u64 limit) {
    fd_ = fd;
    limit_ = limit;
    buffer_.clear();
    bufferAt_ = 0;
    pos_ = 0;
}

void AM_HistoryStream::seek(u64 offset) { pos_ = offset; }

// Gives the byte at an absolute offset, or -1 at the limit, at the end of the file or on a read
// error. It does not move pos_. The limit is tested first because the buffered chunk may reach
// beyond it.
int AM_HistoryStream::peek(u64 at) {
    if (at >= limit_) return -1;
    if (at < bufferAt_ || at >= bufferAt_ + buffer_.size()) {
        buffer_.resize(kReadChunk);
        bufferAt_ = at;
        long n = -1;
        if (ios::iosLseek(fd_, static_cast<long>(at), SEEK_SET) >= 0)
            n = ios::iosRead(fd_, reinterpret_cast<char*>(buffer_.data()), buffer_.size());
        // Cut to what was really read, so a short read leaves no stale bytes that the range test
        // above would accept.
        buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (buffer_.empty()) return -1;
    }
    return buffer_[at - bufferAt_];
}

// Finds the end of a record by looking for the start of the next one, then tests the check byte.
// pos_ moves only on READ_OK, so after an error a further call meets the same record unless the
// caller seeks. raw receives the bytes as stored, with the id and the escapes still in them.
int AM_HistoryStream::readRecord(u16* id, std::vector<u8>* raw) {
    raw->clear();
    const int first = peek(pos_);
    if (first < 0) return HISTORY_EOF;
    u64 at = pos_;
    if (first == kSampleByte) {
        *id = UHH_REC_SAMPLE;
        at += 1;
    } else if (first == kEscape) {
        // FE 05 gives 256 + 5 = 261, while FE FC gives 254, which the test below refuses as no
        // record id.
        const int second = peek(pos_ + 1);
        if (second < 0) return HISTORY_EOF;
        // FE FC / FE FD are data bytes where a record should start.
        *id = static_cast<u16>(second >= kFirstDataEscape && second < kEscape ? second + 2 : 256 + second);
        at += 2;
    } else {
        *id = static_cast<u16>(first);
    }
    if (*id < 256) return FORMAT_ERR;
    // The check is the last value of the record, known as such only when the next record or the
    // end is met. So each step keeps the sum as it was before the latest value.
    u8 sum = 0, sumBefore = 0, check = 0;
    // The one or two id bytes belong to the sum.
    for (u64 i = pos_; i < at; ++i) sum = static_cast<u8>(sum + peek(i));
    bool haveCheck = false, atEnd = false;
    for (;;) {
        const int c = peek(at);
        if (c < 0) {
            atEnd = true;
            break;
        }
        if (c == kSampleByte) break;
        if (c == kEscape) {
            const int d = peek(at + 1);
            if (d < 0) {  // cut inside an escape
                atEnd = true;
                // A matching check from before the half escape must not pass the record as whole.
                haveCheck = false;
                break;
            }
            if (d < kFirstDataEscape || d >= kEscape) break;  // the next record
            // The sum takes both stored bytes of the escape, while the check is compared as the
            // decoded value.
            sumBefore = sum;
            check = static_cast<u8>(d + 2);
            sum = static_cast<u8>(sum + c + d);
            at += 2;
        } else {
            sumBefore = sum;
            check = static_cast<u8>(c);
            sum = static_cast<u8>(sum + c);
            at += 1;
        }
        haveCheck = true;
    }
    // Kept for scanRecord, which treats a decoding fault in the last record as the end of the
    // data.
    lastAtEnd_ = atEnd;
    // For FF 01 02 2D the sum before the last byte is 02 modulo 256, and 43 + 2 = 45 = 2D, so the
    // record is good.
    const bool good = haveCheck && static_cast<u8>(kChecksumSeed + sumBefore) == check;
    // A bad check right at the end of the data means a record not yet whole, and is reported as
    // the end; with another record after it, it is a checksum error.
    if (!good) return atEnd ? HISTORY_EOF : CHECKSUM_ERR;
    for (u64 i = pos_; i < at; ++i) raw->push_back(static_cast<u8>(peek(i)));
    pos_ = at;
    return READ_OK;
}

// Negative ticks count as 0. With 10 ticks per second, 25 ticks give 2 whole seconds and 5 * 1000
// / 10 = 500 ms; the epoch offset is added to the seconds afterwards.
u32 AM_HistoryHeader::ticksToUtc(f64 ticks, u16* ms) const {
    const f64 t = std::max(0.0, ticks);
    const u32 whole = static_cast<u32>(std::min(t / ticksPerSecond, 4294967295.0));
    if (ms != nullptr) *ms = static_cast<u16>((t - static_cast<f64>(whole) * ticksPerSecond) * 1000 / ticksPerSecond);
    return calendar::clamp_epoch_seconds(static_cast<i64>(whole) + epochOffset);
}

// Reads up to three records in fixed order: file, history and segment header. afterHeader_ moves
// behind each one that was decoded, so it marks where the known header ends. raw_ is reused, so
// each record must be decoded before the next is read.
int AM_History::readHeader(int fd, u64 byteLimit) {
    stream_.setFp(fd, byteLimit);
    header_ = AM_HistoryHeader{};
    u16 id = 0;
    UhhFileHeader file;
    int st = stream_.readRecord(&id, &raw_);
    // A file without one whole record is malformed, not merely at its end.
    if (st != READ_OK) return st == HISTORY_EOF ? FORMAT_ERR : st;
    UhhReader r(raw_);
    r.begin(&id);
    if (id != UHH_REC_FILE_HDR || !decodeFields(r, &file)) return FORMAT_ERR;
    stream_.setUHHSequenceNumber(file.uhhNumber);
    header_.startTicks = file.start;
    header_.lead = file.lead;
    header_.timeSegment = file.timeSegment;
    afterHeader_ = stream_.tell();

    // A missing 258 or 259 leaves the rest of the header unknown; the sweeps go on from there.
    if (stream_.readRecord(&id, &raw_) != READ_OK || id != UHH_REC_HIST_HDR) return READ_OK;
    UhhHistHeader hist;
    UhhReader rh(raw_);
    rh.begin(&id);
    // ticksToUtc divides by ticksPerSecond, so a zero is refused here.
    if (!decodeFields(rh, &hist) || hist.ticksPerSecond == 0) return FORMAT_ERR;
    char mac[24];
    int n = std::snprintf(mac, sizeof mac, "%.02X", hist.mac[0]);
    for (int i = 1; i < 6; ++i)
        n += std::snprintf(mac + n, sizeof mac - static_cast<std::size_t>(n), ":%.02X", hist.mac[i]);
    header_.mac = mac;
    // The epoch in UTC: the host's zone must not shift every time.
    header_.epochOffset = calendar::days_from_civil(hist.epochYear, 1, 1) * 86400;
    header_.ticksPerSecond = hist.ticksPerSecond;
    afterHeader_ = stream_.tell();

    if (stream_.readRecord(&id, &raw_) != READ_OK || id != UHH_REC_SEG_HDR) return READ_OK;
    UhhSegmentHeader seg;
    UhhReader rs(raw_);
    rs.begin(&id);
    if (!decodeFields(rs, &seg)) return FORMAT_ERR;
    header_.swVersion = narrow(seg.version, kVersionMax + 1);
    header_.instrName = narrow(seg.name, kNameMax + 1);
    header_.groupName = narrow(seg.descriptor, kNameMax + 1);
    header_.language = narrow(seg.language, kCodeMax + 1);
    header_.country = narrow(seg.country, kCodeMax + 1);
    header_.zone.set(narrow(seg.zone, kCodeMax + 1), seg.zoneOffsetMs, narrow(seg.dstStart, kNameMax + 1),
                     narrow(seg.dstEnd, kNameMax + 1), seg.dstEnabled != 0);
    // One point for each type code, in file order; the point headers fill them in later. The mask
    // keeps the table index within 0 to 3: code 6 gives typeCode 2, pvType 5 and dataType 2.
    for (u8 code : seg.pointTypes) {
        AM_HistoryPVConfig p;
        p.typeCode = static_cast<u8>(code & 3);
        static constexpr u32 kPvTypes[] = {0, 4, 5, 6};
        p.pvType = kPvTypes[p.typeCode];
        p.dataType = p.typeCode == 0 ? 1 : 2;
        header_.points.push_back(std::move(p));
    }
    afterHeader_ = stream_.tell();
    return READ_OK;
}

// Must run before each sweep. layout_ is kept, so a sweep after the one that read the last point
// header can decode samples from its start.
void AM_History::startPass(u64 offset, AM_ScanState* s) {
    stream_.seek(offset);
    // Point headers read by an earlier sweep stay; the sample state starts again.
    headersLeft_ = static_cast<std::size_t>(std::count_if(header_.points.begin(), header_.points.end(),
                                                          [](const AM_HistoryPVConfig& p) { return !p.read; }));
    state_ = UhhGroupState{};
    state_.reset(layout_);
    // readBody adds the interval before a sample counts: with a lead of 10 and an interval of 10,
    // the first sample falls at time 0.
    state_.lastSampleTime = -header_.lead;
    referenceSeen_ = sampleSeen_ = messageSeen_ = false;
    *s = AM_ScanState{};
    // The file's own start stands until a batch record gives another.
    s->start = header_.ticksToUtc(header_.startTicks, nullptr);
}

// A header names no point, only a kind by its id. It goes to the first unread point of that kind,
// so headers of one kind must come in the order of the segment header's list.
int AM_History::readGenericChannelHeader(u16 id, UhhReader& r) {
    const u8 kind = static_cast<u8>(id - UHH_REC_PT_HDR);
    auto it = std::find_if(header_.points.begin(), header_.points.end(),
                           [&](const AM_HistoryPVConfig& p) { return !p.read && p.typeCode == kind; });
    if (it == header_.points.end()) return READ_OK;  // none of its kind left: skipped
    UhhPointHeader h;
    if (!decodeFields(r, id, &h)) return decodeFailure();
    if (!h.storage.valid()) return FORMAT_ERR;
    AM_HistoryPVConfig& p = *it;
    p.header = h;
    p.descriptor = narrow(h.descriptor, kDescriptorMax + 1);
    p.units = narrow(h.units, kUnitsMax + 1);
    p.activeText = narrow(h.closedText, kUnitsMax + 1);
    p.inactiveText = narrow(h.openText, kUnitsMax + 1);
    p.format = h.pvFormat;
    p.decimals = h.resolution;
    // A non-zero pvFormat takes 10 digits; otherwise a double takes 9, and other storage 7 with
    // decimals or 6 without.
    p.digits = h.pvFormat != 0 ? 10 : (h.storage.isDouble ? 9 : (h.resolution > 0 ? 7 : 6));
    p.spanLow = static_cast<f32>(std::clamp(h.scale[0].spanLow, -kFloatMax, kFloatMax));
    p.spanHigh = static_cast<f32>(std::clamp(h.scale[0].spanHigh, -kFloatMax, kFloatMax));
    // Only kind 0 has its types settled by the format flag; the others keep what readHeader set
    // from the type code.
    if (kind == 0) {
        if (h.pvFormatFlag == 1 || h.pvFormatFlag == 3) {
            p.pvType = 2;
            p.dataType = 0;
        } else if (h.pvFormatFlag == 4) {
            p.pvType = 1;
            p.dataType = 1;
        } else {
            p.pvType = 0;
            p.dataType = h.storage.isDouble ? 2 : 1;
        }
    }
    p.read = true;
    // The layout needs every point's header, so it is built with the last one, in the order of the
    // points and not of arrival. Until then readBody skips reference data and refuses samples.
    if (--headersLeft_ == 0) {
        std::vector<UhhPointHeader> headers;
        for (const AM_HistoryPVConfig& q : header_.points) headers.push_back(q.header);
        layout_ = UhhLayout::from(headers);
        state_.reset(layout_);
    }
    return READ_OK;
}

namespace {

// The first field value names the batch; none with no fields or more than ten.
void batchName(const UhhBatchFields& f, AM_ScanState* s) {
    s->batch = true;
    s->batchName.clear();
    // The batch still counts as running, but without a name.
    if (f.values.empty() || f.values.size() > kBatchFieldsMax) return;
    s->batchName = narrow(f.values[0], kBatchNameMax + 1);
}

}  // namespace

// Sweep 0 gathers point headers, batch times and the file end; later sweeps also follow intervals,
// reference data, samples and messages. The results lie in the members and in s, so the records
// must be given in file order.
int AM_History::readBody(int sweep, u16 id, UhhReader& r, AM_ScanState* s) {
    switch (id) {
        case UHH_REC_PT_HDR:
        case UHH_REC_PT_HDR + 1:
        case UHH_REC_PT_HDR + 2:
        case UHH_REC_PT_HDR + 3: return sweep == 0 && headersLeft_ > 0 ? readGenericChannelHeader(id, r) : READ_OK;
        case UHH_REC_INTERVAL_INC:
        case UHH_REC_INTERVAL_DEC: {
            if (sweep == 0) return READ_OK;
            UhhIntervalChange c;
            if (!decodeFields(r, id, &c)) return decodeFailure();
            // The record carries a difference, not the new interval: 10 with an increase of 5
            // becomes 15. A change left out would shift the time of each later sample.
            state_.interval += c.increase ? c.size : -c.size;
            return READ_OK;
        }
        case UHH_REC_REF_DATA: {
            // Only the first reference record of a sweep sets the values; later ones repeat them.
            if (sweep == 0 || referenceSeen_ || headersLeft_ > 0) return READ_OK;
            UhhReference ref;
            if (!decodeReferenceFields(r, layout_, &ref, &state_)) return decodeFailure();
            referenceSeen_ = true;
            return READ_OK;
        }
        case UHH_REC_SAMPLE:
            if (sweep == 0) return READ_OK;
            // Without the full layout the sample's fields cannot be told apart, so this is an
            // error, not a skip.
            if (headersLeft_ > 0 || !decodeSampleFields(r, layout_, &state_)) return FORMAT_ERR;
            state_.lastSampleTime += state_.interval;
            sampleSeen_ = true;
            return READ_OK;
        case UHH_REC_MESSAGE: {
            if (sweep == 0) return READ_OK;
            UhhMessage m;
            if (!decodeFields(r, &m)) return decodeFailure();
            messageTicks_ = m.time;
            messageSeen_ = true;
            message_.clear();
            // Too short to hold any text: the message is kept, with its time, as a lone '?'.
            if (m.body.size() < kMessageTextOffset) {
                message_.push_back('?');
                return READ_OK;
            }
            // Two bytes to a character, high byte first: 00 41 is 'A'. A zero character ends the
            // text, and an odd last byte is left out.
            for (std::size_t i = kMessageTextOffset; i + 1 < m.body.size() && message_.size() < kMessageMax; i += 2) {
                const u16 c = static_cast<u16>(m.body[i] << 8 | m.body[i + 1]);
                if (c == 0) break;
                message_.push_back(c < 256 ? static_cast<char>(c) : '?');
            }
            return READ_OK;
        }
        case UHH_REC_BATCH_HDR: {
            UhhBatchHeader b;
            if (!decodeFields(r, &b)) return decodeFailure();
            batchName(b.fields, s);
            // Here the time counts from the epoch, not from the file's start. The later of the two
            // is taken, so a batch begun before this file leaves the file's start in place.
            s->start = std::max(s->start, header_.ticksToUtc(b.start, nullptr));
            return READ_OK;
        }
        case UHH_REC_BATCH_START: {
            UhhBatchStart b;
            if (!decodeFields(r, &b)) return decodeFailure();
            batchName(b.fields, s);
            // This time counts from the file's start: startTicks 1000 and time 250 give tick 1250.
            s->start = header_.ticksToUtc(header_.startTicks + b.time, nullptr);
            return READ_OK;
        }
        case UHH_REC_BATCH_STOP: {
            UhhBatchStop b;
            if (!decodeFields(r, &b)) return decodeFailure();
            s->batch = false;
            s->batchName.clear();
            s->end = header_.ticksToUtc(header_.startTicks + b.time, nullptr);
            return READ_OK;
        }
        case UHH_REC_FILE_END: {
            UhhFileEnd e;
            if (!decodeFields(r, &e)) return decodeFailure();
            s->end = header_.ticksToUtc(e.end, nullptr);
            // HISTORY_EOF ends the sweep, although the record itself was good.
            return HISTORY_EOF;
        }
        default: return READ_OK;  // headers met again, alarms, lost data, references: skipped
    }
}

// Reads, checks and applies one record. *id is set on errors too, and is 0 when not even the first
// byte could be read.
int AM_History::scanRecord(int sweep, i32* id, AM_ScanState* s) {
    u16 record = 0;
    int st = stream_.readRecord(&record, &raw_);
    *id = record;
    if (st != READ_OK) return st;
    if (!uhhRecordIdValid(record)) return READ_OK;  // 510, 511 and unknown ones: checksum only
    UhhReader r(raw_);
    u16 again = 0;
    r.begin(&again);
    st = readBody(sweep, record, r, s);
    // A record the end of the data cut so that its check still matched is the end, not a fault.
    return st < HISTORY_EOF && stream_.lastAtEnd() ? HISTORY_EOF : st;
}

// The later of the last sample and the last message, or 0 when the pass has met neither. A
// reference record counts too, since it sets the values before any sample does.
u32 AM_History::latestTime() const {
    u32 t = 0;
    if (sampleSeen_ || referenceSeen_) t = sampleTime(nullptr);
    if (messageSeen_) t = std::max(t, messageTime(nullptr));
    return t;
}
