// UhhFileWalker: opening a slice, its basic information from the head and tail of the file, the
// header records, the check of a growing file's last block, and message walking.
#include <fcntl.h>

#include <algorithm>
#include <cmath>

#include "history/uhh_file_walker.h"
#include "history/uhh_group_hist.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "uhh_framing.h"

namespace history {
namespace {

// Opens one slice of a recording and fills in what must be known before walking it: revision,
// times, and the positions of the last reference record and last message. getBasicInfo reads the
// head first, because the revision found there decides which fields scanTail takes from the end
// record. Without a complete end record, the last block is checked and walked to find the end
// time. Results collect in the shared slice_, while headers common to several slices are decoded
// once and kept with the segment. prevMsgRecord follows the chain of messages backwards, one per
// call.
constexpr std::size_t kHeadWindow = 512;
constexpr std::size_t kScanWindow = 512;
constexpr std::size_t kEndWindow = 64;             // the widest end record with every escape
constexpr std::size_t kMessageWindow = 64 * 1024;  // the largest message a group can send, with escapes
constexpr u16 kYieldEvery = 50;
// Below this revision messageBack in the end record is ignored and an unterminated slice is not
// searched for messages.
constexpr u8 kMessageRevision = 34;
// Below this revision the mode fields are ignored, so startMode and endMode keep what they held.
constexpr u8 kModeRevision = 35;

// Only data that stops too early counts as EndOfData. A failure with any other reader status, even
// Ok, becomes Corrupt.
UhhStatus fromReader(const UhhReader& r) {
    return r.status() == HistError::Truncated ? UhhStatus::EndOfData : UhhStatus::Corrupt;
}

// The reader's numbering of scale types.
u8 mapScaleType(u8 fileType) {
    // Apply this once per decoded value, since a second pass changes the result: 4 becomes 3, and
    // 3 would then become 2. Unlisted values, 2 among them, fall back to 1.
    switch (fileType) {
        case 0: return 0;
        case 1: return 1;
        case 3: return 2;
        case 4: return 3;
        default: return 1;
    }
}

}  // namespace

UhhStatus UhhFileWalker::open(UhhSlice* slice) {
    close();
    // The slice is borrowed, not owned, and must outlive the walk. It stays set even when the
    // state check below refuses to open the file.
    slice_ = slice;
    inLeader_ = inTrailer_ = false;
    // -1 means the message walk has not started, while 0 means the chain is used up.
    messagePos_ = -1;
    switch (slice->state) {
        case UhhSliceState::Unreadable: return UhhStatus::Unreadable;
        case UhhSliceState::Empty: return UhhStatus::EndOfData;
        case UhhSliceState::Corrupt: return UhhStatus::Corrupt;
        default: break;
    }
    fd_ = ios::iosOpen(slice->path.c_str(), O_RDONLY);
    return fd_ < 0 ? UhhStatus::Unreadable : UhhStatus::Ok;
}

// Drops what was cached for the old slice, so that no block or frame of one file is used with
// another. A repeated call finds fd_ at -1 and closes nothing.
void UhhFileWalker::close() {
    if (fd_ >= 0) ios::iosClose(fd_);
    fd_ = -1;
    slice_ = nullptr;
    blocks_.clear();
    scaffold_ = false;
    current_ = kNoBlock;
    buffer_.clear();
    frames_.clear();
}

// Returns the highest offset below from where an escape byte is followed by either id, or -1 if
// there is none or a read fails. Passing a rejected hit back as from therefore continues strictly
// before it.
i64 UhhFileWalker::findBackwards(u64 from, u16 idA, u16 idB) {
    std::vector<u8> window;
    u64 end = std::min<u64>(from, slice_->fileSize);
    while (end > 0) {
        const u64 low = end > kScanWindow ? end - kScanWindow : 0;
        // One byte past the window is read so that an escape in its last place can still be
        // matched with its id. A 1300-byte file is read as 788-1300, 276-789 and 0-277, upper ends
        // excluded.
        const u64 high = std::min<u64>(end + 1, slice_->fileSize);
        if (!readAt(low, high - low, &window)) return -1;
        // The start is also capped by the bytes actually read, which keeps the index inside the
        // window after a short read.
        for (u64 p = std::min<u64>(end, low + window.size()); p-- > low;) {
            const u64 i = p - low;
            if (window[i] == kEscape && i + 1 < window.size() &&
                (window[i + 1] == static_cast<u8>(idA - 256) || window[i + 1] == static_cast<u8>(idB - 256)))
                return static_cast<i64>(p);
        }
        end = low;
    }
    return -1;
}

// Two bytes are enough, the escape and the id. Callers use this to prove that a stored distance
// really lands on a record of the expected kind.
UhhStatus UhhFileWalker::recordIdAt(u64 offset, u16* id) {
    std::vector<u8> window;
    if (!readAt(offset, 2, &window)) return UhhStatus::Unreadable;
    UhhReader r(window, offset);
    return r.begin(id) == HistError::Ok ? UhhStatus::Ok : UhhStatus::Corrupt;
}

UhhStatus UhhFileWalker::readHead() {
    std::vector<u8> window;
    if (!readAt(0, std::min<u64>(kHeadWindow, slice_->fileSize), &window)) return UhhStatus::Unreadable;
    UhhReader r(window);
    u16 id = 0;
    const HistError begun = r.begin(&id);
    // A file that ends inside its first record has no usable data yet, which is kept apart from a
    // damaged header.
    if (begun == HistError::End || begun == HistError::Truncated) return UhhStatus::EndOfData;
    if (begun != HistError::Ok || id != UHH_REC_FILE_HDR) return UhhStatus::Corrupt;
    UhhFileHeader h;
    if (!decodeFields(r, &h)) return fromReader(r);
    slice_->revision = h.uhhNumber;
    slice_->start = slice_->earliest = h.start;
    slice_->leader = h.lead;
    slice_->timeSegment = h.timeSegment;
    // endMode starts out equal to startMode; scanTail replaces it when a complete end record holds
    // its own.
    if (uhhEffectiveRevision(h.uhhNumber) >= kModeRevision) slice_->startMode = slice_->endMode = h.mode;
    return UhhStatus::Ok;
}

// Whichever of the two record kinds comes last decides the outcome: a complete end record makes
// the slice terminated, a reference record leaves it open. Each retry starts at a lower offset, so
// the loop ends.
UhhStatus UhhFileWalker::scanTail() {
    const u8 revision = uhhEffectiveRevision(slice_->revision);
    std::vector<u8> window;
    u64 from = slice_->fileSize;
    for (;;) {
        const i64 found = findBackwards(from, UHH_REC_FILE_END, UHH_REC_REF_DATA);
        if (found < 0) return UhhStatus::EndOfData;  // no reference record
        const u64 at = static_cast<u64>(found);
        if (!readAt(at, kEndWindow, &window)) return UhhStatus::Unreadable;
        UhhReader r(window, at);
        u16 id = 0;
        if (r.begin(&id) != HistError::Ok) return UhhStatus::Corrupt;
        if (id == UHH_REC_REF_DATA) {
            u32 back = 0;
            f64 time = 0;
            // Only the leading fields are tried here. checkLastBlock later decodes the whole
            // record, once the layout is known.
            if (r.flexInt(&back) && r.ticks(&time)) {
                slice_->lastReference = at;
                slice_->terminated = false;
                return UhhStatus::Ok;
            }
        } else {
            UhhFileEnd e;
            if (decodeFields(r, &e)) {
                // Distances count back from the end record's own offset, so one larger than at
                // would point before the file. With at 9000 and referenceBack 1000 the reference
                // record must start at 8000.
                if (e.referenceBack > at) return UhhStatus::Corrupt;
                slice_->end = slice_->latest = e.end + slice_->offset;
                slice_->trailer = e.next;
                // A distance of 0 means no message is linked, and lastMessage is left alone.
                if (revision >= kMessageRevision && e.messageBack != 0) {
                    if (e.messageBack > at) return UhhStatus::Corrupt;
                    slice_->lastMessage = at - e.messageBack;
                    u16 target = 0;
                    if (recordIdAt(slice_->lastMessage, &target) != UhhStatus::Ok || target != UHH_REC_MESSAGE)
                        return UhhStatus::Corrupt;
                }
                if (revision >= kModeRevision) slice_->endMode = e.mode;
                slice_->terminated = true;
                slice_->lastReference = at - e.referenceBack;
                u16 target = 0;
                if (recordIdAt(slice_->lastReference, &target) != UhhStatus::Ok || target != UHH_REC_REF_DATA)
                    return UhhStatus::Corrupt;
                return UhhStatus::Ok;
            }
        }
        if (r.status() != HistError::Truncated) return UhhStatus::Corrupt;
        from = at;  // cut off by the end of the file: look further back
    }
}

// Searches backwards for a message or a record that points to one; the pointer spares scanning the
// rest of the file. Finding neither is Ok and leaves lastMessage unchanged.
UhhStatus UhhFileWalker::findLastMessage() {
    std::vector<u8> window;
    u64 from = slice_->fileSize;
    for (;;) {
        const i64 found = findBackwards(from, UHH_REC_MESSAGE, UHH_REC_MESSAGE_REF);
        if (found < 0) return UhhStatus::Ok;
        const u64 at = static_cast<u64>(found);
        if (!readAt(at, kMessageWindow, &window)) return UhhStatus::Unreadable;
        UhhReader r(window, at);
        u16 id = 0;
        if (r.begin(&id) != HistError::Ok) return UhhStatus::Corrupt;
        if (id == UHH_REC_MESSAGE) {
            // A message cut by a power loss is no message: the one before it is the last.
            UhhMessage m;
            if (decodeFields(r, &m) && r.end() == HistError::Ok) {
                slice_->lastMessage = at;
                return UhhStatus::Ok;
            }
        } else {
            u32 back = 0;
            if (r.flexInt(&back)) {
                if (back == 0) return UhhStatus::Ok;  // written before the file's first message
                if (back > at) return UhhStatus::Corrupt;
                u16 target = 0;
                if (recordIdAt(at - back, &target) != UhhStatus::Ok || target != UHH_REC_MESSAGE)
                    return UhhStatus::Corrupt;
                slice_->lastMessage = at - back;
                return UhhStatus::Ok;
            }
        }
        // A cut record or a wrong checksum only moves the search further back; other errors end
        // it.
        if (r.status() != HistError::Truncated && r.status() != HistError::BadChecksum) return UhhStatus::Corrupt;
        from = at;
    }
}

// Both id bounds are inclusive. No match, or a start past the last frame, gives frames_.size(),
// which callers must test before indexing.
std::size_t UhhFileWalker::cFindNextRecord(u16 first, u16 last, std::size_t from) const {
    for (std::size_t i = from; i < frames_.size(); ++i) {
        if (frames_[i].id >= first && frames_[i].id <= last) return i;
    }
    return frames_.size();
}

UhhStatus UhhFileWalker::cReadHistoryHeader() {
    const std::size_t i = cFindNextRecord(UHH_REC_HIST_HDR, UHH_REC_HIST_HDR, 0);
    if (i == frames_.size()) return UhhStatus::Corrupt;
    if (UhhStatus st = status(frames_[i]); st != UhhStatus::Ok) return st;
    UhhReader r = reader(frames_[i]);
    auto h = std::make_unique<UhhHistHdr>();
    if (!decodeFields(r, h.get()) || r.end() != HistError::Ok) return fromReader(r);
    // cReadSegmentHeader divides by this rate, so zero is refused before the header is stored.
    if (h->ticksPerSecond == 0) return UhhStatus::Corrupt;
    slice_->segment->hist->setHistHdr(std::move(h));
    return UhhStatus::Ok;
}

// Needs the group's history header for its tick rate.
UhhStatus UhhFileWalker::cReadSegmentHeader() {
    // Everything is collected in seg and handed to the segment only at the end. After a failure
    // the header thus stays null, and getBasicInfo will try again with the next call.
    std::size_t i = cFindNextRecord(UHH_REC_SEG_HDR, UHH_REC_SEG_HDR, 0);
    if (i == frames_.size()) return UhhStatus::Corrupt;
    if (UhhStatus st = status(frames_[i]); st != UhhStatus::Ok) return st;
    UhhReader r = reader(frames_[i]);
    auto seg = std::make_unique<UhhSegHdr>();
    UhhSegmentHeader details;
    if (!decodeFields(r, &details) || r.end() != HistError::Ok) return fromReader(r);
    for (std::size_t p = 0; p < details.pointTypes.size(); ++p) {
        // Point headers come in point order under four consecutive ids. Searching from i + 1 keeps
        // one frame from serving two points.
        i = cFindNextRecord(UHH_REC_PT_HDR, UHH_REC_PT_HDR + 3, i + 1);
        if (i == frames_.size()) return UhhStatus::Corrupt;
        if (UhhStatus st = status(frames_[i]); st != UhhStatus::Ok) return st;
        UhhReader pr = reader(frames_[i]);
        UhhPointHeader point;
        if (!decodeFields(pr, frames_[i].id, &point) || pr.end() != HistError::Ok) return fromReader(pr);
        if (!point.storage.valid()) return UhhStatus::Corrupt;
        for (auto& s : point.scale) s.scaleType = mapScaleType(s.scaleType);
        seg->totalAlarms = static_cast<u16>(seg->totalAlarms + point.alarmTypes.size());
        seg->points.push_back(std::move(point));
    }
    const f64 perSecond = slice_->segment->hist->histHdr()->ticksPerSecond;
    // Ticks become milliseconds: 50 ticks at 100 per second give 500.
    seg->intervalA = details.intervalA * 1000.0 / perSecond;
    seg->intervalB = details.intervalB * 1000.0 / perSecond;
    details.chartScaleType = mapScaleType(details.chartScaleType);
    seg->details = std::move(details);
    seg->layout = UhhLayout::from(seg->points);
    slice_->segment->header = std::move(seg);
    return UhhStatus::Ok;
}

// The last block's reference record, read whole.
UhhStatus UhhFileWalker::cVerifyRefData() {
    const Frame* f = nullptr;
    if (UhhStatus st = cFrameNextRecord(&f); st != UhhStatus::Ok) return st;
    if (f->id != UHH_REC_REF_DATA) return UhhStatus::Corrupt;
    UhhReader r = reader(*f);
    UhhReference ref;
    // Decoding into a scratch state leaves the walker's own state_ untouched by this check.
    UhhGroupState scratch;
    if (decodeReferenceFields(r, segHdr()->layout, &ref, &scratch) && r.end() == HistError::Ok) return UhhStatus::Ok;
    return readFailure(*f, r);
}

// Needs the scaffold and the segment header. A cut reference record in the only block is returned
// as EndOfData, as there is no earlier block to fall back on.
UhhStatus UhhFileWalker::checkLastBlock() {
    const int last = static_cast<int>(blocks_.size()) - 1;
    if (UhhStatus st = cLoad(last); st != UhhStatus::Ok) return st;
    cursor_ = 0;
    const UhhStatus st = cVerifyRefData();
    if (st != UhhStatus::EndOfData || last == 0) return st;
    // The reference record was cut by a power loss: the file ends where it began.
    slice_->fileSize = blocks_.back().offset;
    blocks_.pop_back();
    slice_->lastReference = blocks_.back().offset;
    current_ = kNoBlock;
    return UhhStatus::Ok;
}

UhhStatus UhhFileWalker::getBasicInfo() {
    // Every 50th call gives other tasks a tick to run, so that examining many slices in a row does
    // not hold the processor.
    if (++calls_ % kYieldEvery == 0) taskDelay(1);
    const long size = ios::iosLseek(fd_, 0, SEEK_END);
    // A failed seek counts as an empty file. The size must be set before the reads below, which
    // are bounded by it.
    slice_->fileSize = size > 0 ? static_cast<u64>(size) : 0;
    if (UhhStatus st = readHead(); st != UhhStatus::Ok) return st;
    if (UhhStatus st = scanTail(); st != UhhStatus::Ok) return st;
    if (!slice_->terminated && uhhEffectiveRevision(slice_->revision) >= kMessageRevision) {
        if (UhhStatus st = findLastMessage(); st != UhhStatus::Ok) return st;
    }
    // The headers are read from the first slice that gets this far, and later slices of the
    // segment reuse them.
    if (slice_->segment->header == nullptr) {
        UhhStatus st = createScaffold();
        if (st == UhhStatus::Ok) st = cLoad(kLeaderBlock);
        if (st == UhhStatus::Ok && slice_->segment->hist->histHdr() == nullptr) st = cReadHistoryHeader();
        if (st == UhhStatus::Ok) st = cReadSegmentHeader();
        if (st != UhhStatus::Ok) return st;
    }
    if (slice_->terminated) return UhhStatus::Ok;
    if (UhhStatus st = createScaffold(); st != UhhStatus::Ok) return st;
    if (UhhStatus st = checkLastBlock(); st != UhhStatus::Ok) return st;
    // Walk the last block to its end without values: the time of its last record is the end.
    UhhDataItem* bound = item_;
    const bool data = data_;
    // With no item bound the walk delivers no values to the caller. Both settings are restored
    // before the status is tested, so a failed walk does not lose them.
    item_ = nullptr;
    data_ = false;
    // The last block is looked up again because checkLastBlock may have removed one.
    UhhStatus st = cLoad(static_cast<int>(blocks_.size()) - 1);
    cursor_ = 0;
    if (st == UhhStatus::Ok) st = cReadRefData();
    if (st == UhhStatus::Ok) st = stepsForward(kUhhNoLimit);
    item_ = bound;
    data_ = data;
    if (st != UhhStatus::Ok) return st;
    slice_->end = slice_->latest = lastRecordTime_;
    f64 trailer = 0;
    if (interval_ > 0) {
        // The trailer is the time from the end to the next multiple of the interval after time_.
        // With interval 1000 and an end 300 after time_ it is 700; at 2300 it is first -1300, and
        // adding 2 * 1000 again gives 700.
        trailer = interval_ - (slice_->end - time_);
        if (trailer < 0) trailer += (std::floor(-trailer / interval_) + 1) * interval_;
    }
    slice_->trailer = trailer;
    return UhhStatus::Ok;
}

UhhStatus UhhFileWalker::prepareWalking(UhhDataItem* item, UhhMessageItem* message, bool data, bool messages) {
    item_ = item;
    message_ = message;
    data_ = data && item != nullptr;
    messages_ = messages;
    inLeader_ = inTrailer_ = false;
    // A walk for messages alone stops here; prevMsgRecord builds the scaffold when it needs it.
    if (!data_) return UhhStatus::Ok;
    if (UhhStatus st = createScaffold(); st != UhhStatus::Ok) return st;
    const UhhSegHdr* h = segHdr();
    if (h == nullptr) return UhhStatus::Corrupt;
    state_.reset(h->layout);
    const u16 n = h->numPoints();
    // The item's arrays grow but never shrink here, so entries left from a larger segment must be
    // marked below or they would pass for current values.
    if (item->points.size() < n) item->points.resize(n);
    for (std::size_t p = n; p < item->pointCount && p < item->points.size(); ++p) {
        for (auto& v : item->points[p].values) v.status = kUhhStatusGone;
    }
    item->pointCount = n;
    for (u16 p = 0; p < n; ++p) {
        UhhItemPoint& point = item->points[p];
        point.valueCount = h->layout.points[p].storage.minMax ? 2 : 1;
        if (point.values.size() < point.valueCount) point.values.resize(point.valueCount);
        for (std::size_t v = point.valueCount; v < point.values.size(); ++v)
            point.values[v].status = kUhhStatusUndefined;
    }
    item->clearMessages();
    return UhhStatus::Ok;
}

UhhStatus UhhFileWalker::prevMsgRecord(ENUM_UhhWalkCode* code, f64 limit) {
    auto none = [&] {
        // Running out of messages counts as reaching the limit only if the slice begins at or
        // before it. Otherwise the time down to the limit is not covered by this slice.
        if (slice_->earliest > limit) return UhhStatus::Unreadable;
        *code = UHH_WALK_LIMIT;
        return UhhStatus::Ok;
    };
    if (!scaffold_) {
        // Offset 0 can stand for no message because the file header lies there.
        if (slice_->lastMessage == 0) return none();
        messagePos_ = static_cast<i64>(slice_->lastMessage);
        if (UhhStatus st = createScaffold(); st != UhhStatus::Ok) return st;
    }
    if (messagePos_ < 0) messagePos_ = static_cast<i64>(slice_->lastMessage);
    if (messagePos_ == 0 || blocks_.empty()) return none();
    const u64 pos = static_cast<u64>(messagePos_);
    // Picks the last block that starts at or before the message. Frame positions are relative to
    // it, hence inBlock.
    int block = static_cast<int>(blocks_.size()) - 1;
    while (block >= 0 && blocks_[static_cast<std::size_t>(block)].offset > pos) --block;
    if (block < 0) return UhhStatus::Corrupt;  // messages follow the first reference record
    if (UhhStatus st = cLoad(block); st != UhhStatus::Ok) return st;
    const u64 inBlock = pos - blocks_[static_cast<std::size_t>(block)].offset;
    const auto f = std::find_if(frames_.begin(), frames_.end(), [&](const Frame& x) { return x.start == inBlock; });
    if (f == frames_.end() || f->id != UHH_REC_MESSAGE) return UhhStatus::Corrupt;
    if (UhhStatus st = status(*f); st != UhhStatus::Ok) return st;
    UhhReader r = reader(*f);
    f64 t = 0;
    if (UhhStatus st = cReadTix(*f, &r, &t); st != UhhStatus::Ok) return st;
    // messagePos_ is not moved here, so a later call with an earlier limit meets the same message
    // again.
    if (t <= limit) {
        *code = UHH_WALK_LIMIT;
        return UhhStatus::Ok;
    }
    UhhMessage m;
    const u64 recordEnd = blocks_[static_cast<std::size_t>(block)].offset + f->end;
    u32 length = 0;
    if (!r.flexInt(&length)) return readFailure(*f, r);
    // The length is checked against what is left of the record before the body is read, so a
    // damaged value cannot ask for more than the record holds.
    if (length > recordEnd - r.offset()) return UhhStatus::Corrupt;
    if (!r.bytes(&m.body, length) || !r.flexInt(&m.previousBack) || !r.flexInt(&m.category) || r.end() != HistError::Ok)
        return readFailure(*f, r);
    if (m.previousBack > pos) return UhhStatus::Corrupt;
    // With pos 5000 and previousBack 1200 the next call reads at 3800.
    messagePos_ = m.previousBack == 0 ? 0 : static_cast<i64>(pos - m.previousBack);
    *code = UHH_WALK_RECORD;
    // A message that is filtered out is still passed over. The caller gets UHH_WALK_RECORD and can
    // simply call again.
    if (t > messageLimit_ || (filter_ & m.category) == 0 || message_ == nullptr) return UhhStatus::Ok;
    message_->time = t;
    message_->category = static_cast<i32>(m.category);
    message_->body = std::move(m.body);
    *code = UHH_WALK_MESSAGE;
    return UhhStatus::Ok;
}

}  // namespace history
