// UhhWalker: walking and positioning across the slices of a group history.
#include "history/uhh_walker.h"

namespace history {

UhhWalker::UhhWalker(UhhGroupHist* hist, UhhDataItem* item, bool messages)
    : hist_(hist), item_(item), messages_(messages), data_(true) {}

// Walks messages only. No data item is given, which is why the counting code tests item_ before
// using it.
UhhWalker::UhhWalker(UhhGroupHist* hist, UhhMessageItem* message)
    : hist_(hist), messages_(true), data_(false), message_(message) {}

UhhStatus UhhWalker::moveToFile(UhhSlice* slice) {
    UhhStatus st = decoder_.open(slice);
    if (st != UhhStatus::Ok) return st;
    // Set only after the file has opened, so a failed open leaves the walker pointing at the slice
    // it came from.
    current_ = slice;
    st = decoder_.prepareWalking(item_, message_, data_, messages_);
    // The walker keeps its own copy of the filter and hands it to the decoder again for each file,
    // so a mask set once holds for the whole walk.
    decoder_.setMessageFilter(filter_);
    if (slice->segment != segment_) {
        segment_ = slice->segment;
        // The header is copied, not pointed to, and only when the segment changes. The copy
        // outlives the slice, as sliceDeleted() leaves it alone.
        segHdr_ = slice->segment->header != nullptr ? std::make_unique<UhhSegHdr>(*slice->segment->header) : nullptr;
    }
    return st;
}

void UhhWalker::setMessageAcquisition(bool on) {
    messages_ = on;
    decoder_.setMessageAcquisition(on);
}

void UhhWalker::setMessageFilter(u32 mask) {
    filter_ = mask;
    decoder_.setMessageFilter(mask);
}

void UhhWalker::sliceDeleted(const UhhSlice* slice) {
    if (slice != current_) return;
    // The decoder must let go of the slice before the pointers to it are dropped. Clearing
    // segment_ also makes the next moveToFile() copy its header afresh, even if a new segment
    // lands at the old address.
    decoder_.close();
    current_ = nullptr;
    segment_ = nullptr;
}

UhhSlice* UhhWalker::neighbour(UhhSlice* from, bool forward, int* crossed) {
    UhhSlice* s = from;
    do {
        bool c = false;
        s = forward ? UhhGroupHist::nextSlice(s, &c) : UhhGroupHist::prevSlice(s, &c);
        // Crossings add up over the unreadable slices skipped on the way and are never reset here,
        // so callers start the count at zero. The result is null once the history runs out.
        if (c) ++*crossed;
    } while (s != nullptr && !s->readable());
    return s;
}

// Counts what lies between two neighbouring slices, in the order the walk meets them.
void UhhWalker::countBoundary(const UhhSlice& earlier, const UhhSlice& later, bool forward) {
    if (item_ == nullptr) return;
    // From time segment 3 to 4 is one step; from 3 to 6 is one jump, whatever its size. The
    // subtraction is done in 64 bits so that a later number below the earlier one comes out
    // negative and counts as neither.
    const i64 step = static_cast<i64>(later.timeSegment) - earlier.timeSegment;
    const bool discontinuity = step > 0;
    if (discontinuity) {
        if (step > 1) {
            ++item_->timeSegmentJumps;
        } else {
            ++item_->timeSegmentSteps;
        }
    }
    // Forward the file being left is the earlier one, backward the later one: its own start and
    // end modes count, and so does the change across the boundary.
    const UhhSlice& left = forward ? earlier : later;
    int modes = earlier.endMode != later.startMode ? 1 : 0;
    if (forward && left.startMode != left.endMode) ++modes;
    if (!forward && earlier.endMode != earlier.startMode) ++modes;
    item_->modeChanges += modes;
    // A trailer before the boundary or a leader after it counts as a gap only when no time-segment
    // change and no mode change has been found there.
    if ((earlier.hasTrailer || later.hasLeader) && !discontinuity && modes == 0) ++item_->gaps;
}

UhhStatus UhhWalker::nextDataRecord(ENUM_UhhWalkCode* code, f64 limit) {
    if (!decoder_.isOpen()) return UhhStatus::Unreadable;
    UhhStatus st = decoder_.nextDataRecord(code, limit);
    // Only the end of the current file leads on to the next slice; a record, a limit or an error
    // goes straight back to the caller.
    if (st != UhhStatus::EndOfData) return st;
    int crossed = 0;
    UhhSlice* next = neighbour(current_, true, &crossed);
    if (next == nullptr) return UhhStatus::EndOfData;
    // One move counts as one segment change, even when skipped slices made it cross several
    // segments.
    if (item_ != nullptr && crossed > 0) ++item_->segmentChanges;
    // The boundary has to be counted before moveToFile() replaces current_, which is still the
    // slice being left.
    countBoundary(*current_, *next, true);
    if ((st = moveToFile(next)) != UhhStatus::Ok) return st;
    if ((st = decoder_.setTixEarliest()) != UhhStatus::Ok) return st;
    *code = UHH_WALK_RECORD;
    return UhhStatus::Ok;
}

UhhStatus UhhWalker::prevDataRecord(ENUM_UhhWalkCode* code, f64 limit, bool peek) {
    if (!decoder_.isOpen()) return UhhStatus::Unreadable;
    UhhStatus st = decoder_.prevDataRecord(code, limit, peek);
    // Going backward, Unreadable is the answer that leads on to the previous slice, where the
    // forward walk uses EndOfData.
    if (st != UhhStatus::Unreadable) return st;
    int crossed = 0;
    UhhSlice* previous = neighbour(current_, false, &crossed);
    if (previous == nullptr) return UhhStatus::Unreadable;
    if (item_ != nullptr && crossed > 0) ++item_->segmentChanges;
    // The earlier slice is passed first in both directions; the flag alone tells which way the
    // walk goes.
    countBoundary(*previous, *current_, false);
    if ((st = moveToFile(previous)) != UhhStatus::Ok) return st;
    if ((st = decoder_.setTixLatest()) != UhhStatus::Ok) return st;
    *code = UHH_WALK_RECORD;
    return UhhStatus::Ok;
}

UhhStatus UhhWalker::prevMsgRecord(ENUM_UhhWalkCode* code, f64 limit) {
    // A closed decoder is normal here: it means the last call stopped at a slice without messages.
    // It is treated like a file that has run out, so the walk goes on from current_.
    UhhStatus st = decoder_.isOpen() ? decoder_.prevMsgRecord(code, limit) : UhhStatus::Unreadable;
    if (st != UhhStatus::Unreadable || current_ == nullptr) return st;
    int crossed = 0;
    UhhSlice* previous = neighbour(current_, false, &crossed);
    if (previous == nullptr || uhhEffectiveRevision(previous->revision) < 34) return UhhStatus::Unreadable;
    if (previous->lastMessage != 0) {
        if ((st = moveToFile(previous)) != UhhStatus::Ok) return st;
        if ((st = decoder_.setTixLatest()) != UhhStatus::Ok) return st;
        *code = UHH_WALK_RECORD;  // nothing delivered yet: the caller asks again
        return UhhStatus::Ok;
    }
    // A slice without messages is passed without opening its file. It becomes current_ with the
    // decoder closed, so the next call steps to the slice before it, and the limit is tested
    // against its start because no record can supply a time.
    decoder_.close();
    current_ = previous;
    *code = previous->start <= limit ? UHH_WALK_LIMIT : UHH_WALK_RECORD;
    return UhhStatus::Ok;
}

UhhStatus UhhWalker::setTix(int* segmentsCrossed, f64 t) {
    *segmentsCrossed = 0;
    UhhSlice* found = nullptr;
    const bool open = decoder_.isOpen() && current_ != nullptr;
    // An instant shared by two slices belongs to the later one. With slices 0 to 100 and 100 to
    // 200, 100 falls in the second; 200 is accepted only because that slice is the last.
    auto holds = [t](const UhhSlice& s) { return t < s.latest || (s.last && t == s.latest); };
    if (open && t >= current_->earliest) {
        if (holds(*current_)) {
            found = current_;
        } else {
            for (UhhSlice* s = neighbour(current_, true, segmentsCrossed); s != nullptr;
                 s = neighbour(s, true, segmentsCrossed)) {
                if (holds(*s)) {
                    found = s;
                    break;
                }
            }
            if (found == nullptr) return UhhStatus::EndOfData;
        }
    } else {
        // The search goes from new to old, starting at the open slice when t lies before it, else
        // at the newest slice, and stops at the first one that starts at or before t.
        UhhSlice* s = open ? current_ : hist_->lastSlice();
        if (s == nullptr) return UhhStatus::NoHistory;
        if (!s->readable()) s = neighbour(s, false, segmentsCrossed);
        for (; s != nullptr; s = neighbour(s, false, segmentsCrossed)) {
            if (s->earliest <= t) {
                found = s;
                break;
            }
        }
        if (found == nullptr) return UhhStatus::Unreadable;
    }
    // The file is opened again only when needed. The second test matters because prevMsgRecord()
    // can leave current_ set with the decoder closed.
    if (found != current_ || !decoder_.isOpen()) {
        if (UhhStatus st = moveToFile(found); st != UhhStatus::Ok) return st;
    }
    return decoder_.setTix(t);
}

UhhStatus UhhWalker::setTixEarliest(f64* out) {
    UhhSlice* s = hist_->firstSlice();
    if (s == nullptr) return UhhStatus::NoHistory;
    int crossed = 0;
    if (!s->readable()) s = neighbour(s, true, &crossed);
    for (; s != nullptr; s = neighbour(s, true, &crossed)) {
        // A slice that fails to open or to position is passed over, so the walk starts at the
        // oldest slice that works. Crossings on the way are not counted in the item.
        if (moveToFile(s) == UhhStatus::Ok && decoder_.setTixEarliest() == UhhStatus::Ok) break;
    }
    if (s == nullptr) return UhhStatus::NoHistory;
    if (data_ && item_ != nullptr) {
        // Copied before the loop so that the limit stays fixed while records are decoded into the
        // item.
        const f64 target = item_->startTime;
        ENUM_UhhWalkCode code = UHH_WALK_RECORD;
        UhhStatus st = UhhStatus::Ok;
        do {
            st = decoder_.nextDataRecord(&code, target);
        } while (st == UhhStatus::Ok && code == UHH_WALK_RECORD);
        *out = item_->startTime;
    } else {
        *out = s->earliest;
    }
    return UhhStatus::Ok;
}

UhhStatus UhhWalker::setTixLatest(f64* out) {
    UhhSlice* s = hist_->lastSlice();
    if (s == nullptr) return UhhStatus::NoHistory;
    int crossed = 0;
    if (!s->readable()) s = neighbour(s, false, &crossed);
    // The same search from the newest slice backward, but without decoding on to a target: the
    // position is already the last one.
    for (; s != nullptr; s = neighbour(s, false, &crossed)) {
        if (moveToFile(s) == UhhStatus::Ok && decoder_.setTixLatest() == UhhStatus::Ok) break;
    }
    if (s == nullptr) return UhhStatus::NoHistory;
    *out = data_ && item_ != nullptr ? item_->startTime : s->latest;
    return UhhStatus::Ok;
}

std::optional<f64> UhhWalker::sampleInForce() const {
    // Having a current slice is not enough, since its decoder may be closed, and while the decoder
    // reports a leader no sample time is given.
    if (current_ == nullptr || !decoder_.isOpen() || decoder_.leader()) return std::nullopt;
    return decoder_.sampleTime();
}

}  // namespace history
