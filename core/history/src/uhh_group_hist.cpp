// UhhGroupHist: refreshing the index of a group history and converting between pseudo-time and
// clock time.
#include "history/uhh_group_hist.h"

#include <algorithm>
#include <set>

#include "exchange/exchange.h"
#include "history/dre_task.h"
#include "history/uhh_file_walker.h"
#include "kernel/kernel.h"

namespace history {
namespace {

// Keeps an index of one group's history files as segments of consecutively numbered slices, and
// lays the slices out on a pseudo-time axis on which recording gaps are closed up. refresh() picks
// the newest runs of files, extends or rebuilds the index and calls place(), which reads the
// slices not yet complete and gives each an offset; finish() then derives the bounds of the whole
// history. clockTix() and subtractClock() work from those offsets alone, so they answer for the
// last refresh. Slices and segments store pointers and iterators to their own places, so elements
// must not move while the index grows.
constexpr u32 kSequenceModulus = 1u << 24;
constexpr int kFlushSeconds = 10;

// Sequence numbers are 24 bits wide and wrap, so 16777215 is followed by 0 without starting a new
// segment.
bool follows(u32 previous, u32 next) { return next == (previous + 1) % kSequenceModulus; }

// The state decides whether place() tries the file again: an Empty slice is read afresh on the
// next pass, while Corrupt and Unreadable ones are skipped.
UhhSliceState stateFor(UhhStatus st) {
    switch (st) {
        case UhhStatus::EndOfData: return UhhSliceState::Empty;
        case UhhStatus::Corrupt: return UhhSliceState::Corrupt;
        default: return UhhSliceState::Unreadable;
    }
}

}  // namespace

UhhGroupHist::UhhGroupHist(UhhSliceObserver* manager, std::string dir, u32 instrument, u32 lowestUhh, u32 highestUhh,
                           u32 group)
    : manager_(manager),
      dir_(std::move(dir)),
      lows_{instrument, lowestUhh, group},
      highs_{instrument, highestUhh, group} {}

// Goes through clear() so that the observer hears of each remaining slice, which means the
// observer has to outlive this object.
UhhGroupHist::~UhhGroupHist() { clear(); }

bool UhhGroupHist::match(const std::string& dir, u32 instrument, u32 lowestUhh, u32 highestUhh, u32 group) const {
    return dir == dir_ && lows_ == std::array<u32, 3>{instrument, lowestUhh, group} &&
           highs_ == std::array<u32, 3>{instrument, highestUhh, group};
}

// Adds the shift to offset as well, so pseudo-time minus offset still gives the file's own clock
// tick. Unset bounds keep their marker values, which a shift would turn into ordinary looking
// times.
void UhhGroupHist::sliceAddTixOffset(UhhSlice* s, f64 d) {
    if (s->start != kUhhNoStart) s->start += d;
    if (s->earliest != kUhhNoStart) s->earliest += d;
    if (s->end != kUhhNoEnd) s->end += d;
    if (s->latest != kUhhNoEnd) s->latest += d;
    s->offset += d;
}

// Computed from start, not from the old earliest, so repeated calls cannot subtract the leader
// twice.
void UhhGroupHist::sliceIncludeLeader(UhhSlice* s, bool b) {
    s->hasLeader = b;
    s->earliest = b ? s->start - s->leader : s->start;
}

void UhhGroupHist::sliceIncludeTrailer(UhhSlice* s, bool b) {
    s->hasTrailer = b;
    s->latest = b ? s->end + s->trailer : s->end;
}

UhhSlice* UhhGroupHist::firstSlice() {
    for (auto& seg : segments_) {
        if (!seg.slices.empty()) return &seg.slices.front();
    }
    return nullptr;
}

UhhSlice* UhhGroupHist::lastSlice() {
    for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
        if (!it->slices.empty()) return &it->slices.back();
    }
    return nullptr;
}

// Slices come back whatever their state, so callers check for readable ones themselves. crossed
// tells that a segment boundary was passed, and can be true even with a null result when only
// empty segments follow.
UhhSlice* UhhGroupHist::nextSlice(UhhSlice* s, bool* crossed) {
    *crossed = false;
    auto next = std::next(s->self);
    if (next != s->segment->slices.end()) return &*next;
    auto& segments = s->segment->hist->segments_;
    for (auto seg = std::next(s->segment->self); seg != segments.end(); ++seg) {
        *crossed = true;
        if (!seg->slices.empty()) return &seg->slices.front();
    }
    return nullptr;
}

UhhSlice* UhhGroupHist::prevSlice(UhhSlice* s, bool* crossed) {
    *crossed = false;
    if (s->self != s->segment->slices.begin()) return &*std::prev(s->self);
    auto& segments = s->segment->hist->segments_;
    for (auto seg = s->segment->self; seg != segments.begin();) {
        --seg;
        *crossed = true;
        if (!seg->slices.empty()) return &seg->slices.back();
    }
    return nullptr;
}

// The observer is told first, while the slice still exists; after the erase s is dangling. The
// segment stays in place even if this was its last slice.
void UhhGroupHist::dropSlice(UhhSlice* s) {
    if (manager_ != nullptr) manager_->sliceDeleted(s);
    s->segment->slices.erase(s->self);
}

void UhhGroupHist::clear() {
    for (auto& seg : segments_) {
        while (!seg.slices.empty()) dropSlice(&seg.slices.front());
    }
    segments_.clear();
}

// The recording task writes out what it holds; a task that does not answer in time is not waited
// for, and its late answer lands in a done flag that outlives this call.
void UhhGroupHist::flush() {
    xcb* drex = nullptr;
    if (attach_x("DREX", &drex) != EXCH_OK) return;
    // Half of the ten seconds in clock ticks: at 60 ticks per second this gives 300.
    const u32 half = static_cast<u32>(kFlushSeconds * sysClkRateGet() / 2);
    dreRequestAndWait(drex, DRE_REQ_FINAL_FLUSH, half);
}

bool UhhGroupHist::refresh() {
    flush();
    UhhFileList list(dir_, lows_.data(), highs_.data(), 3);
    const auto files = list.sort(3, true);
    if (files.empty()) {
        clear();
        return false;
    }
    std::size_t first = files.size() - 1;
    // Walks back from the newest file and counts the breaks in numbering. For 5, 6, 9, 10 the step
    // from 9 to 6 begins a second run; if kMaxRuns were 1, the walk would stop there and first
    // would stay at 9.
    for (std::size_t i = files.size() - 1, runs = 1; i > 0; --i) {
        if (!follows(files[i - 1]->numbers[3], files[i]->numbers[3])) {
            if (runs == kMaxRuns) break;
            ++runs;
        }
        first = i - 1;
    }
    std::set<u32> used;
    for (std::size_t i = first; i < files.size(); ++i) used.insert(files[i]->numbers[3]);

    std::size_t from = first;
    UhhSlice* newest = lastSlice();
    // The index can be extended only if its newest slice is still among the chosen files;
    // otherwise nothing ties old and new together and it is rebuilt from empty.
    if (newest != nullptr && used.count(newest->sequence) != 0) {
        for (UhhSlice* s = firstSlice();
             s != nullptr && (used.count(s->sequence) == 0 || s->state == UhhSliceState::Corrupt ||
                              s->state == UhhSliceState::Unreadable);
             s = firstSlice()) {
            dropSlice(s);
            std::erase_if(segments_, [](const UhhSegment& seg) { return seg.slices.empty(); });
        }
        while (from < files.size() && files[from]->numbers[3] != newest->sequence) ++from;
        ++from;
    } else {
        clear();
    }
    for (std::size_t i = from; i < files.size(); ++i) {
        const UhhFileName& f = *files[i];
        UhhSlice* previous = lastSlice();
        // A hole in the numbering starts a new segment, so within a segment each slice directly
        // follows the one before it.
        if (previous == nullptr || !follows(previous->sequence, f.numbers[3])) {
            auto& seg = segments_.emplace_back();
            seg.hist = this;
            seg.self = std::prev(segments_.end());
        }
        UhhSegment& seg = segments_.back();
        UhhSlice& s = seg.slices.emplace_back();
        s.self = std::prev(seg.slices.end());
        s.segment = &seg;
        s.sequence = f.numbers[3];
        s.path = f.subdir.empty() ? dir_ + "/" + f.name : dir_ + "/" + f.subdir + "/" + f.name;
    }
    const bool placed = place();
    std::size_t index = 0;
    for (auto& seg : segments_) {
        // The newest kKeptHeaders segments keep their full headers. With 5 segments and a value of
        // 2, indexes 0 to 2 would be stripped. This has to come after place(), which may have just
        // read the headers.
        if (index++ + kKeptHeaders < segments_.size() && seg.header != nullptr) seg.header->strip();
    }
    return placed;
}

bool UhhGroupHist::place() {
    UhhFileWalker walker;
    f64 running = 0;
    UhhSlice* previous = nullptr;
    UhhSlice* first = nullptr;
    for (auto& seg : segments_) {
        for (auto& slice : seg.slices) {
            UhhSlice* s = &slice;
            if (s->state == UhhSliceState::Corrupt || s->state == UhhSliceState::Unreadable) continue;
            // A complete slice is not read again. Its stored offset becomes the base for the
            // slices after it, and its last flag is cleared because finish() marks the last one
            // anew.
            if (s->state == UhhSliceState::Complete) {
                running = s->offset;
                s->last = false;
                if (first == nullptr) {
                    first = s;
                    s->first = true;
                    // Older slices may have been dropped since the last pass, so a slice that used
                    // to join its predecessor can now be the first and needs its leader back.
                    sliceIncludeLeader(s, true);
                }
                previous = s;
                continue;
            }
            // Read afresh: a growing file may have grown, an empty one may have got data.
            *s = UhhSlice{.segment = s->segment, .self = s->self, .path = s->path, .sequence = s->sequence};
            UhhStatus st = walker.open(s);
            if (st == UhhStatus::Ok) st = walker.getBasicInfo();
            walker.close();
            if (st != UhhStatus::Ok) {
                s->state = stateFor(st);
                continue;
            }
            s->state = s->terminated ? UhhSliceState::Complete : UhhSliceState::Readable;
            // Starts from the offset of the slices before it, so that start and previous->end
            // below are compared on the same axis.
            sliceAddTixOffset(s, running);
            if (previous == nullptr) {
                first = s;
                s->first = true;
                sliceIncludeLeader(s, true);
            } else {
                // A later readable file exists, so the previous one is taken as finished and will
                // not be read again.
                if (previous->state == UhhSliceState::Readable) previous->state = UhhSliceState::Complete;
                previous->last = false;
                // Slices that touch within one time segment join directly, so the leader and
                // trailer between them are left out.
                if (previous->timeSegment == s->timeSegment && s->start == previous->end) {
                    sliceIncludeTrailer(previous, false);
                    sliceIncludeLeader(s, false);
                } else {
                    // Puts the trailer and leader where the gap was. With previous end 1000,
                    // trailer 5, leader 3 and start 4000, d is -2992: start moves to 1008 and
                    // earliest to 1005, which is exactly the previous latest.
                    const f64 d = previous->end - s->start + previous->trailer + s->leader;
                    sliceAddTixOffset(s, d);
                    running += d;
                    sliceIncludeTrailer(previous, true);
                    sliceIncludeLeader(s, true);
                }
            }
            previous = s;
        }
    }
    // Without a single readable slice the bounds keep their former values, and refresh() reports
    // false.
    if (previous == nullptr) return false;
    finish(first, previous);
    return true;
}

void UhhGroupHist::finish(UhhSlice* first, UhhSlice* last) {
    last->last = true;
    sliceIncludeTrailer(last, true);
    latest_ = last->latest;
    finalMode_ = last->endMode;
    earliest_ = first->earliest;
    earliestFinal_ = earliest_;
    if (segments_.size() == 1) return;
    // Starts at the latest time and moves back over the newest segments whose headers have the
    // same value shape as the last one. The first segment that differs, or has no header, ends the
    // search, even if older ones match again.
    earliestFinal_ = latest_;
    const UhhSegHdr* shape = segments_.back().header.get();
    for (auto seg = segments_.rbegin(); seg != segments_.rend(); ++seg) {
        if (shape == nullptr || seg->header == nullptr || !seg->header->sameValueShape(*shape)) break;
        for (const auto& s : seg->slices) {
            if (s.readable()) earliestFinal_ = std::min(earliestFinal_, s.earliest);
        }
    }
}

// Uses the offset of the last readable slice that begins at or before pt. With slices at 0 (offset
// 0) and 1005 (offset -2992), 1006 becomes 3998.
f64 UhhGroupHist::clockTix(f64 pt) const {
    const UhhSlice* applies = nullptr;
    for (const auto& seg : segments_) {
        for (const auto& s : seg.slices) {
            if (!s.readable()) continue;
            if (applies == nullptr || s.earliest <= pt) applies = &s;  // before the first: its offset
            if (s.earliest > pt) return pt - applies->offset;
        }
    }
    return applies == nullptr ? pt : pt - applies->offset;
}

// Steps back by a period of clock time, counting the gaps that pseudo-time leaves out. The result
// stops at the earliest readable slice.
f64 UhhGroupHist::subtractClock(f64 pt, f64 period) const {
    std::vector<const UhhSlice*> slices;
    for (const auto& seg : segments_) {
        for (const auto& s : seg.slices) {
            if (s.readable()) slices.push_back(&s);
        }
    }
    std::size_t i = slices.size();
    while (i > 0 && slices[i - 1]->earliest > pt) --i;
    if (i == 0) return pt - period;
    const UhhSlice* s = slices[--i];
    for (;;) {
        const f64 span = pt - s->earliest;
        if (period <= span) return pt - period;
        period -= span;
        pt = s->earliest;
        if (i == 0) return pt;
        const UhhSlice* earlier = slices[--i];
        // The offset difference is the clock time lost between the slices. From 1105 with period
        // 500, a slice starting at 1005 uses up 100; offsets 0 and -2992 give a gap of 2992, more
        // than the remaining 400, so the answer is 1005. A clock set back gives a negative gap,
        // which is not counted.
        const f64 gap = earlier->offset - s->offset;
        if (gap > 0) {
            if (gap > period) return pt;
            period -= gap;
        }
        s = earlier;
    }
}

// Drops descriptive data but keeps the points and their storage, because sameValueShape() still
// compares stripped headers.
void UhhSegHdr::strip() {
    details.reset();
    for (auto& p : points) {
        p.descriptor.clear();
        p.units.clear();
        p.closedText.clear();
        p.openText.clear();
        p.alarmTypes.clear();
    }
}

bool UhhSegHdr::sameValueShape(const UhhSegHdr& other) const {
    if (points.size() != other.points.size()) return false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].storage.minMax != other.points[i].storage.minMax) return false;
    }
    return true;
}

}  // namespace history
