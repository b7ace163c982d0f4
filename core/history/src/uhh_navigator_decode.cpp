// uhh_navigator_cpp: the replies with payloads, decoded by the server's version, and the requests
// of a history view's pages. Every count and length is checked against the payload: a reply
// shorter than its fields say is a failed receive.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/be.h"
#include "history/uhh_navigator.h"

namespace history {
namespace {

// Decodes reply bodies into segment headers, points, items and messages, choosing the fields by
// the server's version. Headers are read in stages: the header itself, then its points through
// readPoints, with pointDetails_ carrying from one pass to the next which points have details. A
// page is split into postPage, which queues all its requests, and collectPage, which must read the
// replies in the same order and with the same count. Each body is decoded before the next reply is
// read, since that reply may overwrite it.
constexpr int kShortReply = 5;
constexpr std::size_t kPointBatch = 64;  // point requests sent together, at most

}  // namespace

int uhh_navigator_cpp::decodePoint(UhhPointHeader* p, bool* hasDetails) {
    UhhFieldReader r = payload();
    p->type = r.u8v();
    p->number = r.u16v();
    p->pvFormatFlag = r.u8v();
    // Servers before 258 do not send this byte; the assumed 1 leaves minMax false.
    p->storage.minMax = (version_ >= 258 ? r.u8v() : 1) == 2;
    *hasDetails = r.boolean();
    return r.ok() ? 0 : kShortReply;
}

int uhh_navigator_cpp::decodePointDetails(UhhPointHeader* p) {
    UhhFieldReader d = payload();
    p->descriptor = d.string();
    p->units = d.string();
    p->closedText = d.string();
    p->openText = d.string();
    p->pvFormat = d.u8v();
    p->resolution = d.u8v();
    const u8 alarms = d.u8v();
    // Each alarm takes one byte, so a count larger than the bytes left is refused before the list
    // is sized.
    if (alarms > d.left()) return kShortReply;
    p->alarmTypes.assign(alarms, 0);
    for (auto& a : p->alarmTypes) a = d.u8v();
    if (version_ >= 257) {
        for (int s = 0; s < 2; ++s) {
            UhhPointScale& sc = p->scale[static_cast<std::size_t>(s)];
            sc.colour = d.u8v();
            sc.spanLow = d.d64();
            sc.spanHigh = d.d64();
            sc.zoneLow = d.f32v();
            sc.zoneHigh = d.f32v();
            sc.scaleType = d.u8v();
            sc.majorDivisions = d.u8v();
            // The extra byte closes each scale and so must be read inside the loop, not after both
            // scales.
            if (version_ >= 261) (s == 0 ? p->minorA : p->minorB) = d.u8v();
        }
    }
    return d.ok() ? 0 : kShortReply;
}

// Sends one request per wanted index, 42 for point headers or 43 for their details. With 200
// wanted points the batches are 64, 64, 64 and 8. points must already be as long as wanted, and
// for 42 so must pointDetails_. For 43 the caller passes pointDetails_ itself as wanted, which
// works because only 42 writes to it.
int uhh_navigator_cpp::readPoints(u8 command, const std::vector<bool>& wanted, std::vector<UhhPointHeader>* points) {
    int st = 0;
    for (std::size_t from = 0; from < wanted.size();) {
        // A batch of requests leaves in one write; its replies are read before the next batch is
        // sent, so that neither side's socket buffer fills while the other waits to write.
        std::vector<std::size_t> batch;
        for (; from < wanted.size() && batch.size() < kPointBatch; ++from) {
            // Unwanted points do not count towards the batch, so one batch can span a long stretch
            // of indices.
            if (!wanted[from]) continue;
            header(UHH_TARGET_NAV, command);
            store_be<u16>(&request_[UHH_REQ_PARAM], static_cast<u16>(from));
            post();
            batch.push_back(from);
        }
        if (batch.empty()) break;
        if ((st = flush()) != 0) return st;
        // Every reply is read, so that the next request meets its own; the first failure answers.
        for (const std::size_t i : batch) {
            const int got = reply();
            if (st != 0) continue;
            if (got != 0) {
                st = got;
            } else if (command == 42) {
                bool has = false;
                st = decodePoint(&(*points)[i], &has);
                pointDetails_[i] = has;
            } else {
                st = decodePointDetails(&(*points)[i]);
            }
        }
        if (st != 0) return st;
    }
    return 0;
}

bool uhhDecodeSegOther(UhhFieldReader& d, u16 version, UhhSegmentHeader* s) {
    s->version = d.string();
    s->nameFlag = d.u8v();
    s->name = d.string();
    s->descriptor = d.string();
    s->third = d.string();
    s->zero = d.u8v();
    s->language = d.string();
    s->country = d.string();
    s->zone = d.string();
    s->zoneOffsetMs = d.i32v();
    s->dstStart = d.string();
    s->dstEnd = d.string();
    s->dstEnabled = d.u8v();
    // Version 262 sends two chart scales, 261 one and older versions none. The four grid and
    // division bytes come only when there is at least one scale.
    const int scales = version >= 262 ? 2 : version >= 261 ? 1 : 0;
    if (scales > 0) {
        s->gridType = d.u8v();
        s->majorDivisions = d.u8v();
        s->minorDivisions = d.u8v();
        s->chartScaleType = d.u8v();
    }
    for (int c = 0; c < scales; ++c) {
        auto& chart = s->chart[static_cast<std::size_t>(c)];
        chart.spanLow = d.d64();
        chart.spanHigh = d.d64();
        chart.zoneLow = d.f32v();
        chart.zoneHigh = d.f32v();
    }
    return d.ok();
}

int uhh_navigator_cpp::getSegmentHeader(UhhSegHdr* hdr, bool details, bool points) {
    *hdr = UhhSegHdr{};
    pointDetails_.clear();
    int st = simple(40);
    if (st != 0) return st;
    UhhFieldReader r = payload();
    const u16 count = r.u16v();
    hdr->totalAlarms = r.u16v();
    hdr->intervalA = r.i56();
    hdr->intervalB = r.i56();
    const bool hasDetails = r.boolean();
    if (!r.ok()) return kShortReply;
    // count and hasDetails are already in locals, because this request replaces the body they were
    // read from.
    if (details && hasDetails) {
        if ((st = simple(41)) != 0) return st;
        UhhFieldReader d = payload();
        UhhSegmentHeader s;
        if (!uhhDecodeSegOther(d, version_, &s)) return kShortReply;
        hdr->details = std::move(s);
    }
    if (points) {
        hdr->points.resize(count);
        pointDetails_.assign(count, false);
        // The points' requests leave together, then those of their details: two round trips in
        // all rather than two per point, with the replies read in the order asked.
        if ((st = readPoints(42, std::vector<bool>(count, true), &hdr->points)) != 0) return st;
        if (!details) {
            // The first pass set flags for details that are not going to be read, so they are
            // cleared again.
            pointDetails_.assign(count, false);
            return 0;
        }
        if ((st = readPoints(43, pointDetails_, &hdr->points)) != 0) return st;
    }
    return 0;
}

// Sends the interval, the position, an optional move to a sample and the header request in one
// write, then reads every reply even after a failure. The points follow in their own round trips.
// A position is reported only if placing succeeded.
int uhh_navigator_cpp::placePage(const f64* interval, bool latest, f64 t, bool toSample, f64* position,
                                 UhhSegHdr* seg) {
    *seg = UhhSegHdr{};
    pointDetails_.clear();
    if (!latest && (std::isnan(t) || t < 0)) return static_cast<int>(UhhStatus::ShortBuffer);
    postPlacing(interval, latest, t);
    if (toSample) {
        header(UHH_TARGET_NAV, 52);
        post();
    }
    header(UHH_TARGET_NAV, 40);
    post();
    if (int st = flush(); st != 0) return st;
    // The replies in the order sent: the interval's is not looked at.
    if (interval != nullptr) reply();
    int placed = reply();
    // For the latest position the server tells the time; otherwise it is the time asked for, cut
    // to a whole number just as postPlacing sent it.
    if (placed == 0) *position = latest ? uhhLoadI56(&response_[UHH_RES_RESULT]) : std::trunc(t);
    if (toSample) {
        const int moved = reply();
        if (placed == 0 && moved == 0) *position = uhhLoadI56(&response_[UHH_RES_RESULT]);
        // The first failure is kept: a refused move counts only if the placing before it
        // succeeded.
        if (placed == 0) placed = moved;
    }
    const int st = reply();  // without a position the header was answered 16
    if (placed != 0) return placed;
    if (st != 0) return st;
    UhhFieldReader r = payload();
    const u16 count = r.u16v();
    r.u16v();  // the alarms
    seg->intervalA = r.i56();
    seg->intervalB = r.i56();
    if (!r.ok()) return kShortReply;
    seg->points.resize(count);
    pointDetails_.assign(count, false);
    return readPoints(42, std::vector<bool>(count, true), &seg->points);
}

// Queues n + 3 requests: the run of items, the sample times, one clock time per item and the
// summary. collectPage must be called with the same n.
int uhh_navigator_cpp::postPage(f64 position, f64 interval, int n) {
    header(UHH_TARGET_NAV, 45);
    store_be<u16>(&request_[UHH_REQ_PARAM], static_cast<u16>(n));
    post();
    header(UHH_TARGET_NAV, 53);
    post();
    for (int k = 0; k < n; ++k) {
        header(UHH_TARGET_NAV, 36);
        // Item times count back from the position and stop at 0. From 1500 at an interval of 1000,
        // three items ask for 1500, 500 and 0, as -500 cannot be sent.
        uhhStoreI56(&request_[UHH_REQ_PARAM], std::max(position - k * interval, 0.0));
        post();
    }
    header(UHH_TARGET_NAV, 46);
    post();
    return flush();
}

int uhh_navigator_cpp::collectPage(UhhDataItem** items, int n, std::vector<f64>* samples, std::vector<f64>* reals,
                                   std::string* summary) {
    // The items are decoded where their reply arrived, before the next reply is read.
    const int got = reply() == 0 ? decodeItems(items, n) : -1;
    // NAN marks an item without a sample time. It stays for a time of 0 or less, and for the items
    // that a short or failed reply does not cover.
    samples->assign(static_cast<std::size_t>(n), NAN);
    if (reply() == 0) {
        UhhFieldReader r = payload();
        for (auto& sample : *samples) {
            const f64 t = r.i56();
            if (!r.ok()) break;
            if (t > 0) sample = t;
        }
    }
    reals->assign(static_cast<std::size_t>(n), NAN);
    for (auto& real : *reals) {
        // One reply is read per item even after a failure, so that the summary request still meets
        // its own reply.
        if (reply() == 0) real = uhhLoadI56(&response_[UHH_RES_RESULT]);
    }
    summary->clear();
    // The bytes are copied because payload_ points into a buffer that a later reply may reuse.
    if (reply() == 0) summary->assign(reinterpret_cast<const char*>(payload_), responseLength_);
    return got;
}

// Decodes one item in its short or extended form, as its first flag says. The item may be reused
// from an earlier read, so its lists are rebuilt only when their sizes differ. When false is
// returned the item may already be partly overwritten.
bool resGetItem(UhhFieldReader& r, u16 version, UhhDataItem* item) {
    const bool e = r.boolean();
    item->startTime = r.i56();
    item->endTime = r.i56();
    item->sampleCount = r.i32v();
    item->recordingMode = version >= 260 ? r.u8v() : 0;
    // A short item does not carry these counters, so a reused item would otherwise keep those of
    // the item before.
    item->segmentChanges = item->timeSegmentSteps = item->timeSegmentJumps = item->modeChanges = item->gaps = 0;
    item->lostData = item->beforeStart = item->afterEnd = false;
    if (e) {
        item->segmentChanges = r.i32v();
        item->timeSegmentSteps = r.i32v();
        item->timeSegmentJumps = r.i32v();
        if (version >= 260) {
            item->modeChanges = r.i32v();
            item->gaps = r.i32v();
        }
        item->lostData = r.boolean();
        item->beforeStart = r.boolean();
        item->afterEnd = r.boolean();
    }
    const u16 points = r.u16v();
    // A point takes at least four bytes, which bounds the list by the body before any memory is
    // set aside for it.
    if (static_cast<std::size_t>(points) * 4 > r.left()) return false;
    item->pointCount = points;
    if (item->points.size() != points) item->points.assign(points, UhhItemPoint{});
    // Each point's fixed fields are checked against the payload at once, then read in place.
    const std::size_t counts = e ? 12 : 0;
    // A value is 8 bytes and its status 1, plus 4 for status changes in the extended form. A point
    // with two values thus takes 4 + 18 = 22 bytes short, or 4 + 12 + 26 = 42 extended.
    const std::size_t each = e ? 13 : 9;
    for (auto& p : item->points) {
        const u8* f = r.block(4);
        if (f == nullptr) return false;
        for (std::size_t b = 0; b < p.bits.size(); ++b) p.bits[b] = f[b] != 0 ? 1 : 0;
        p.valueCount = f[3];
        f = r.block(counts + each * p.valueCount);
        if (f == nullptr) return false;
        if (p.values.size() != p.valueCount) p.values.assign(p.valueCount, UhhItemValue{});
        p.changeCounts = {};
        for (std::size_t c = 0; c < counts / 4; ++c) p.changeCounts[c] = load_be<i32>(f + 4 * c);
        f += counts;
        for (auto& v : p.values) {
            v.value = load_be<f64>(f);
            v.status = f[8];
            v.statusChanges = e ? load_be<i32>(f + 9) : 0;
            f += each;
        }
    }
    item->messages.clear();
    if (e) {
        const i32 n = r.i32v();
        if (n < 0 || static_cast<std::size_t>(n) * 4 > r.left()) return false;
        // Each message goes in at the front, so the list ends up in reverse: A, B, C in the body
        // become C, B, A.
        for (i32 m = 0; m < n && r.ok(); ++m) item->messages.insert(item->messages.begin(), r.bytes());
    }
    return r.ok();
}

int uhh_navigator_cpp::getNextItem(UhhDataItem* item) {
    const int st = simple(44);
    if (st != 0) return st;
    UhhFieldReader r = payload();
    return resGetItem(r, version_, item) ? 0 : kShortReply;
}

int uhh_navigator_cpp::getNextItems(UhhDataItem** items, int n) {
    header(UHH_TARGET_NAV, 45);
    store_be<u16>(&request_[UHH_REQ_PARAM], static_cast<u16>(n));
    return request() == 0 ? decodeItems(items, n) : -1;
}

// Returns the number of items decoded, where 0 is a valid empty run. One bad item makes the whole
// run -1, although the slots before it are already filled.
int uhh_navigator_cpp::decodeItems(UhhDataItem** items, int n) {
    const u16 count = load_be<u16>(&response_[UHH_RES_RESULT]);
    // The caller has only n slots, so a larger count is refused before anything is written.
    if (count > n) return -1;
    UhhFieldReader r = payload();
    for (u16 i = 0; i < count; ++i) {
        if (!resGetItem(r, version_, items[i])) return -1;
    }
    return count;
}

int uhh_navigator_cpp::getNextMessage(UhhMessageItem* message, f64 limit) {
    // The limit is sent as an unsigned whole number, so a negative or NaN one is refused without a
    // request.
    if (std::isnan(limit) || limit < 0) return static_cast<int>(UhhStatus::ShortBuffer);
    header(UHH_TARGET_NAV, 49);
    uhhStoreI56(&request_[UHH_REQ_PARAM], std::trunc(limit));
    const int st = request();
    if (st != 0) return st;
    UhhFieldReader r = payload();
    return resGetMessageItem(r, message) ? 0 : kShortReply;
}

// The fields are read into locals first, so a short reply leaves the caller's message untouched.
bool resGetMessageItem(UhhFieldReader& r, UhhMessageItem* message) {
    const f64 time = r.i56();
    const i32 category = r.i32v();
    std::vector<u8> body = r.bytes();
    if (!r.ok()) return false;
    message->time = time;
    message->category = category;
    message->body = std::move(body);
    return true;
}

}  // namespace history
