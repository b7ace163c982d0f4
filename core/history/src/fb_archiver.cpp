// The archiving block and the control object it shares with the archive task.
#include "history/fb_archiver.h"

#include <algorithm>

#include "kernel/delete_safe.h"
#include "kernel/task_table.h"
#include "queues/group_message.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

namespace {

constexpr int kKillWait = 600;  // system clock ticks

}  // namespace

// The per-group tables are sized once here, so later group indexes must stay below groups. Every
// group starts out accepting demands.
AM_ArchiveControl::AM_ArchiveControl(u16 groups) : lock_(create_lock("AMAC")), groups_(groups) {
    for (Route& r : routes_) {
        r.demandAccepted.assign(groups, 1);
        r.pending.assign(groups, 0);
        r.rate.assign(groups, 0);
        r.lastArchive.assign(groups, 0.0);
    }
}

AM_ArchiveControl::~AM_ArchiveControl() {
    if (lock_ != nullptr) delete_x(lock_);
}

// Exchanges data with the block; the caller must already hold lock(), as update and recreate do.
// Mode 0 copies the configuration in. Any other mode passes requests in and brings states and
// media figures back.
void AM_ArchiveControl::updateFromFnBlock(fb_archiver* block, int mode) {
    if (mode == 0) {
        for (u8 n = 0; n < AM_ROUTES; ++n) {
            fb_archiver::Route& b = block->getSpecifiedRoute(n);
            routes_[n].fileFormat = b.fileFormat;
            std::fill(routes_[n].demandAccepted.begin(), routes_[n].demandAccepted.end(), 1);
            routes_[n].rate = b.rate;
        }
        config_ = block->config();
        return;
    }
    const AmServices& services = block->services();
    for (u8 n = 0; n < AM_ROUTES; ++n) {
        Route& c = routes_[n];
        fb_archiver::Route& b = block->getSpecifiedRoute(n);
        // The suspend request travels towards the archiver, the four states after it come back
        // from the archiver's last exchange.
        c.suspendRequest = b.suspendRequest;
        b.suspended = c.suspended;
        b.primaryFailed = c.primaryFailed;
        b.secondaryFailed = c.secondaryFailed;
        b.failed = c.failed;
        u8* trigger = services.live.trigger;
        // Only the configured destination reacts to the trigger. Bit 0 is consumed and the other
        // bits are kept: 3 becomes 2.
        if (block->config().destination == n && trigger != nullptr && (*trigger & 1) != 0) {
            *trigger = static_cast<u8>(*trigger & ~1);
            f64 nowMs = 0;
            ticks_to_utc(&nowMs, get_ticks());
            for (u16 g = 0; g < groups_; ++g) {
                // Each group is judged by its own last archive. A result of 0 leaves a demand that
                // is already waiting untouched.
                const u8 request = AM_Archiver::triggerRequest(block->config().period, nowMs, c.lastArchive[g]);
                if (request != 0) b.demand[g] = request;
            }
        }
        if (c.suspendRequest == 0) {
            if (n == AM_ROUTE_USB && services.system_alarm != nullptr)
                services.system_alarm(services.context, kAmAlarmDisabled, 0);
            // A request stays in the block until it is handed over, whatever its source.
            for (u16 g = 0; g < groups_; ++g) {
                // One request per group can be in transit. While an earlier one is pending, the
                // new one waits in the block for a later call.
                if (c.demandAccepted[g] != 0 && b.demand[g] != 0 && c.pending[g] == 0) {
                    c.pending[g] = b.demand[g];
                    b.demand[g] = 0;
                }
            }
        } else if (services.system_alarm != nullptr) {
            services.system_alarm(services.context, kAmAlarmDisabled, 1);
        }
        // The block shows the same time for each group, the newest of all: 10, 30 and 20 become 30
        // throughout. This needs at least one group.
        const f64 latest = *std::max_element(c.lastArchive.begin(), c.lastArchive.end());
        std::fill(b.lastArchive.begin(), b.lastArchive.end(), latest);
    }
    zoneOffsetMs_ = block->zoneOffsetMs();
    block->mediaFree = mediaFree_;
    block->usbRouteFull = usbFull_;
    block->mediaOverThreshold = overThreshold_;
    block->mediaLost = mediaLost_;
    block->currentStrategy = strategy_;
}

// Takes the lock itself, so the caller must not rely on holding it for the exchange. Mode 0 hands
// over the configuration, mode 1 exchanges requests and states, and the media figures at the end
// are copied in every mode.
void AM_ArchiveControl::updateFromArchiver(AM_Archiver* archiver, int mode) {
    ::lock(lock_);
    if (mode == 0) {
        for (u8 n = 0; n < AM_ROUTES; ++n) {
            archiver->route(n).fileFormat = routes_[n].fileFormat;
            archiver->route(n).rate = routes_[n].rate;
        }
        archiver->config() = config_;
    } else if (mode == 1) {
        for (u8 n = 0; n < AM_ROUTES; ++n) {
            Route& c = routes_[n];
            AM_RouteArchive& r = archiver->route(n);
            for (u16 g = 0; g < groups_; ++g) {
                // A pending request moves on only when the archiver has no demand for that group;
                // otherwise it waits here.
                if (c.pending[g] != 0 && !r.demand[g]) {
                    // The top bit of the request is stripped, so 129 is passed on as 1.
                    r.demand[g] =
                        std::make_unique<AM_DemandArchive>(static_cast<u8>(g), archiver, n, c.pending[g] & 127);
                    c.pending[g] = 0;
                }
            }
            c.lastArchive = r.lastArchive;
            // A suspension takes hold only from the ready state. A route in another state, such as
            // a failed copy, is left alone until it is ready, and a later call then suspends it.
            const bool toSuspend = c.suspendRequest != 0 && r.state == AM_READY;
            const bool toResume = c.suspendRequest == 0 && r.state == AM_SUSPENDED;
            if (toSuspend || toResume) {
                r.state = toSuspend ? AM_SUSPENDED : AM_READY;
                // Messages go out for the USB route only, and only to groups with a rate in
                // effect.
                for (u16 g = 0; n == AM_ROUTE_USB && g < groups_; ++g)
                    if (r.effectiveRate(g) != 0)
                        archiver->sendGroupMessage(toSuspend ? kAmMsgSuspended : kAmMsgResumed, static_cast<u8>(g));
            }
            c.suspended = c.suspendRequest;
            c.failed = r.state == AM_COPY_FAILED ? 1 : 0;
            c.primaryFailed = r.primaryFailed;
            c.secondaryFailed = r.secondaryFailed;
        }
        // Archive times depend on the local zone, so a changed offset asks for a new plan.
        if (zoneOffsetMs_ != archiver->zoneOffsetMs()) {
            archiver->replanRequest = 1;
            archiver->setZoneOffsetMs(zoneOffsetMs_);
        }
        usbFull_ = archiver->route(AM_ROUTE_USB).state == AM_MEDIA_FULL ? 1 : 0;
        mediaLost_ = archiver->mediaLost();
        timeMediaFull_ = archiver->timeMediaFull();
        const f64 size = archiver->mediaSize();
        // The used share in percent against the threshold: size 1000 with 150 free is 85, which
        // sets the flag at a threshold of 80. A size of 0 gives 0 and avoids the division.
        overThreshold_ = size > 0 && (size - archiver->mediaFree()) / size * 100.0 >= thresholdPercent_ ? 1 : 0;
    }
    mediaFree_ = archiver->mediaFree();
    mediaSize_ = archiver->mediaSize();
    strategy_ = archiver->getCurrentAutoStrategy();
    ::unlock(lock_);
}

// The control object is made before the archiver, which receives a pointer to it.
fb_archiver::fb_archiver(const AmServices& services)
    : services_(services), groups_(services.group_count), control_(std::make_unique<AM_ArchiveControl>(groups_)) {
    for (Route& r : routes_) {
        r.rate.assign(groups_, 0);
        r.demand.assign(groups_, 0);
        r.lastArchive.assign(groups_, 0.0);
    }
    // Requests left in the live values from before are cleared, so that they do not start an
    // archive now.
    for (u8* live : {services_.live.archive, services_.live.cancelAll, services_.live.suspendSchedule})
        if (live != nullptr) *live = 0;
    archiver_ = std::make_unique<AM_Archiver>(services_, control_.get());
}

// The task is asked to stop first, then its runner goes, then the archiver it was running. The
// control object outlives them because the archiver holds a pointer to it.
fb_archiver::~fb_archiver() {
    DeleteSafeSection safe;
    kill();
    runner_.reset();
    archiver_.reset();
}

// A second call does nothing while a runner exists.
void fb_archiver::startTask() {
    if (runner_) return;
    runner_ = std::make_unique<OSTask>(task_table::kArchiver, archiver_.get());
    runner_->start();
}

// Waits up to kKillWait for the archive task and passes on whether it stopped.
bool fb_archiver::kill() { return archiver_->waitStopped(runner_.get(), kKillWait); }

// Only the configured destination gets the rate; the other routes get 0. The file format goes to
// all routes.
void fb_archiver::copyNonVol() {
    if (services_.read_config != nullptr) services_.read_config(services_.context, &config_);
    for (u8 n = 0; n < AM_ROUTES; ++n) {
        Route& r = routes_[n];
        std::fill(r.rate.begin(), r.rate.end(), config_.destination == n ? config_.rate : 0);
        r.fileFormat = config_.fileFormat;
    }
}

// One periodic pass: read the configuration, exchange with the control object, carry out cancels,
// then pick up new live values. Because these are read last, a demand or cancel entered now takes
// effect with the next call.
void fb_archiver::update() {
    copyNonVol();
    zoneOffsetMs_ = services_.zone_offset_ms != nullptr ? services_.zone_offset_ms(services_.context) : 0;
    // The pass does not wait for the lock. If the archiver holds it, the exchange is left to the
    // next call, and demands stay in the block until then.
    if (lock_if_free(control_->lock()) != 0) {
        control_->updateFromFnBlock(this, 0);
        control_->updateFromFnBlock(this, 1);
        unlock(control_->lock());
    }
    for (u8 n = 0; n < AM_ROUTES; ++n) {
        // The request comes from the previous pass, as this one's is read further down.
        if (routes_[n].cancelRequest == 1) archiver_->stopArchive(n);
        routes_[n].transferInProgress = archiver_->getTransferInProgress(n);
    }
    const AmLiveValues& live = services_.live;
    // A missing or out-of-range choice falls back to route 0.
    const u8 to = live.archiveTo != nullptr && *live.archiveTo < AM_ROUTES ? *live.archiveTo : 0;
    Route& r = routes_[to];
    // The value itself becomes the request for every group of the route.
    if (live.archive != nullptr && *live.archive != 0) std::fill(r.demand.begin(), r.demand.end(), *live.archive);
    r.cancelRequest = live.cancelAll != nullptr ? *live.cancelAll : 0;
    if (to == AM_ROUTE_USB && live.suspendSchedule != nullptr) r.suspendRequest = *live.suspendSchedule;
    // Cleared once taken over, so one entry makes one request.
    if (live.cancelAll != nullptr) *live.cancelAll = 0;
    if (live.archive != nullptr) *live.archive = 0;
    if (live.busy != nullptr) *live.busy = r.transferInProgress;
    if (services_.set_last_archive != nullptr) {
        // Group 0 stands for all, since the exchange gives every group the same newest time. The
        // result is local time in milliseconds; daylight saving adds one hour, 3,600,000.
        f64 t = r.lastArchive[0] + zoneOffsetMs_;
        if (services_.dst_active != nullptr && services_.dst_active(services_.context)) t += 3600000.0;
        services_.set_last_archive(services_.context, t);
    }
    // Given last, when this pass has finished its exchange and live values.
    archiver_->signalUpdateComplete();
}

// Used when the configuration is set up anew. Unlike update it waits for the lock, so the
// configuration is certain to be handed over, and it then withdraws the archiving alarms.
void fb_archiver::recreate() {
    copyNonVol();
    lock(control_->lock());
    control_->updateFromFnBlock(this, 0);
    unlock(control_->lock());
    archiver_->setResourceStarting();
    for (const u32 n : {kAmAlarmMediaFailure, kAmAlarmMediaFull, kAmAlarmMediaMissing, kAmAlarmFailed, kAmAlarmTimedOut,
                        kAmAlarmDisabled})
        if (services_.system_alarm != nullptr) services_.system_alarm(services_.context, n, 0);
}

// The cast is unchecked, so the pointer must be that of an fb_archiver.
void C_inter_archiver_update(void* block) { static_cast<fb_archiver*>(block)->update(); }
void C_inter_archiver_recreate(void* block) { static_cast<fb_archiver*>(block)->recreate(); }
