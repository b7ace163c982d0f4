// UhhFileWalker: blocks between reference records, record framing inside a loaded block, and the
// walking steps in both directions.
#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "base/be.h"
#include "history/uhh_file_walker.h"
#include "ios/ios.h"
#include "uhh_framing.h"

namespace history {
namespace {

// Walks a history file forwards or backwards in time, one block in memory at a time.
// createScaffold() follows the reference records back from the last one to learn where blocks
// start; cLoad() reads a block and frameBlock() cuts it into records. cursor_ stands between two
// records, and the step functions move it while keeping the interval, the last sample time and the
// running values in accord with it. The setTix functions must come first: they start from a
// reference record, which gives the full state, and step on to the wanted time without counting.
constexpr u8 kSampleByte = 0xFF;
constexpr u8 kFirstDataEscape = 0xFC;
constexpr std::size_t kRefWindow = 32;  // identifier, back distance and time of a reference record

}  // namespace

// Null when there is no slice or its segment is not set. Walks with data_ set need a header, since
// decoding and publishValues() use its layout.
const UhhSegHdr* UhhFileWalker::segHdr() const {
    return slice_ != nullptr && slice_->segment != nullptr ? slice_->segment->header.get() : nullptr;
}

bool UhhFileWalker::readAt(u64 offset, std::size_t length, std::vector<u8>* out) {
    out->resize(length);
    if (length == 0) return true;
    if (ios::iosLseek(fd_, static_cast<long>(offset), SEEK_SET) < 0) return false;
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it goes on until the length is reached or
    // the file ends.
    while (got < length) {
        const long n = ios::iosRead(fd_, reinterpret_cast<char*>(out->data() + got), length - got);
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out->resize(got);  // a file cut since it was indexed reads as cut records
    return true;
}

UhhStatus UhhFileWalker::createScaffold() {
    // Forgets the loaded block even when the scaffold is already built, so the next cLoad() reads
    // from the file again.
    current_ = kNoBlock;
    if (scaffold_) return UhhStatus::Ok;
    blocks_.clear();
    u64 offset = slice_->lastReference;
    // The last block runs to the end of the file and has no later reference to give its size, so
    // it is measured here.
    u64 largest = slice_->fileSize > offset ? slice_->fileSize - offset : 0;
    std::vector<u8> window;
    while (offset > 0) {
        if (!readAt(offset, kRefWindow, &window)) return UhhStatus::Unreadable;
        UhhReader r(window, offset);
        u16 id = 0;
        u32 back = 0;
        f64 time = 0;
        if (r.begin(&id) != HistError::Ok || id != UHH_REC_REF_DATA || !r.flexInt(&back) || !r.ticks(&time))
            return UhhStatus::Corrupt;
        // A zero distance would never move; one beyond the offset points before the file.
        if (back == 0 || back > offset) return UhhStatus::Corrupt;
        // Reference times are relative to the slice; they are stored with its start added, so that
        // setTix() can compare them directly. The list grows from newest to oldest and is reversed
        // after the loop.
        blocks_.push_back({time + slice_->start, offset});
        // The distance back is also the size of the block before this one. For the first reference
        // it equals the offset, which is the size of the leader block and brings the loop to 0.
        largest = std::max<u64>(largest, back);
        offset -= back;
    }
    std::reverse(blocks_.begin(), blocks_.end());
    buffer_.reserve(largest + 2);
    scaffold_ = true;
    return UhhStatus::Ok;
}

// Also serves the leader block, which ends where block 0 begins.
u64 UhhFileWalker::blockEnd(int block) const {
    const std::size_t next = static_cast<std::size_t>(block + 1);
    return next < blocks_.size() ? blocks_[next].offset : slice_->fileSize;
}

UhhStatus UhhFileWalker::cLoad(int block) {
    const u64 from = block == kLeaderBlock ? 0 : blocks_[static_cast<std::size_t>(block)].offset;
    const u64 to = blockEnd(block);
    // This return leaves cursor_ where it was, so a caller that wants the start of the block must
    // set it to 0 itself.
    if (block == current_ && to == loadedEnd_) return UhhStatus::Ok;  // a grown last block loads again
    // Cleared before the read, so that a failure does not leave the old block number standing over
    // a changed buffer.
    current_ = kNoBlock;
    if (!readAt(from, to > from ? to - from : 0, &buffer_)) return UhhStatus::Unreadable;
    frameBlock();
    current_ = block;
    loadedEnd_ = to;
    cursor_ = 0;
    return UhhStatus::Ok;
}

// Cuts the loaded bytes into records. A record runs to the next identifier; its last metabyte is
// its checksum. Framing stops at a broken escape, which no writer produces.
void UhhFileWalker::frameBlock() {
    frames_.clear();
    const std::size_t n = buffer_.size();
    std::size_t i = 0;
    while (i < n) {
        Frame f;
        f.start = static_cast<u32>(i);
        const u8 b = buffer_[i];
        u8 sum = 0;
        // A sample is identified by a single byte; other records take an escape and a second byte
        // below 0xFC, which is added to 256 to give the id.
        if (b == kSampleByte) {
            f.id = UHH_REC_SAMPLE;
            sum = b;
            i += 1;
        } else if (b == kEscape && i + 1 < n && buffer_[i + 1] < kFirstDataEscape) {
            f.id = static_cast<u16>(256 + buffer_[i + 1]);
            sum = static_cast<u8>(b + buffer_[i + 1]);
            i += 2;
        } else {
            // An escape as the very last byte may be a pair cut in half; any other byte here
            // cannot begin a record. Either way the rest of the block becomes one failed frame.
            f.cut = (b == kEscape && i + 1 >= n) ? Cut::Short : Cut::Broken;
            f.end = static_cast<u32>(n);
            frames_.push_back(f);
            return;
        }
        bool haveCheck = false;
        u8 check = 0, sumBefore = 0;
        while (i < n) {
            const u8 c = buffer_[i];
            if (c == kSampleByte) break;
            if (c == kEscape) {
                if (i + 1 >= n) {
                    f.cut = Cut::Short;
                    i = n;
                    break;
                }
                const u8 next = buffer_[i + 1];
                // An identifier pair belongs to the next record, so it is left unread for the
                // outer loop.
                if (next < kFirstDataEscape) break;
                if (next >= kEscape) {
                    f.cut = Cut::Broken;
                    break;
                }
                sumBefore = sum;
                // An escaped pair stands for one byte: 0xFD + 2 gives 0xFF, which unescaped would
                // start a sample. The sum, however, takes in both raw bytes.
                check = static_cast<u8>(next + 2);
                sum = static_cast<u8>(sum + c + next);
                i += 2;
            } else {
                // Whether this byte is the checksum is known only when the record ends, so the sum
                // without it is kept at each step. A sample with the data byte 0x05 has 0xFF +
                // 0x05 = 0x04 in eight bits before its checksum.
                sumBefore = sum;
                check = c;
                sum = static_cast<u8>(sum + c);
                i += 1;
            }
            haveCheck = true;
        }
        f.end = static_cast<u32>(i);
        // An identifier with nothing after it has no checksum and counts as cut too.
        if (f.cut == Cut::None && (!haveCheck || static_cast<u8>(kChecksumSeed + sumBefore) != check))
            f.cut = Cut::Short;
        frames_.push_back(f);
        if (f.cut == Cut::Broken) return;
    }
}

UhhStatus UhhFileWalker::status(const Frame& f) const {
    if (f.cut == Cut::None) return UhhStatus::Ok;
    // A cut or unchecked record ends the data only when nothing follows it in the file.
    const bool last = current_ == static_cast<int>(blocks_.size()) - 1 && &f == &frames_.back();
    return f.cut == Cut::Short && last ? UhhStatus::EndOfData : UhhStatus::Corrupt;
}

// The reader looks straight into buffer_ and must not be used after another block is loaded. It is
// given the record's offset in the file, which takeMessage() relies on, and has already passed the
// identifier.
UhhReader UhhFileWalker::reader(const Frame& f) const {
    const u64 base = current_ == kLeaderBlock ? 0 : blocks_[static_cast<std::size_t>(current_)].offset;
    UhhReader r(std::span<const u8>(buffer_.data() + f.start, f.end - f.start), base + f.start);
    u16 id = 0;
    r.begin(&id);
    return r;
}

UhhStatus UhhFileWalker::readFailure(const Frame& f, const UhhReader& r) const {
    // Only running out of bytes can mean that the file simply ends here; a field that was read but
    // refused is corrupt wherever it lies.
    if (r.status() != HistError::Truncated) return UhhStatus::Corrupt;
    const bool last = current_ == static_cast<int>(blocks_.size()) - 1 && &f == &frames_.back();
    return last ? UhhStatus::EndOfData : UhhStatus::Corrupt;
}

// Returns the record after the cursor without passing it; the caller moves cursor_ once it has
// dealt with the record. The pointer lasts until another block is loaded.
UhhStatus UhhFileWalker::cFrameNextRecord(const Frame** f) {
    for (;;) {
        if (current_ == kNoBlock) return UhhStatus::Unreadable;
        if (cursor_ < frames_.size()) {
            *f = &frames_[cursor_];
            return status(**f);
        }
        const int next = current_ + 1;
        if (next >= static_cast<int>(blocks_.size())) return UhhStatus::EndOfData;
        // Loading sets the cursor to 0, so the loop then finds the first record of the new block,
        // or goes on if the block is empty.
        if (UhhStatus st = cLoad(next); st != UhhStatus::Ok) return st;
    }
}

// Ok with *f null at the start of the file.
UhhStatus UhhFileWalker::cFramePrevRecord(const Frame** f) {
    for (;;) {
        if (current_ == kNoBlock) return UhhStatus::Unreadable;
        if (cursor_ > 0) {
            *f = &frames_[cursor_ - 1];
            return status(**f);
        }
        if (current_ == kLeaderBlock) {
            *f = nullptr;
            return UhhStatus::Ok;
        }
        if (UhhStatus st = cLoad(current_ - 1); st != UhhStatus::Ok) return st;
        // Going back, a block is entered from its end.
        cursor_ = frames_.size();
    }
}

// Times in reference and message records count from the start of the slice; the result has that
// start added.
UhhStatus UhhFileWalker::cReadTix(const Frame& f, UhhReader* r, f64* t) {
    f64 relative = 0;
    if (!r->ticks(&relative)) return readFailure(f, *r);
    *t = relative + slice_->start;
    return UhhStatus::Ok;
}

// Values lie in one flat list across all points, so v runs on from point to point and the value
// counts must agree with the layout.
void UhhFileWalker::publishValues() {
    const UhhSegHdr* h = segHdr();
    UhhDataItem& it = item();
    std::size_t v = 0;
    for (std::size_t p = 0; p < h->layout.points.size() && p < it.points.size(); ++p) {
        const UhhPointLayout& point = h->layout.points[p];
        UhhItemPoint& out = it.points[p];
        for (u8 k = 0; k < out.valueCount; ++k, ++v) {
            const auto& image = state_.values[v];
            const f64 stored =
                point.storage.isDouble ? load_be<f64>(image.data()) : static_cast<f64>(load_be<f32>(image.data()));
            // The stored number includes the point's offset: 105 with an offset of 100 is shown as
            // 5.
            out.values[k].value = stored - point.offset;
            out.values[k].status = state_.statuses[v];
        }
        // Spreads the three state bits out: a state of 5 gives 1, 0, 1.
        for (int bit = 0; bit < 3; ++bit) out.bits[bit] = static_cast<u8>(state_.pointStates[p] >> bit & 1);
    }
}

// Expects the cursor on a reference record, the first of each block, and starts the running state
// afresh from it.
UhhStatus UhhFileWalker::cReadRefData() {
    const Frame* f = nullptr;
    if (UhhStatus st = cFrameNextRecord(&f); st != UhhStatus::Ok) return st;
    if (f->id != UHH_REC_REF_DATA) return UhhStatus::Corrupt;
    UhhReader r = reader(*f);
    UhhReference ref;
    // Without data_ only the leading times are wanted, so the values are not decoded and the
    // record is not read to its end.
    const bool ok = data_ ? decodeReferenceFields(r, segHdr()->layout, &ref, &state_) && r.end() == HistError::Ok
                          : r.flexInt(&ref.back) && r.ticks(&ref.time) && r.ticks(&ref.interval);
    if (!ok || (data_ && ref.interval < 0)) return readFailure(*f, r);
    if (!data_ && !r.ticks(&ref.sinceLast)) return readFailure(*f, r);
    ++cursor_;
    time_ = ref.time + slice_->start;
    item().startTime = time_;
    lastRecordTime_ = time_;
    interval_ = ref.interval;
    // time_ is the time of the last sample, not of the reference: a reference at 100 written 3
    // after a sample sets it to 97, and with an interval of 10 the next sample falls at 107.
    time_ -= ref.sinceLast;
    if (data_) publishValues();
    return UhhStatus::Ok;
}

UhhStatus UhhFileWalker::cReadSample(const Frame& f) {
    if (!data_) return UhhStatus::Ok;
    UhhReader r = reader(f);
    // The copy serves twice: to restore the state after a failure, and to tell below what the
    // sample changed.
    backup_ = state_;
    if (!decodeSampleFields(r, segHdr()->layout, &state_) || r.end() != HistError::Ok) {
        state_ = backup_;  // a failed record leaves the running values as they were
        return readFailure(f, r);
    }
    if (counting_) {
        UhhDataItem& it = item();
        std::size_t v = 0;
        for (std::size_t p = 0; p < state_.pointStates.size() && p < it.points.size(); ++p) {
            // A state going from 1 to 3 differs in bit 1 alone, so only that bit's counter goes
            // up.
            const u8 changed = state_.pointStates[p] ^ backup_.pointStates[p];
            for (int bit = 0; bit < 3; ++bit) it.points[p].changeCounts[bit] += changed >> bit & 1;
            for (u8 k = 0; k < it.points[p].valueCount; ++k, ++v) {
                if (state_.statuses[v] != backup_.statuses[v]) ++it.points[p].values[k].statusChanges;
            }
        }
        ++it.sampleCount;
    }
    publishValues();
    return UhhStatus::Ok;
}

UhhStatus UhhFileWalker::cReadInterval(const Frame& f, bool undo) {
    UhhReader r = reader(f);
    UhhIntervalChange c;
    if (!decodeFields(r, f.id, &c) || r.end() != HistError::Ok) return readFailure(f, r);
    // Walking back turns the change round: an increase of 2 is taken off the interval again.
    const bool longer = c.increase != undo;
    interval_ += longer ? c.size : -c.size;
    return interval_ < 0 ? UhhStatus::Corrupt : UhhStatus::Ok;
}

UhhStatus UhhFileWalker::takeMessage(const Frame& f, UhhReader& r, bool* delivered) {
    *delivered = false;
    u32 length = 0, back = 0, category = 0;
    if (!r.flexInt(&length)) return readFailure(f, r);
    // The end is worked out as a file offset because the reader reports its position that way.
    const u64 recordEnd = (current_ == kLeaderBlock ? 0 : blocks_[static_cast<std::size_t>(current_)].offset) + f.end;
    if (length > recordEnd - r.offset()) return UhhStatus::Corrupt;  // before anything is allocated
    std::vector<u8> body;
    if (!r.bytes(&body, length) || !r.flexInt(&back) || !r.flexInt(&category) || r.end() != HistError::Ok)
        return readFailure(f, r);
    // Tested only after the whole record has been read, so a damaged message is reported even if
    // the filter would drop it. A category of 0 matches no filter.
    if ((filter_ & category) == 0) return UhhStatus::Ok;
    item().messages.push_back(std::move(body));
    *delivered = true;
    return UhhStatus::Ok;
}

// Time before the data is the true beginning only in the first slice; in a later one it is a gap
// between files and shows as lost data.
void UhhFileWalker::inLeader() {
    inLeader_ = true;
    if (slice_->first) {
        item().beforeStart = true;
    } else {
        item().lostData = true;
    }
}

// Mirrors inLeader(): past the last slice there is no more data, while after an earlier one there
// is a gap.
void UhhFileWalker::inTrailer() {
    inTrailer_ = true;
    if (slice_->last) {
        item().afterEnd = true;
    } else {
        item().lostData = true;
    }
}

// Unlike the positioning walks, this turns counting on, which adds to the change counters and lets
// messages be delivered.
UhhStatus UhhFileWalker::nextDataRecord(ENUM_UhhWalkCode* code, f64 limit) {
    counting_ = true;
    return stepForward(code, limit);
}

UhhStatus UhhFileWalker::prevDataRecord(ENUM_UhhWalkCode* code, f64 limit, bool peek) {
    counting_ = true;
    return stepBackward(code, limit, peek);
}

UhhStatus UhhFileWalker::stepForward(ENUM_UhhWalkCode* code, f64 limit) {
    UhhDataItem& it = item();
    it.clearMessages();
    it.recordingMode = slice_->startMode;
    auto trailerTest = [&] {
        // EndOfData from here means that the limit lies beyond this slice. Only the last slice
        // also stops when the limit is exactly its latest time.
        if (slice_->latest > limit || (slice_->last && slice_->latest == limit)) {
            *code = UHH_WALK_LIMIT;
            return UhhStatus::Ok;
        }
        return UhhStatus::EndOfData;
    };
    if (inTrailer_) return trailerTest();
    if (inLeader_) {
        // The walk stays in the leader as long as the limit is before the start of the data.
        if (slice_->start > limit) {
            *code = UHH_WALK_LIMIT;
            return UhhStatus::Ok;
        }
        inLeader_ = false;
    }
    for (;;) {
        const Frame* f = nullptr;
        UhhStatus st = cFrameNextRecord(&f);
        if (st == UhhStatus::Ok && f->id == UHH_REC_FILE_END) {
            UhhReader r = reader(*f);
            UhhFileEnd e;
            if (!decodeFields(r, &e)) return readFailure(*f, r);
            // The encoder writes the end time as given and not relative to the start, so the
            // slice's offset is added here instead of its start.
            if (e.end + slice_->offset > limit) {
                *code = UHH_WALK_LIMIT;
                return UhhStatus::Ok;
            }
            st = UhhStatus::EndOfData;
        }
        // The cursor stays in front of the end record, so a later step back begins with the record
        // before it.
        if (st == UhhStatus::EndOfData && slice_->hasTrailer) {
            inTrailer();
            return trailerTest();
        }
        if (st != UhhStatus::Ok) return st;
        switch (f->id) {
            case UHH_REC_LOST_DATA: it.lostData = true; break;
            case UHH_REC_INTERVAL_INC:
            case UHH_REC_INTERVAL_DEC:
                if (st = cReadInterval(*f, false); st != UhhStatus::Ok) return st;
                break;
            case UHH_REC_SAMPLE: {
                const f64 t = time_ + interval_;
                // Stops without moving the cursor, so the same sample is met again under a later
                // limit. Samples exactly at the limit are taken.
                if (t > limit) {
                    *code = UHH_WALK_LIMIT;
                    return UhhStatus::Ok;
                }
                if (st = cReadSample(*f); st != UhhStatus::Ok) return st;
                ++cursor_;
                // Set only after the sample was read, so a failure leaves both time and cursor
                // before it.
                time_ = lastRecordTime_ = it.startTime = t;
                *code = UHH_WALK_RECORD;
                return UhhStatus::Ok;
            }
            case UHH_REC_MESSAGE: {
                UhhReader r = reader(*f);
                f64 t = 0;
                if (st = cReadTix(*f, &r, &t); st != UhhStatus::Ok) return st;
                if (t > limit) {
                    *code = UHH_WALK_LIMIT;
                    return UhhStatus::Ok;
                }
                it.startTime = lastRecordTime_ = t;
                // Positioning walks and walks without messages pass over the body but still take
                // its time.
                if (!(counting_ && messages_)) break;
                bool delivered = false;
                if (st = takeMessage(*f, r, &delivered); st != UhhStatus::Ok) return st;
                if (!delivered) break;
                ++cursor_;
                *code = UHH_WALK_RECORD;
                return UhhStatus::Ok;
            }
            case UHH_REC_REF_DATA: {
                UhhReader r = reader(*f);
                u32 back = 0;
                // The running state already holds what a reference repeats, so in passing only its
                // time is used.
                if (r.flexInt(&back) && r.ticks(&lastRecordTime_)) lastRecordTime_ += slice_->start;
                break;
            }
            default: break;
        }
        ++cursor_;
    }
}

UhhStatus UhhFileWalker::stepBackward(ENUM_UhhWalkCode* code, f64 limit, bool peek) {
    UhhDataItem& it = item();
    it.clearMessages();
    it.recordingMode = slice_->startMode;
    auto leaderTest = [&] {
        // Unreadable tells that the limit lies before this slice; stepsBackward() accepts it once
        // the walk is in the leader.
        if (slice_->earliest > limit) return UhhStatus::Unreadable;
        *code = UHH_WALK_LIMIT;
        return UhhStatus::Ok;
    };
    if (inLeader_) return leaderTest();
    if (inTrailer_) {
        // A limit at or after the end is already met in the trailer.
        if (slice_->end <= limit) {
            *code = UHH_WALK_LIMIT;
            return UhhStatus::Ok;
        }
        inTrailer_ = false;
    }
    for (;;) {
        const Frame* f = nullptr;
        UhhStatus st = cFramePrevRecord(&f);
        if (st != UhhStatus::Ok) return st;
        if (f == nullptr) {
            if (!slice_->hasLeader) return UhhStatus::Unreadable;
            inLeader();
            return leaderTest();
        }
        switch (f->id) {
            case UHH_REC_REF_DATA:
            case UHH_REC_MESSAGE: {
                UhhReader r = reader(*f);
                u32 back = 0;
                f64 t = 0;
                if (f->id == UHH_REC_REF_DATA && !r.flexInt(&back)) return readFailure(*f, r);
                if (st = cReadTix(*f, &r, &t); st != UhhStatus::Ok) return st;
                // Records at the limit stay behind the cursor, just as the forward walk passes
                // them, so both directions come to rest at the same place.
                if (t <= limit) {
                    *code = UHH_WALK_LIMIT;
                    return UhhStatus::Ok;
                }
                if (f->id == UHH_REC_REF_DATA) break;
                it.startTime = t;
                if (!(counting_ && messages_)) break;
                bool delivered = false;
                if (st = takeMessage(*f, r, &delivered); st != UhhStatus::Ok) return st;
                if (!delivered) break;
                --cursor_;
                *code = UHH_WALK_RECORD;
                return UhhStatus::Ok;
            }
            case UHH_REC_INTERVAL_INC:
            case UHH_REC_INTERVAL_DEC:
                if (st = cReadInterval(*f, true); st != UhhStatus::Ok) return st;
                break;
            case UHH_REC_LOST_DATA: it.lostData = true; break;
            case UHH_REC_SAMPLE:
                // time_ belongs to the sample just behind the cursor, so it can be tested before
                // the record is read.
                if (time_ <= limit) {
                    *code = UHH_WALK_LIMIT;
                    return UhhStatus::Ok;
                }
                // A peek reports that a sample is there and leaves cursor and values untouched.
                if (peek) {
                    *code = UHH_WALK_AHEAD;
                    return UhhStatus::Ok;
                }
                // The same decoding is used as going forward, so this relies on a sample's changes
                // undoing themselves when applied a second time.
                if (st = cReadSample(*f); st != UhhStatus::Ok) return st;
                --cursor_;
                it.startTime = time_;
                // The interval that led to this sample is still in force, because its change
                // record lies before the sample and is undone later. For samples at 10 and 13 with
                // an increase from 1 to 3 between them, 13 - 3 gives 10, and then the interval
                // returns to 1.
                time_ -= interval_;
                *code = UHH_WALK_RECORD;
                return UhhStatus::Ok;
            default: break;
        }
        --cursor_;
    }
}

// Positioning walks to the limit without counting: the counters tell what a walk steps over.
UhhStatus UhhFileWalker::stepsForward(f64 limit) {
    ENUM_UhhWalkCode code = UHH_WALK_RECORD;
    UhhStatus st = UhhStatus::Ok;
    counting_ = false;
    do {
        st = stepForward(&code, limit);
    } while (st == UhhStatus::Ok && code == UHH_WALK_RECORD);
    // Reaching the end of the data is a valid position, not a failure.
    return st == UhhStatus::EndOfData ? UhhStatus::Ok : st;
}

UhhStatus UhhFileWalker::stepsBackward(f64 limit) {
    ENUM_UhhWalkCode code = UHH_WALK_RECORD;
    UhhStatus st = UhhStatus::Ok;
    counting_ = false;
    do {
        st = stepBackward(&code, limit, false);
    } while (st == UhhStatus::Ok && code == UHH_WALK_RECORD);
    // A limit before the slice leaves the walk in its leader, which is a valid position;
    // Unreadable from anywhere else is passed on.
    return st == UhhStatus::Unreadable && inLeader_ ? UhhStatus::Ok : st;
}

UhhStatus UhhFileWalker::setTix(f64 t) {
    // A walk over messages alone needs no block here: it only notes the limit and resets its
    // position.
    if (!data_ && messages_) {
        messageLimit_ = t;
        messagePos_ = -1;
        return UhhStatus::Ok;
    }
    counting_ = false;
    inLeader_ = inTrailer_ = false;
    if (UhhStatus st = createScaffold(); st != UhhStatus::Ok) return st;
    if (blocks_.empty()) return UhhStatus::EndOfData;
    // Searches from the newest block for the last one whose reference is not later than t; at ends
    // below 0 if t is before them all.
    int at = static_cast<int>(blocks_.size()) - 1;
    while (at >= 0 && blocks_[static_cast<std::size_t>(at)].time > t) --at;
    auto readBlock = [&](int block) {
        UhhStatus st = cLoad(block);
        // cReadRefData() reads at the cursor, which must therefore be on the block's first record.
        cursor_ = 0;
        return st == UhhStatus::Ok ? cReadRefData() : st;
    };
    if (at < 0) {
        // With t before the first reference, the first block still gives the state from which a
        // later step forward sets out.
        const UhhStatus st = readBlock(0);
        if (st != UhhStatus::Ok && st != UhhStatus::EndOfData) return st;
        if (slice_->hasLeader) inLeader();
        return UhhStatus::Ok;
    }
    const std::size_t i = static_cast<std::size_t>(at);
    // Starts from the nearer reference: with references at 100 and 200, a t of 180 is 20 from the
    // later and 80 from the earlier, so it walks back from 200. A tie walks forward.
    if (i + 1 < blocks_.size() && blocks_[i + 1].time - t < t - blocks_[i].time) {
        if (UhhStatus st = readBlock(at + 1); st != UhhStatus::Ok) return st;
        return stepsBackward(t);
    }
    if (UhhStatus st = readBlock(at); st != UhhStatus::Ok) return st;
    return stepsForward(t);
}

UhhStatus UhhFileWalker::setTixEarliest() {
    if (!data_ && messages_) {
        messageLimit_ = slice_->earliest;
        messagePos_ = -1;
        return UhhStatus::Ok;
    }
    inLeader_ = inTrailer_ = false;
    if (UhhStatus st = createScaffold(); st != UhhStatus::Ok) return st;
    if (blocks_.empty()) return UhhStatus::EndOfData;
    UhhStatus st = cLoad(0);
    cursor_ = 0;
    if (st == UhhStatus::Ok) st = cReadRefData();
    // EndOfData is let through, so a first reference that was cut short still leaves a usable
    // position.
    if (st != UhhStatus::Ok && st != UhhStatus::EndOfData) return st;
    if (slice_->hasLeader) {
        inLeader();
        // Replaces the time of the reference, since the leader reaches back to the earliest time
        // of the slice.
        item().startTime = slice_->earliest;
    }
    return UhhStatus::Ok;
}

UhhStatus UhhFileWalker::setTixLatest() {
    if (!data_ && messages_) {
        messageLimit_ = slice_->latest;
        messagePos_ = -1;
        return UhhStatus::Ok;
    }
    inLeader_ = inTrailer_ = false;
    if (UhhStatus st = createScaffold(); st != UhhStatus::Ok) return st;
    if (blocks_.empty()) return UhhStatus::EndOfData;
    UhhStatus st = cLoad(static_cast<int>(blocks_.size()) - 1);
    cursor_ = 0;
    if (st == UhhStatus::Ok) st = cReadRefData();
    if (st != UhhStatus::Ok && st != UhhStatus::EndOfData) return st;
    // Without a limit the walk runs to the end of the last block, bringing the running values up
    // to the last sample.
    if (st == UhhStatus::Ok && (st = stepsForward(kUhhNoLimit)) != UhhStatus::Ok) return st;
    if (slice_->hasTrailer) {
        // The walk normally enters the trailer itself; this covers a last reference that was cut,
        // where no walk took place.
        if (!inTrailer_) inTrailer();
        item().startTime = slice_->latest;
    }
    return UhhStatus::Ok;
}

}  // namespace history
