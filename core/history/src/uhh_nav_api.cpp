// The function interface of the web server's data cache over one history client per session:
// point descriptions of a group, trend samples by interval, and the newest messages.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>

#include "uhh_nav_api_state.h"

namespace history {

namespace {

// Turns plain function calls into request sequences on a session's history client and copies the
// answers into structures the caller allocated. The state between calls lives in UhhNavApi:
// GetHeaderData selects the files, opens the group and keeps its header, interval and open status,
// and draws are refused until that open has succeeded. A draw has two halves, startDraw sending
// the requests and finishDraw collecting the replies into drawItems, from which webSamples or
// GetDrawData builds the samples. GetMessageData makes its own selection and open. The instrument
// number below is shared by all sessions, hence atomic.
std::atomic<u32> g_ownInstrument{0xFFFFFFFF};

int fail(const char* text, int status) {
    std::printf("%s", text);
    return status;
}

// The first instrument, or this one when the volume lists it: other instruments' files stay on it.
int pickInstrument(const std::vector<int>& numbers) {
    const u32 own = g_ownInstrument.load();
    for (int n : numbers) {
        if (static_cast<u32>(n) == own) return n;
    }
    // The list must not be empty here; select has already returned when the count is zero or less.
    return numbers.front();
}

// Directory, the instrument and its whole UHH range; messages name their own texts (suffix).
int select(UhhNavApi* nav, const char* suffix, bool stage) {
    auto& c = nav->client;
    char text[80];
    int st = c.setDirectory(reinterpret_cast<const u16*>(nav->dir.c_str()));
    if (st != 0) {
        std::snprintf(text, sizeof text, "Failed on directory set%s\n", suffix);
        return fail(text, st);
    }
    // Asked without a buffer, the client tells how many numbers there are, and the second call
    // fills a vector of that size. A negative count is raised to 0 first, since as an unsigned
    // size it would become huge.
    const int count = c.getInstrumentNumbers(nullptr, 0);
    nav->instruments.assign(static_cast<std::size_t>(std::max(count, 0)), 0);
    if (count <= 0 || c.getInstrumentNumbers(nav->instruments.data(), count) <= 0) {
        std::snprintf(text, sizeof text, "Failed on get instrument numbers%s\n", suffix);
        return fail(text, kUhhNoData);
    }
    c.setInstrumentNumber(pickInstrument(nav->instruments));
    const int uhhs = c.getUhhSequenceNumbers(nullptr, 0);
    if (uhhs <= 0) {
        std::snprintf(text, sizeof text, "Failed on getting UHH seq numbers%s\n", suffix);
        return fail(text, kUhhNoData);
    }
    nav->uhhs.assign(static_cast<std::size_t>(uhhs), 0);
    // The two list calls are judged differently: the instrument list is good when the answer is
    // positive, this one when it is 0.
    if ((st = c.getUhhSequenceNumbers(nav->uhhs.data(), uhhs)) != 0) {
        std::printf(stage ? "Failed on getting UHH seq at second stage\n" : "Failed on getting UHH seq stage 3\n");
        return st;
    }
    return c.setUhhSequenceNumbers(nav->uhhs.front(), nav->uhhs.back());
}

// Appends while there is room; at the limit further messages are dropped and the earlier ones
// stay. Callers pass the smaller of slots and capacity, and the vector holds one entry per slot,
// so the index stays inside it. A zero or negative limit stores nothing.
void copyMessage(std::vector<MessageSlot>* slots, i32* count, i32 limit, f64 time, i32 category,
                 const std::vector<u8>& body) {
    if (*count >= limit) return;
    MessageSlot& s = (*slots)[static_cast<std::size_t>(*count)];
    s = {time, category, static_cast<i32>(body.size()), body};
    ++*count;
}

// Only a point's first value is shown, and a point without values keeps the defaults of DrawValue.
// The jump, step, mode and gap counts belong to the whole item, so each point of the sample gets
// the same flags. Callers compare the item's point count with the header's before they index by p.
DrawValue drawValue(const UhhDataItem& item, u16 p) {
    DrawValue v;
    const auto& point = item.points[p];
    if (!point.values.empty()) {
        v.value = point.values[0].value;
        v.status = point.values[0].status;
        v.statusChanges = point.values[0].statusChanges;
    }
    v.timeSegmentJump = item.timeSegmentJumps > 0;
    v.timeSegmentStep = item.timeSegmentSteps > 0;
    v.modeChange = item.modeChanges > 0;
    v.gap = item.gaps > 0;
    return v;
}

// The first sample of a draw from a given time starts on a whole interval.
f64 samplePtime(const UhhDataItem& item, int s, bool latest, f64 interval) {
    // With a start of 12345 and an interval of 1000 the first sample is placed at 12000; the
    // samples after it take their item's end time.
    if (s == 0 && !latest && interval > 0) return std::trunc(item.startTime / interval) * interval;
    return item.endTime;
}

// The real time of a sample, from the draw's round trip when its first sample came where expected.
f64 realTime(UhhNavApi* nav, const UhhTimeGuess& guess, f64 pt) {
    return guess.time && guess.ptime == pt ? *guess.time : nav->client.timeFromPtime(pt);
}

int positionFailed(const UhhNavApi::Draw& draw, int st) {
    if (draw.latest) return fail("Failed to set lastest sample Pseudo Time\n", st);
    std::printf("Failed to set custom sample Pseudo Time of %f\n", draw.ptime);
    return st;
}

// Filter, interval, position and the draw's items leave together, for one round trip into the
// client's item array. A forward draw from a given time starts there: the real time of its first
// sample is asked in the same round trip.
int startDraw(UhhNavApi* nav, int samples, f64 interval, bool latest, int filter, f64 ptime) {
    // The range is checked before slots() is called and before any request leaves, so the slot
    // array covers every sample asked for.
    if (samples > kUhhMaxDrawSamples || samples < 0) return kUhhOutOfRange;
    if (nav->openStatus != 0) return fail("Failed to find an open nav connection\n", nav->openStatus);
    // The interval is sent only when it differs from the last one; the initial -1 differs from any
    // real interval.
    const bool newInterval = interval != nav->interval;
    nav->interval = interval;
    nav->slots(samples);
    auto& d = nav->draw;
    // The whole draw is replaced, so a time answered for an earlier draw's guess cannot be taken
    // for this one.
    d = {samples, latest, ptime, !latest && nav->forward && interval > 0 && !std::isnan(ptime) && ptime >= 0, {}};
    // This must give the same number as samplePtime, because realTime compares the two exactly.
    // For 12345.7 and an interval of 1000 it gives 12345, then 12.345, then 12, so 12000, which
    // matches an item starting at 12345.
    if (d.guessed) d.guess.ptime = std::trunc(std::trunc(ptime) / interval) * interval;
    const int st = nav->client.postDraw(filter, newInterval ? &interval : nullptr, latest, ptime, samples,
                                        d.guessed ? &d.guess : nullptr);
    return st != 0 ? positionFailed(d, st) : 0;
}

// The replies of the draw started: its items (*got, none when the run failed: -1), then the
// samples' arrays.
int finishDraw(UhhNavApi* nav, DrawData* out, int* segments, int* got) {
    auto& d = nav->draw;
    int st = 0;
    *got = nav->client.collectDraw(segments, &st, nav->drawSlots.data(), d.samples, d.guessed ? &d.guess : nullptr);
    if (st != 0) return positionFailed(d, st);
    const auto points = static_cast<std::size_t>(nav->seg.numPoints());
    // Values lie sample after sample: point p of sample s is at s * points + p. The arrays have
    // room for all samples asked for, and out->samples stays 0 until the caller has counted the
    // usable ones.
    out->values.assign(points * static_cast<std::size_t>(d.samples), DrawValue{});
    out->ptimes.assign(static_cast<std::size_t>(d.samples), 0.0);
    out->rtimes.assign(static_cast<std::size_t>(d.samples), 0.0);
    out->points = static_cast<i32>(points);
    out->samples = 0;
    return 0;
}

int prepareDraw(UhhNavApi* nav, int samples, DrawData* out, f64 interval, bool latest, int filter, f64 ptime,
                int* segments, int* got) {
    if (int st = startDraw(nav, samples, interval, latest, filter, ptime); st != 0) return st;
    return finishDraw(nav, out, segments, got);
}

// WebGetDrawData's samples from the items read: up to the first discontinuity.
void webSamples(UhhNavApi* nav, DrawData* out, int got) {
    // A failed run arrives as got = -1, so the loop is not entered and the draw ends with 0
    // samples. GetDrawData answers 1 in that case instead.
    const bool latest = nav->draw.latest;
    const f64 interval = nav->interval;
    const u16 points = nav->seg.numPoints();
    int s = 0;
    for (; s < got; ++s) {
        const UhhDataItem& item = nav->drawItems[static_cast<std::size_t>(s)];
        const f64 pt = samplePtime(item, s, latest, interval);
        // An item with another number of points does not fit the rows of values, so it is left out
        // and ends the draw.
        if (item.pointCount != points) break;
        out->ptimes[static_cast<std::size_t>(s)] = pt;
        if (s == 0) out->rtimes[0] = realTime(nav, nav->draw.guess, pt);
        for (u16 p = 0; p < points; ++p) out->values[static_cast<std::size_t>(s) * points + p] = drawValue(item, p);
        // The sample that carries the discontinuity is still delivered, as the last one and with
        // its own real time, hence the increment before leaving. A gap alone does not end the
        // draw.
        if (item.segmentChanges > 0 || item.timeSegmentJumps > 0 || item.timeSegmentSteps > 0 || item.modeChanges > 0) {
            out->rtimes[static_cast<std::size_t>(s)] = nav->client.timeFromPtime(pt);
            ++s;
            break;
        }
    }
    out->samples = s;
}

}  // namespace

UhhDataItem** UhhNavApi::slots(int n) {
    // The items are sized once, before their addresses are taken. Resizing drawItems later would
    // leave the pointers in drawSlots dangling.
    if (drawSlots.empty()) {
        drawItems.resize(kUhhMaxDrawSamples);
        for (auto& i : drawItems) drawSlots.push_back(&i);
    }
    return n <= kUhhMaxDrawSamples ? drawSlots.data() : nullptr;
}

void uhhSetOwnInstrument(u32 number) { g_ownInstrument.store(number); }

UhhNavApi* GetNewUhhNav(const char* host) {
    auto nav = std::make_unique<UhhNavApi>(host);
    // Only a client whose condition is 1 is handed out, and the caller then owns it until
    // KillUhhNav. Otherwise the unique_ptr destroys it and the caller gets null.
    return nav->client.getErrorCond() == 1 ? nav.release() : nullptr;
}

int GetUhhErrorCond(UhhNavApi* nav) { return nav != nullptr ? nav->client.getErrorCond() : 0; }

void KillUhhNav(UhhNavApi* nav) {
    if (nav == nullptr) return;
    nav->client.navClose();
    delete nav;
}

// Only the wish is noted here. GetHeaderData or the next GetDrawData passes it to the client;
// WebGetDrawData does not.
void EnableSampleMessages(UhhNavApi* nav) { nav->sampleMessages = true; }
void DisableSampleMessages(UhhNavApi* nav) { nav->sampleMessages = false; }

HeaderData* AllocHeaderData() { return new HeaderData; }
void KillHeaderData(HeaderData* d) { delete d; }

DrawData* AllocDrawData(int slots, int capacity) {
    auto* d = new DrawData;
    // A negative slot count becomes 0 before it is used as a size. The capacity is kept as given,
    // since the readers take the smaller of the two as their limit.
    d->slots = std::max(slots, 0);
    d->capacity = capacity;
    d->messages.assign(static_cast<std::size_t>(d->slots), MessageSlot{});
    return d;
}
void KillDrawData(DrawData* d) { delete d; }

MessageData* AllocMessageData(int slots, int capacity) {
    auto* d = new MessageData;
    d->slots = std::max(slots, 0);
    d->capacity = capacity;
    d->messages.assign(static_cast<std::size_t>(d->slots), MessageSlot{});
    return d;
}
void cleanOldMessages(MessageData* d) {
    // The slots are emptied one by one and not removed, because copyMessage writes into existing
    // entries.
    for (auto& m : d->messages) m = MessageSlot{};
    d->messageCount = 0;
}
void KillMessageData(MessageData* d) { delete d; }

int GetHeaderData(UhhNavApi* nav, int group, int maxPoints, HeaderData* out, int direction, f64 interval) {
    auto& c = nav->client;
    if (interval > kUhhMaxDrawInterval) return kUhhOutOfRange;
    if (int st = select(nav, "", true); st != 0) return st;
    // The status is kept even when the open fails, because startDraw refuses draws as long as it
    // is not 0.
    nav->openStatus = c.navOpen(group, false, maxPoints);
    if (nav->openStatus != 0) return fail("Failed on opening data\n", nav->openStatus);
    nav->forward = direction != 0;
    c.setDirection(nav->forward);
    c.setTraceMode(1);
    nav->lastMode = nav->sampleMessages ? 1 : 0;
    c.setMessageMode(nav->lastMode);
    if (int st = c.setPtimeLatest(nullptr); st != 0) return fail("Failed on set P Time latest\n", st);
    c.setInterval(static_cast<long>(interval));
    nav->interval = interval;
    if (int st = c.getSegmentHeader(&nav->seg, true, true); st != 0) return fail("Failed on get seg hdr\n", st);
    out->points = nav->seg.numPoints();
    out->entries.assign(nav->seg.points.size(), HeaderPoint{});
    for (std::size_t i = 0; i < nav->seg.points.size(); ++i) {
        // A point without details keeps an empty entry, so entry i still belongs to point i of the
        // header.
        if (!c.pointDetails()[i]) continue;
        const UhhPointHeader& p = nav->seg.points[i];
        HeaderPoint& e = out->entries[i];
        e = {p.scale[0].spanLow,
             p.scale[0].spanHigh,
             p.scale[0].zoneLow,
             p.scale[0].zoneHigh,
             p.descriptor,
             p.scale[0].colour,
             p.resolution,
             p.pvFormat,
             p.closedText,
             p.openText,
             p.units};
    }
    return 0;
}

int WebGetDrawData(UhhNavApi* nav, int, int samples, int, DrawData* out, int, f64 interval, bool latest, int filter,
                   f64, f64 ptime) {
    int got = 0;
    if (int st = prepareDraw(nav, samples, out, interval, latest, filter, ptime, nullptr, &got); st != 0) return st;
    webSamples(nav, out, got);
    return 0;
}

int GetDrawData(UhhNavApi* nav, int, int samples, int, DrawData* out, int, f64 interval, int* segments, bool latest,
                int filter, f64, f64 ptime) {
    auto& c = nav->client;
    const int wanted = nav->sampleMessages ? 1 : 0;
    // The flag may have changed since the header was read, so the client's mode is brought in line
    // before the items are requested.
    if (wanted != nav->lastMode) {
        c.setMessageMode(wanted);
        nav->lastMode = wanted;
    }
    int got = 0;
    if (int st = prepareDraw(nav, samples, out, interval, latest, filter, ptime, segments, &got); st != 0) return st;
    if (got < 0) return 1;
    const u16 points = nav->seg.numPoints();
    out->messageCount = 0;
    const i32 messageLimit = std::min(out->slots, out->capacity);
    bool discontinuity = false;
    int s = 0;
    for (; s < got; ++s) {
        const UhhDataItem& item = nav->drawItems[static_cast<std::size_t>(s)];
        if (item.segmentChanges >= 2 || item.pointCount != points) break;
        // One segment change is accepted if the header read now has the same number of points; two
        // or more end the draw before this sample. The new header is only compared, and nav->seg
        // stays as it was.
        if (item.segmentChanges == 1) {
            UhhSegHdr again;
            if (int st = c.getSegmentHeader(&again, true, true); st != 0) return st;
            if (again.numPoints() != points) break;
        }
        const f64 pt = samplePtime(item, s, latest, interval);
        out->ptimes[static_cast<std::size_t>(s)] = pt;
        // Once set, this stays set for the rest of the draw. With a jump in sample 3, real times
        // are filled for samples 0, 3, 4 and onwards, while 1 and 2 keep 0.
        discontinuity = discontinuity || item.timeSegmentJumps > 0 || item.timeSegmentSteps > 0 ||
                        item.modeChanges > 0 || item.gaps > 0;
        if (s == 0 || discontinuity) out->rtimes[static_cast<std::size_t>(s)] = realTime(nav, nav->draw.guess, pt);
        for (u16 p = 0; p < points; ++p) out->values[static_cast<std::size_t>(s) * points + p] = drawValue(item, p);
        if (nav->sampleMessages) {
            for (const auto& m : item.messages) copyMessage(&out->messages, &out->messageCount, messageLimit, pt, 0, m);
        }
    }
    out->samples = s;
    return 0;
}

int GetMessageData(UhhNavApi* nav, MessageData* out, int group, int* segments, bool latest, f64 ptime) {
    auto& c = nav->client;
    if (int st = select(nav, ".3", false); st != 0) return st;
    int st = c.openForMessages(group);
    if (st != 0) return fail("Failed on opening for messages\n", st);
    if (latest) {
        if ((st = c.setPtimeLatest(nullptr)) != 0) return fail("Failed to set lastest sample pTime 3\n", st);
    } else if ((st = c.setPtime(ptime, segments)) != 0) {
        return fail("Failed on set P Time 3\n", st);
    }
    c.setDirection(false);
    out->messageCount = 0;
    const i32 limit = std::min(out->slots, out->capacity);
    UhhMessageItem m;
    // The limit is tested before the client is asked, so no message is read only to be dropped.
    // Any status other than 0 ends the list, and the call still returns 0 with what was collected.
    while (out->messageCount < limit && c.getNextMessage(&m, 0.0) == 0)
        copyMessage(&out->messages, &out->messageCount, limit, m.time, m.category, m.body);
    return 0;
}

f64 convertPseudoToRealTime(UhhNavApi* nav, f64 t) { return nav->client.timeFromPtime(t); }

f64 convertRealToPseudoTime(UhhNavApi* nav, f64 real) {
    auto& c = nav->client;
    f64 earliest = 0, latest = 0, final = 0;
    c.getPtimeEarliest(&earliest);
    c.getPtimeLatest(&latest);
    const f64 realEarliest = c.timeFromPtime(earliest);
    const f64 realLatest = c.timeFromPtime(latest);
    f64 result = 0.0;
    // The distance from the latest real time is taken off the latest pseudo-time: a time 10000 ms
    // before the latest asks for latest minus a clock period of 10000. Outside the range the
    // result stays 0.
    if (real >= realEarliest && real <= realLatest) result = c.subtractClockPeriod(latest, realLatest - real);
    // This must come before the test for 0: with the ends reversed no time lies in the range, so
    // the result is 0 then too and would be reported as -1.
    if (realEarliest > realLatest) return -2.0;
    if (result == 0.0) return -1.0;
    c.getPtimeEarliestSameNumPoints(&final);
    // -3 marks a time that is in the history but before the earliest one with the same number of
    // points.
    return result < final ? -3.0 : result;
}

f64 getLatestAvailablePseudoTime(UhhNavApi* nav) {
    f64 t = 0.0;
    // The answer is 0 for a null navigator.
    if (nav != nullptr) nav->client.getPtimeLatest(&t);
    return t;
}

bool checkPtimeEarlierThanSameNumPoints(UhhNavApi* nav, f64 t) {
    f64 final = 0.0;
    nav->client.getPtimeEarliestSameNumPoints(&final);
    return t < final;
}

}  // namespace history
