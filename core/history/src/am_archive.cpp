// What an archive copies: the group's slices it selects under the history lock, the copy to the
// route, and the sweep that runs every group's demand and unattended archives once per cycle.
#include <cstdio>

#include "history/am_archiver.h"
#include "history/dre_task.h"
#include "systime/time_conversion.h"

namespace {

// Talks to the recording task through exchange messages, polling for room and for replies so that
// a stop request can end the wait. performArchiving drives one cycle: for each group and route it
// runs a demand archive first, then the unattended one if it is due, and both come down to
// AM_Archive::archive. That method holds the history lock only while it picks slices and marks
// them locked, and copies afterwards from its own list. Its result decides whether the route's
// later demands still run and whether an unattended archive is retried.
constexpr int kPollTicks = 2;  // system clock ticks between attempts to send or receive

}  // namespace

// A message with another code is dropped. Stop is checked only after an attempt that brought no
// match, so a matching reply already at hand is still taken.
bool AM_Archiver::waitReply(u32 code, std::uintptr_t* word) {
    for (;;) {
        ExchangeBuffer b{};
        if (request_x(exchange_, &b, 0, 1) == EXCH_OK && b.message.word[0] == code) {
            if (word != nullptr) *word = b.message.word[1];
            return true;
        }
        if (stopRequested()) return false;
        taskDelay(kPollTicks);
    }
}

namespace {

// Sends at least once even when a stop is already requested, so an unlock still goes out if the
// exchange has room. After a stop the message may be given up, and the caller is not told.
void sendRetrying(xcb* drex, const ExchangeBuffer& b, const OSRunnableTask& task) {
    while (send_x(drex, &b) != EXCH_OK && !task.stopRequested()) taskDelay(kPollTicks);
}

}  // namespace

bool AM_Archiver::lockHistory() {
    if (drex_ == nullptr) return false;
    ExchangeBuffer b{};
    b.message.word[0] = DRE_REQ_LOCK_HISTORY;
    b.message.word[1] = reinterpret_cast<std::uintptr_t>(exchange_);
    sendRetrying(drex_, b, *this);
    std::uintptr_t list = 0;
    if (!waitReply(DRE_REQ_LOCK_HISTORY, &list)) {
        unlockHistory();  // the request may still be served: never leave the recording stopped
        return false;
    }
    history_ = reinterpret_cast<DRE_GROUP_HIST_T*>(list);
    return true;
}

void AM_Archiver::unlockHistory() {
    ExchangeBuffer b{};
    b.message.word[0] = DRE_REQ_UNLOCK_HISTORY;
    b.message.word[1] = reinterpret_cast<std::uintptr_t>(exchange_);
    sendRetrying(drex_, b, *this);
    waitReply(DRE_REQ_LOCK_HISTORY, nullptr);
}

void AM_Archiver::markSlice(DRE_SLICE_T* slice, bool lock, u8 clearAttributes) {
    ExchangeBuffer b{};
    b.message.word[0] = lock ? DRE_REQ_LOCK_SLICE : DRE_REQ_UNLOCK_SLICE;
    b.message.word[1] = reinterpret_cast<std::uintptr_t>(slice);
    b.message.word[2] = clearAttributes;
    sendRetrying(drex_, b, *this);
}

// Takes and returns the lock once just to learn the head of the group list, which groupHistory
// walks later.
bool AM_Archiver::getInstHistoryPointer() {
    while (attach_x("DREX", &drex_) != EXCH_OK) {
        if (stopRequested()) return false;
        taskDelay(kPollTicks);
    }
    if (!lockHistory()) return false;
    unlockHistory();
    return history_ != nullptr;
}

DRE_GROUP_HIST_T* AM_Archiver::groupHistory(u8 group) {
    for (DRE_GROUP_HIST_T* h = history_; h != nullptr; h = h->next)
        if (h->group == group) return h;
    return nullptr;
}

int AM_Archive::archive(f64 start, f64 end, bool* finished) {
    if (start < 0) start = 0;
    AM_RouteArchive& r = archiver_->route(route_);
    archiver_->setActiveArchiveType(unattended_ ? 1 : 0);
    r.transferInProgress = 1;
    const u8 mark = route_ == AM_ROUTE_FTP ? kDreAttrFtp : kDreAttrUsb;
    std::vector<AmSliceCopy> slices;  // oldest first
    if (r.stop == 0 && archiver_->lockHistory()) {
        DRE_GROUP_HIST_T* h = archiver_->groupHistory(group_);
        DRE_SLICE_T* s = h != nullptr ? h->last : nullptr;
        while (s != nullptr && !(s->startTime < end)) s = s->prev;
        // Walks from newest to oldest and also takes the slice that begins at or before start,
        // since it holds the data around start. With slices starting at 100, 200 and 300,
        // archive(150, 300) skips 300, takes 200, takes 100 and ends there.
        for (; s != nullptr; s = s->prev) {
            if (!unattended_ || (s->attributes & mark) != 0) {
                archiver_->markSlice(s, true);
                // Path and size are copied while the lock is held, because the list is used after
                // it is given back.
                slices.insert(slices.begin(), AmSliceCopy{s, s->path, s->size, s->active != 0});
            }
            // An older slice may start later after the clock was set back: a demand archive stops
            // there; an unattended one takes every marked slice.
            if (s->startTime <= start || (!unattended_ && s->startTime > end)) break;
        }
        archiver_->unlockHistory();
    }
    // Nothing selected leaves the route's status as the last copy left it.
    const AmLiveValues& live = archiver_->services().live;
    if (!slices.empty()) archiver_->setStatus(route_ == AM_ROUTE_FTP ? live.serverStatus[0] : live.status, AM_INACTIVE);
    std::size_t next = 0;
    // An empty selection counts as done, so the last archive time still moves on and a demand
    // still reports that it finished.
    bool done = slices.empty();
    if (!done && route_ == AM_ROUTE_USB) {
        done = archiver_->copyHistoryFilesToMedia(slices, &next, group_, unattended_);
    } else if (!done) {
        done = archiver_->ftpHistoryFilesToServer(slices, &next, group_, 0, unattended_);
        // The second server carries on from the same next rather than from the first slice.
        if (!done && r.stop == 0) done = archiver_->ftpHistoryFilesToServer(slices, &next, group_, 1, unattended_);
    }
    if (done) {
        ticks_to_utc(&r.lastArchive[group_], end);
        archiver_->accessTimeLastWriteFile(true);
        if (!unattended_) {
            archiver_->sendGroupMessage(kAmMsgDemandFinished, group_);
            if (finished != nullptr) *finished = true;
        }
        return 1;
    }
    // Only slices from next onwards are unlocked here.
    for (std::size_t i = next; i < slices.size(); ++i) archiver_->markSlice(slices[i].slice, false);
    return r.stop != 0 ? 1 : 0;
}

int AM_DemandArchive::archive(f64 now, bool* finished) {
    return AM_Archive::archive(startOf(kind_, now, archiver_->route(route_).lastArchive[group_]), now, finished);
}

// Start 0 sets no useful lower limit; the route's attribute mark selects the slices instead.
int AM_UnattendedArchive::archive() { return AM_Archive::archive(0, archiveTime_, nullptr); }

bool AM_Archiver::routeCanArchive(u8 route) {
    if (route == AM_ROUTE_FTP || routes_[route].state == AM_READY) return true;
    alarm(kAmAlarmFailed, false);
    return false;
}

void AM_Archiver::performArchiving(f64 now) {
    for (AM_RouteArchive& r : routes_) {
        r.stop = 0;
        r.demandMayContinue = 1;
    }
    bool anyFinished = false;
    for (u16 g = 0; g < groups_; ++g) {
        for (AM_RouteArchive& r : routes_) {
            if (auto& d = r.demand[g]) {
                if (r.demandMayContinue != 0) {
                    bool finished = false;
                    // A 0 makes the route skip the demands of later groups in this cycle; they are
                    // still discarded below, not kept for another try.
                    r.demandMayContinue = static_cast<u8>(d->archive(now, &finished));
                    anyFinished = anyFinished || finished;
                }
                d.reset();
                if (r.number == AM_ROUTE_USB && r.state == AM_MEDIA_MISSING) mediaLost_ = 1;
            }
            auto& u = r.unattended[g];
            if (!u || !u->ready(now)) continue;
            int result = 0;
            const bool run = routeCanArchive(r.number) && r.stop == 0;
            if (run) {
                result = u->archive();
                if (r.number == AM_ROUTE_USB && r.state == AM_MEDIA_MISSING) mediaLost_ = 1;
            }
            // A failure or an unready route keeps the archive for a later try, whereas a stopped
            // route goes on to be rescheduled.
            if ((!run || result == 0) && r.stop == 0) {
                u->retryLater();
                continue;
            }
            const u8 rate = r.effectiveRate(g);
            // Rate 6 defers to the route's strategy, 0 to 5 stand for themselves, and anything
            // higher gives 0, which leaves no archive scheduled.
            const u8 kind = rate == 6 ? r.strategy : (rate <= 5 ? rate : 0);
            // Read before the reset destroys the object; the successor is reckoned from this
            // planned time, not from now.
            const f64 base = u->getArchiveTime();
            u.reset();
            if (kind != 0)
                u = std::make_unique<AM_UnattendedArchive>(static_cast<u8>(g), this, r.number, kind, base,
                                                           zoneOffsetMs_);
        }
    }
    if (anyFinished) sendSystemMessage(kAmMsgDemandFinished);
    for (AM_RouteArchive& r : routes_) r.transferInProgress = 0;
}
