// UhhNav: times, positions, headers, data items, messages and the summary of a history.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/be.h"
#include "history/uhh_nav_mgr.h"
#include "kernel/kernel.h"
#include "systime/system_ticks.h"

namespace history {
namespace {

// Answers the requests made to one open history: each handler reads its parameters from the
// request, writes fields to the reply and returns a status. A position command places the walker,
// and item requests then step it through the records, which gather in a_ and are condensed into b_
// for the reply. position_ is kept in milliseconds while the walker counts ticks, so tix() and
// msPerTick_ stand at each crossing. A failed move sets invalid_, and data requests are refused
// until a position is set again.
constexpr f64 kPauseEvery = 25;  // system ticks of item reading between two pauses
constexpr int kPauseTicks = 2;   // clock ticks

// Decides between the short and the long form of an item. It has to test every field that resItem
// writes only in the long form, or a value other than zero would be lost without notice. Only the
// points that will be sent are looked at, so the caller passes the capped count.
bool hasEvent(const UhhDataItem& item, u16 points) {
    if (item.messageCount() > 0 || item.segmentChanges != 0 || item.timeSegmentSteps != 0 ||
        item.timeSegmentJumps != 0 || item.modeChanges != 0 || item.gaps != 0 || item.lostData || item.beforeStart ||
        item.afterEnd)
        return true;
    for (u16 p = 0; p < points; ++p) {
        const UhhItemPoint& point = item.points[p];
        if (std::any_of(point.changeCounts.begin(), point.changeCounts.end(), [](i32 c) { return c != 0; }))
            return true;
        for (u8 v = 0; v < point.valueCount; ++v) {
            if (point.values[v].statusChanges != 0) return true;
        }
    }
    return false;
}

void writeString(UhhFieldWriter& w, const std::u16string& s) { w.string(s); }

}  // namespace

// ---- Times and positions ------------------------------------------------------------------------

UhhStatus UhhNav::readyForData() {
    // Data needs both an active history and a valid position. Requests about the history as a
    // whole ask only refreshed(), so they still work after a failed move.
    const UhhStatus st = setActive();
    if (st != UhhStatus::Ok) return st;
    return invalid_ ? UhhStatus::NoHistory : UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetEarliest() {
    if (!refreshed()) return UhhStatus::NoHistory;
    resultI56(0, earliest_);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetEarliestSNP() {
    if (!refreshed()) return UhhStatus::NoHistory;
    resultI56(0, earliestFinal_);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetLatest() {
    if (!refreshed()) return UhhStatus::NoHistory;
    resultI56(0, latest_);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetPseudotime() {
    // Unlike the earliest and latest times, the position means nothing after a failed move, so
    // invalid_ is tested as well.
    if (!refreshed() || invalid_) return UhhStatus::NoHistory;
    resultI56(0, position_);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetFinalRecStat() {
    if (!refreshed()) return UhhStatus::NoHistory;
    result(0, finalMode_);
    return UhhStatus::Ok;
}

// 33 the earliest data, 34 the latest, 35 a given pseudo-time.
UhhStatus UhhNav::position(int how) {
    UhhStatus st = setActive();
    // The state decides here, not the status: with the history active the walker is moved, and its
    // own status becomes the answer.
    if (state_ != State::Active) return st;
    f64 t = 0;
    int crossed = 0;
    if (how == 33) {
        st = walker_->setTixEarliest(&t);
    } else if (how == 34) {
        st = walker_->setTixLatest(&t);
    } else {
        st = walker_->setTix(&crossed, tix(paramI56(0)));
    }
    if (st != UhhStatus::Ok) {
        // position_ keeps its old number although the walker may have moved, so the mark is what
        // stops later reads.
        invalid_ = true;
        return st;
    }
    // A given time is kept exactly as sent, including the part below a tick; the earliest and
    // latest come from the walker in ticks and are converted.
    position_ = how == 35 ? paramI56(0) : t * msPerTick_;
    invalid_ = false;
    if (how == 35) {
        // A given time is already known to the client, so the answer is the walker's crossed value
        // in the result field instead of a time.
        store_be<i32>(head_ + UHH_RES_RESULT, crossed);
    } else {
        resultI56(0, position_);
    }
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgSetEarliest() { return position(33); }
UhhStatus UhhNav::msgSetLatest() { return position(34); }
UhhStatus UhhNav::msgSetPseudotime() { return position(35); }

UhhStatus UhhNav::msgPtimeToTime() {
    if (!refreshed()) return UhhStatus::NoHistory;
    const f64 t = paramI56(0);
    const f64 whole = tix(t);
    // The clock is looked up for a whole tick and the rest of the milliseconds is added back. If a
    // tick were 10 ms and 1234 gave tick 123, the answer would be the clock time of tick 123 plus
    // 4 ms.
    resultI56(0, hist_->clockTix(whole) * msPerTick_ + (t - whole * msPerTick_));
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgSubtractClock() {
    if (!refreshed()) return UhhStatus::NoHistory;
    // The offsets are in bytes: a 56-bit number takes seven, so the second parameter starts at 7.
    resultI56(0, hist_->subtractClock(tix(paramI56(0)), tix(paramI56(7))) * msPerTick_);
    return UhhStatus::Ok;
}

// ---- Headers ------------------------------------------------------------------------------------

UhhStatus UhhNav::msgGetSegHdr() {
    if (UhhStatus st = readyForData(); st != UhhStatus::Ok) return st;
    const UhhSegHdr* h = segHdr();
    if (h == nullptr) return UhhStatus::NoHistory;
    UhhFieldWriter w(&reply_);
    // The count is capped just as in the point requests, so each index below the count answered
    // here is accepted there.
    w.u16v(cappedPoints(h->numPoints()));
    w.u16v(h->totalAlarms);
    w.i56(h->intervalA);
    w.i56(h->intervalB);
    // Tells the client whether the details exist; without them msgGetSegOther and msgGetPointOther
    // answer NoHistory.
    w.boolean(h->details.has_value());
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetSegOther() {
    if (UhhStatus st = readyForData(); st != UhhStatus::Ok) return st;
    const UhhSegHdr* h = segHdr();
    if (h == nullptr || !h->details) return UhhStatus::NoHistory;
    const UhhSegmentHeader& d = *h->details;
    UhhFieldWriter w(&reply_);
    // The fields carry no names, so their order and widths are the format itself. Moving or
    // inserting one shifts all that follow for the reader.
    writeString(w, d.version);
    w.u8v(d.nameFlag);
    for (const auto* s : {&d.name, &d.descriptor, &d.third}) writeString(w, *s);
    w.u8v(d.zero);
    for (const auto* s : {&d.language, &d.country, &d.zone}) writeString(w, *s);
    w.i32v(d.zoneOffsetMs);
    writeString(w, d.dstStart);
    writeString(w, d.dstEnd);
    for (u8 v : {d.dstEnabled, d.gridType, d.majorDivisions, d.minorDivisions, d.chartScaleType}) w.u8v(v);
    for (const auto& c : d.chart) {
        w.d64(c.spanLow);
        w.d64(c.spanHigh);
        w.f32v(c.zoneLow);
        w.f32v(c.zoneHigh);
    }
    return UhhStatus::Ok;
}

// A point index at or above the point count is a command the navigator cannot answer: 3.
UhhStatus UhhNav::msgGetPointHdr() {
    if (UhhStatus st = readyForData(); st != UhhStatus::Ok) return st;
    const UhhSegHdr* h = segHdr();
    if (h == nullptr) return UhhStatus::NoHistory;
    const u16 index = load_be<u16>(req_ + UHH_REQ_PARAM);
    if (index >= cappedPoints(h->numPoints())) return UhhStatus::BadCommand;
    const UhhPointHeader& p = h->points[index];
    UhhFieldWriter w(&reply_);
    w.u8v(p.type);
    w.u16v(p.number);
    w.u8v(p.pvFormatFlag);
    w.u8v(p.storage.minMax ? 2 : 1);
    w.boolean(h->details.has_value());
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetPointOther() {
    if (UhhStatus st = readyForData(); st != UhhStatus::Ok) return st;
    const UhhSegHdr* h = segHdr();
    if (h == nullptr) return UhhStatus::NoHistory;
    const u16 index = load_be<u16>(req_ + UHH_REQ_PARAM);
    if (index >= cappedPoints(h->numPoints())) return UhhStatus::BadCommand;
    if (!h->details) return UhhStatus::NoHistory;
    const UhhPointHeader& p = h->points[index];
    UhhFieldWriter w(&reply_);
    for (const auto* s : {&p.descriptor, &p.units, &p.closedText, &p.openText}) writeString(w, *s);
    w.u8v(p.pvFormat);
    w.u8v(p.resolution);
    // The count travels in one byte, so at most 255 types are sent, and the loop uses the capped
    // number to keep count and list in step: 300 types give a count of 255 and 255 entries.
    const u8 alarms = static_cast<u8>(std::min<std::size_t>(p.alarmTypes.size(), 0xFF));
    w.u8v(alarms);
    for (u8 i = 0; i < alarms; ++i) w.u8v(p.alarmTypes[i]);
    for (int s = 0; s < 2; ++s) {
        const UhhPointScale& sc = p.scale[static_cast<std::size_t>(s)];
        w.u8v(sc.colour);
        w.d64(sc.spanLow);
        w.d64(sc.spanHigh);
        w.f32v(sc.zoneLow);
        w.f32v(sc.zoneHigh);
        w.u8v(sc.scaleType);
        w.u8v(sc.majorDivisions);
        // The minor divisions are kept in the point and not in its scales: minorA goes with the
        // first scale, minorB with the second.
        w.u8v(s == 0 ? p.minorA : p.minorB);
    }
    return UhhStatus::Ok;
}

// ---- Data items ---------------------------------------------------------------------------------

void UhhNav::resItem(const UhhDataItem& item) {
    // Appends to the reply, so a run of items is written one behind the other. The event flag
    // comes first because it tells the reader which fields follow; the counts, flags and messages
    // are written only when it is set.
    const u16 points = cappedPoints(item.pointCount);
    const bool e = hasEvent(item, points);
    UhhFieldWriter w(&reply_);
    w.boolean(e);
    w.i56(item.startTime);
    w.i56(item.endTime);
    w.i32v(item.sampleCount);
    w.u8v(static_cast<u8>(item.recordingMode));
    if (e) {
        for (i32 c : {item.segmentChanges, item.timeSegmentSteps, item.timeSegmentJumps, item.modeChanges, item.gaps})
            w.i32v(c);
        for (bool f : {item.lostData, item.beforeStart, item.afterEnd}) w.boolean(f);
    }
    w.u16v(points);
    for (u16 p = 0; p < points; ++p) {
        const UhhItemPoint& point = item.points[p];
        for (u8 b : point.bits) w.u8v(b != 0 ? 1 : 0);
        w.u8v(point.valueCount);
        if (e) {
            for (i32 c : point.changeCounts) w.i32v(c);
        }
        for (u8 v = 0; v < point.valueCount; ++v) {
            w.d64(point.values[v].value);
            w.u8v(point.values[v].status);
            if (e) w.i32v(point.values[v].statusChanges);
        }
    }
    if (e) {
        w.i32v(item.messageCount());
        for (const auto& m : item.messages) w.bytes(m);
    }
}

// Moves what A collected into B's list, which stays in time order.
void UhhNav::collectMessages(bool forward) {
    auto& into = b_->messages;
    for (auto& m : a_->messages) {
        // Mode 2 keeps the earliest message of the item and mode 3 the latest, whatever the
        // direction. Walking forward the earliest is met first and is held, walking backward it is
        // met last and replaces the others; mode 3 is the mirror image.
        const bool keepFirst = (messageMode_ == 2 && forward) || (messageMode_ == 3 && !forward);
        if (messageMode_ == 1) {
            if (forward) {
                into.push_back(std::move(m));
                // When the list is full both directions keep the newest messages: forward the
                // oldest entry is removed, backward the incoming one is older than all others and
                // is dropped.
                if (into.size() > kMaxMessages) into.erase(into.begin());
            } else if (into.size() < kMaxMessages) {
                into.insert(into.begin(), std::move(m));
            }
        } else if (keepFirst) {
            if (into.empty()) into.push_back(std::move(m));
        } else {
            into.clear();
            into.push_back(std::move(m));
        }
    }
    a_->clearMessages();
}

void UhhNav::noteSampleInForce() {
    const std::optional<f64> sample = walker_->sampleInForce();
    // 0 stands for no sample in force, as msgGetItemSamples reports it.
    itemSample_ = sample ? *sample * msPerTick_ : 0;
}

UhhStatus UhhNav::getItemForward() {
    UhhDataItem& a = *a_;
    UhhDataItem& b = *b_;
    a.clearCumulative();
    b.clearMessages();
    // The position moves before the walk and stays moved if the walk fails, which is why
    // msgGetItems remembers the last position reached. From 60000 with an interval of 1000 the
    // item covers 60000 to 61000.
    position_ += interval_;
    const f64 target = tix(position_);
    bool sampled = false;
    i32 segmentsSeen = 0;
    for (;;) {
        const i32 before = a.sampleCount;
        ENUM_UhhWalkCode code = UHH_WALK_RECORD;
        const UhhStatus st = walker_->nextDataRecord(&code, target);
        if (st != UhhStatus::Ok) {
            invalid_ = true;
            return st;
        }
        if (code == UHH_WALK_LIMIT) break;
        // The count rises only when the record brought a sample. The first one in the item
        // replaces the values in b, so that minimum and maximum start from it; later ones are
        // merged.
        if (minmax_ && a.sampleCount > before) {
            if (!sampled) {
                b.copyCurrent(a, true);
                b.copyValues(a, true);
                sampled = true;
            } else {
                if (a.segmentChanges > segmentsSeen) b.copyCurrent(a, true);
                b.minmax(a, true);
            }
            segmentsSeen = a.segmentChanges;
        }
        if (a.messageCount() > 0) collectMessages(true);
    }
    // a keeps its start in ticks, ready for the next item, while the times of b are in
    // milliseconds.
    a.startTime = target;
    b.copyCurrent(a, minmax_);
    b.copyCumulative(a);
    // Copying here would overwrite the minimum and maximum gathered in the loop. Without a sample
    // in the item, b takes the values still in force from before.
    if (!(minmax_ && sampled)) b.copyValues(a, minmax_);
    noteSampleInForce();
    b.startTime = position_ - interval_;
    b.endTime = position_;
    return UhhStatus::Ok;
}

UhhStatus UhhNav::getItemBackward() {
    UhhDataItem& a = *a_;
    UhhDataItem& b = *b_;
    a.clearCumulative();
    b.clearMessages();
    // Walking backward, a holds the values at the item's end before the first step, so they and
    // the sample in force must be taken now. The forward walk has them only after its loop.
    b.copyCurrent(a, minmax_);
    b.copyValues(a, minmax_);
    noteSampleInForce();
    b.endTime = position_;
    position_ -= interval_;
    b.startTime = position_;
    const f64 target = tix(position_);
    for (;;) {
        ENUM_UhhWalkCode code = UHH_WALK_RECORD;
        UhhStatus st = walker_->prevDataRecord(&code, target, minmax_);
        // The walk can stop ahead of a record only when asked to by its last argument. The values
        // a holds are merged at that point, and the second call, with false, carries on.
        if (st == UhhStatus::Ok && code == UHH_WALK_AHEAD) {
            if (a.sampleCount > 0) b.minmax(a, false);
            st = walker_->prevDataRecord(&code, target, false);
        }
        if (st != UhhStatus::Ok) {
            invalid_ = true;
            return st;
        }
        if (code == UHH_WALK_LIMIT) break;
        if (a.messageCount() > 0) collectMessages(false);
    }
    a.startTime = target;
    b.copyCumulative(a);
    return UhhStatus::Ok;
}

// 44 answers one item, 45 a run of them. A run that meets an error after delivering items, or
// that would pass what the 24-bit length can say, answers the items delivered and stands where the
// last one ended.
UhhStatus UhhNav::msgGetItems() {
    const bool run = req_[UHH_REQ_CMD] == 45;
    const u16 wanted = run ? load_be<u16>(req_ + UHH_REQ_PARAM) : 1;
    if (UhhStatus st = readyForData(); st != UhhStatus::Ok) return st;
    u16 delivered = 0;
    // The list is rebuilt together with the items and gets one entry per delivered item, so the
    // answer to 53 lines up with this reply.
    itemSamples_.clear();
    f64 lastPause = get_elapsed_ticks();
    UhhStatus st = UhhStatus::Ok;
    f64 reached = position_;
    while (delivered < wanted) {
        st = direction_ == 1 ? getItemForward() : getItemBackward();
        if (st != UhhStatus::Ok) break;
        const std::size_t before = reply_.size();
        resItem(*b_);
        // The size is known only once the item is written, so an item that does not fit is cut off
        // again and the reply ends at the one before.
        if (UHH_RES_HEADER + reply_.size() > kUhhMaxPayload) {
            reply_.resize(before);
            st = UhhStatus::NoMemory;
            break;
        }
        reached = position_;
        itemSamples_.push_back(itemSample_);
        ++delivered;
        // A long run gives the processor to other tasks now and then. The time is taken again
        // after the delay, so the delay itself does not count as reading.
        if (run && get_elapsed_ticks() - lastPause > kPauseEvery) {
            taskDelay(kPauseTicks);
            lastPause = get_elapsed_ticks();
        }
    }
    if (run) store_be<u16>(head_ + UHH_RES_RESULT, delivered);
    if (st == UhhStatus::Ok) return st;
    // A single item has nothing to fall back on, nor has a run that delivered nothing. After some
    // items, a status below NoHistory other than NoMemory is still reported as an error, and the
    // items are discarded.
    if (!run || delivered == 0 || (st < UhhStatus::NoHistory && st != UhhStatus::NoMemory)) {
        reply_.clear();
        return st;
    }
    int crossed = 0;
    // The item that failed or did not fit has already moved the walker, so it is set back to the
    // end of the last delivered item. Otherwise the next request would skip records.
    const UhhStatus back = walker_->setTix(&crossed, tix(reached));
    if (back != UhhStatus::Ok) {
        reply_.clear();
        return back;
    }
    position_ = reached;
    invalid_ = false;
    return UhhStatus::Ok;
}

// 52 moves the position back to the time of the sample in force there, so that items read from it
// end at a recorded sample; in a file's leader (before its reference) it stays. Answers the position.
UhhStatus UhhNav::msgSetSampleInForce() {
    if (UhhStatus st = readyForData(); st != UhhStatus::Ok) return st;
    if (traceMode_ == 0) return UhhStatus::NoHistory;
    const std::optional<f64> sample = walker_->sampleInForce();
    // The position only ever moves back. If a tick were 10 ms, position 1234 with the sample at
    // tick 123 would become 1230, and a sample at the position itself changes nothing.
    if (sample && *sample * msPerTick_ < position_) {
        int crossed = 0;
        if (const UhhStatus st = walker_->setTix(&crossed, *sample); st != UhhStatus::Ok) {
            invalid_ = true;
            return st;
        }
        position_ = *sample * msPerTick_;
    }
    resultI56(0, position_);
    return UhhStatus::Ok;
}

// 53: for each item of the last 44 or 45, the time (ms) of the sample whose values it shows, 0
// where none is in force (before a file's reference).
UhhStatus UhhNav::msgGetItemSamples() {
    if (!refreshed()) return UhhStatus::NoHistory;
    UhhFieldWriter w(&reply_);
    // No count is written; the entries follow the order of the items delivered.
    for (f64 t : itemSamples_) w.i56(t);
    return UhhStatus::Ok;
}

// ---- Messages and the summary -------------------------------------------------------------------

UhhStatus UhhNav::msgGetNextMessage() {
    if (UhhStatus st = readyForData(); st != UhhStatus::Ok) return st;
    // Messages are read only with trace mode 0, the opposite of msgSetSampleInForce, which refuses
    // that mode.
    if (traceMode_ != 0 || !message_) return UhhStatus::NoHistory;
    const f64 limit = tix(paramI56(0));
    // Other records are stepped over until a message turns up. The walker stays where it stopped,
    // so repeated requests give ever older messages.
    for (;;) {
        ENUM_UhhWalkCode code = UHH_WALK_RECORD;
        const UhhStatus st = walker_->prevMsgRecord(&code, limit);
        if (st != UhhStatus::Ok) return st;
        // Reaching the limit is answered as Unreadable, so a client that reads until the status is
        // not Ok stops here.
        if (code == UHH_WALK_LIMIT) return UhhStatus::Unreadable;
        if (code == UHH_WALK_MESSAGE) break;
    }
    UhhFieldWriter w(&reply_);
    w.i56(message_->time * msPerTick_);
    w.i32v(message_->category);
    w.bytes(message_->body);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgDbgHistSummary() {
    // Only a closed history is refused; the summary lists slices and needs no position.
    if (state_ == State::Closed) return UhhStatus::NoHistory;
    std::string text = "\nHISTORY SUMMARY\n";
    char line[160];
    long slices = 0;
    for (const auto& seg : hist_->segments()) {
        text += "    Segment\n";
        for (const auto& s : seg.slices) {
            // Corrupt and empty slices are counted in the total too, although no tick range is
            // printed for them.
            ++slices;
            std::snprintf(line, sizeof line, "        Slice %ld        ", static_cast<long>(s.sequence));
            text += line;
            if (s.state == UhhSliceState::Corrupt) {
                text += "INVALID\n";
            } else if (s.state == UhhSliceState::Empty) {
                text += "PREMATURE\n";
            } else {
                std::snprintf(line, sizeof line, "Ptix: %.0f to %.0f offset %.0f\n", s.start, s.end, s.offset);
                text += line;
            }
        }
    }
    std::snprintf(line, sizeof line, "Total slices: %ld\n\n", slices);
    text += line;
    // The text is sent without a terminating zero; its length is that of the reply.
    reply_.assign(text.begin(), text.end());
    return UhhStatus::Ok;
}

}  // namespace history
