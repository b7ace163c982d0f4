// The archive task: its cycle after each update of the archiving block, planning, messages and
// alarms, and the file of every group's last archive time.
#include "history/am_archiver.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/durable_file.h"
#include "history/fb_archiver.h"
#include "ios/ios.h"
#include "queues/group_message.h"
#include "queues/queue_set.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

// Copies of the two routes' tooSlow flags. cycle() refreshes them only when it replans, so between
// replans they keep the verdict of the last plan. Being atomic, they can be read from another task
// without a lock.
std::atomic<u8> ftpArchivingTooSlow{0};
std::atomic<u8> mediaArchivingTooSlow{0};

namespace {

constexpr int kStartDelay = 120;        // system clock ticks before the first cycle
constexpr u32 kArchiverWriterId = 303;  // as a writer of the group and system queues
constexpr std::size_t kTransferBuffer = 8192;

}  // namespace

// Every per-group vector is sized to groups_ here and indexed by group number afterwards, so the
// group count is fixed for the life of the object.
AM_Archiver::AM_Archiver(const AmServices& services, AM_ArchiveControl* control)
    : services_(services), control_(control), groups_(services.group_count), buffer_(kTransferBuffer) {
    for (u8 n = 0; n < AM_ROUTES; ++n) {
        AM_RouteArchive& r = routes_[n];
        r.number = n;
        r.state = AM_SUSPENDED;  // the first suspend check sends "Archiving resumed"
        r.demand.resize(groups_);
        r.unattended.resize(groups_);
        r.lastArchive.assign(groups_, 0.0);
        r.rate.assign(groups_, 0);
        r.automatic.assign(groups_, 0);
    }
    if (services_.mac != nullptr) dreInstrumentIdFromMac(services_.mac, &instrumentId_);
    // Needs the vectors sized above, because values are stored by index. The result is ignored:
    // with no usable file the last archive times simply stay 0.
    accessTimeLastWriteFile(false);
    create_x("AMAT", &exchange_);
    m_ArchiverRunSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
}

AM_Archiver::~AM_Archiver() {
    if (exchange_ != nullptr) delete_x(exchange_);
    if (m_ArchiverRunSem != nullptr) semDelete(m_ArchiverRunSem);
}

// The semaphore is binary, so several signals given while a cycle is still running collapse into
// one further cycle.
void AM_Archiver::signalUpdateComplete() {
    if (m_ArchiverRunSem != nullptr) semGive(m_ArchiverRunSem);
}

// The flags are set before the semaphore is given, because runTask() sleeps in semTake without a
// timeout and tests the flag once it wakes. Setting stop on each route also makes routeActive()
// false, which ends a conversion in progress. The timeout counts ticks; false means the runner had
// still not completed by then, and a null runner counts as stopped.
bool AM_Archiver::waitStopped(OSTask* runner, int timeout) {
    stop();
    for (AM_RouteArchive& r : routes_) r.stop = 1;
    signalUpdateComplete();
    for (int waited = 0; runner != nullptr && runner->completed() == 0 && waited < timeout; ++waited) taskDelay(1);
    return runner == nullptr || runner->completed() != 0;
}

void AM_Archiver::runTask() {
    taskDelay(kStartDelay);
    while (!stopRequested()) {
        semTake(m_ArchiverRunSem, WAIT_FOREVER);
        // The wake-up may come from waitStopped() rather than from an update, and then no further
        // cycle may start.
        if (stopRequested()) break;
        cycle();
    }
    detachFromQueues();
}

void AM_Archiver::detachFromQueues() {
    if (services_.system_queue != nullptr) task_detach_queue(services_.system_queue, kArchiverWriterId);
    for (u16 g = 0; services_.group_queues != nullptr && g < groups_; ++g)
        task_detach_queue(&services_.group_queues[g], kArchiverWriterId);
}

void AM_Archiver::cycle() {
    // The queues are attached on the first cycle rather than in the constructor, under the same
    // writer id that detachFromQueues() uses when the task ends.
    if (firstCycle_) {
        firstCycle_ = false;
        if (services_.system_queue != nullptr) task_attach_to_write_queue(services_.system_queue, kArchiverWriterId);
        for (u16 g = 0; services_.group_queues != nullptr && g < groups_; ++g)
            task_attach_to_write_queue(&services_.group_queues[g], kArchiverWriterId);
    }
    // Tried again on each cycle until it succeeds. Until then planning and archiving are skipped,
    // while the media status below is still polled.
    if (history_ == nullptr) getInstHistoryPointer();
    f64 now = 0;
    u32 segment = 0;
    get_ticks_and_seg(&now, &segment);
    control_->updateFromArchiver(this, 0);
    control_->updateFromArchiver(this, 1);
    if (history_ != nullptr) {
        // A plan stays in force until the segment changes, someone asks for a new plan or
        // resourceStarting_ is set; other cycles go straight to performArchiving().
        if (segment != planSegment_ || replanRequest != 0 || resourceStarting_ != 0) {
            planSegment_ = segment;
            // Cleared before planning and not after it, so that a request arriving while the
            // planning below runs is not wiped out here.
            replanRequest = resourceStarting_ = 0;
            // Reset first, so that the flags published below describe this plan and not an earlier
            // one.
            for (AM_RouteArchive& r : routes_) r.tooSlow = 0;
            initialiseArchiving(AM_ROUTE_USB, now);
            initialiseArchiving(AM_ROUTE_FTP, now);
            ftpArchivingTooSlow = routes_[AM_ROUTE_FTP].tooSlow;
            mediaArchivingTooSlow = routes_[AM_ROUTE_USB].tooSlow;
            if (services_.set_too_slow != nullptr)
                services_.set_too_slow(services_.context, ftpArchivingTooSlow.load(), mediaArchivingTooSlow.load());
            firstPlanning_ = 0;
            calculateTimeMediaFull(now);
        }
        performArchiving(now);
    }
    // The flag flips on each cycle, so the media status is polled on every second one.
    usbCycle_ = !usbCycle_;
    if (usbCycle_) {
        getMediaStatus();
        calculateTimeMediaFull(now);
    }
}

// The USB strategy wins when both routes have one; 0 means that neither has.
u8 AM_Archiver::getCurrentAutoStrategy() const {
    return routes_[AM_ROUTE_USB].strategy != 0 ? routes_[AM_ROUTE_USB].strategy : routes_[AM_ROUTE_FTP].strategy;
}

// Adds up the data rates of the groups that the USB route archives and divides the free space by
// the sum. With 1000000 free and a rate of 500, the result lies 2000 s, or 2000000 ms, after now.
// The time is 0 when there is no estimate: no such group, no history or no lock.
void AM_Archiver::calculateTimeMediaFull(f64 now) {
    f64 rate = 0;
    const AM_RouteArchive& usb = routes_[AM_ROUTE_USB];
    if (history_ != nullptr && lockHistory()) {
        for (DRE_GROUP_HIST_T* h = history_; h != nullptr; h = h->next)
            if (h->group < groups_ && usb.effectiveRate(h->group) != 0) rate += h->dataRate;
        unlockHistory();
    }
    if (rate > 0) {
        f64 ms = 0;
        ticks_to_utc(&ms, now);
        timeMediaFull_ = ms + mediaFree_ / rate * 1000.0;
    } else {
        timeMediaFull_ = 0;
    }
}

// ArchiveHost::active() polls this during a conversion, so any one of these conditions turning
// false stops the conversion at its next check.
bool AM_Archiver::routeActive(u8 route) const {
    return !stopRequested() && routes_[route].transferInProgress != 0 && routes_[route].stop == 0 &&
           routes_[route].state == AM_READY;
}

void AM_Archiver::alarm(u32 number, bool active) const {
    if (services_.system_alarm != nullptr) services_.system_alarm(services_.context, number, active ? 1 : 0);
}

const char16be* AM_Archiver::messageText(i32 value) const {
    return services_.message_text != nullptr ? services_.message_text(services_.context, value) : nullptr;
}

// A message without a text is dropped silently.
void AM_Archiver::sendGroupMessage(i32 value, u8 group) {
    const char16be* text = messageText(value);
    if (text != nullptr) sendMessageToGroups(kGroupMessageOwn, text, group);
}

void AM_Archiver::sendSystemMessage(i32 value) {
    const char16be* text = messageText(value);
    if (text == nullptr || services_.system_queue == nullptr) return;
    GroupMessageRecord record{};
    // build() returns the length used, and only that much of the record is queued.
    const std::size_t length = group_msg::build(record, kGroupMessageOwn, text);
    write_q(extract_queue_id(services_.system_queue), &record, static_cast<u16>(length), nullptr, 0, kArchiverWriterId);
}

std::string AM_Archiver::timeLastArchivePath() const {
    return std::string(services_.system_volume) + "/TimeLastArchive.uhl";
}

// "%u" group count, then ",%.0f" per group for route 0 and route 1. A file that cannot be read
// whole (short, a bad value, negative or not finite) is written again with the current values.
bool AM_Archiver::accessTimeLastWriteFile(bool write) {
    const std::string path = timeLastArchivePath();
    if (write) {
        // The order is fixed, as the reader finds values by position: the count, then all groups
        // of route 0, then all of route 1. Two groups give "2,a0,a1,b0,b1".
        std::string text = std::to_string(groups_);
        char value[48];
        for (const AM_RouteArchive& r : routes_) {
            for (const f64 t : r.lastArchive) {
                std::snprintf(value, sizeof value, ",%.0f", t);
                text += value;
            }
        }
        const std::optional<std::string> host = ios::iosHostPath(path.c_str());
        return host && durable_file::replace(*host, text);
    }
    std::FILE* f = ios::iosFopen(path.c_str(), "r");
    // A missing file is not created here; only one that opens but does not parse is rewritten
    // below.
    if (f == nullptr) return false;
    unsigned long count = 0;
    bool whole = std::fscanf(f, "%lu", &count) == 1;
    // Values are collected first and applied only if all of them parsed, so a damaged file cannot
    // leave a mixture of old and new times. The index uses the file's own count: if 4 groups were
    // saved and this instrument has 3, route 1 starts at index 4 and index 3 is skipped.
    std::vector<f64> values;
    for (unsigned long i = 0; whole && i < 2 * count; ++i) {
        double v = 0;
        whole = std::fscanf(f, ",%lf", &v) == 1 && std::isfinite(v) && v >= 0;
        if (whole) values.push_back(v);
    }
    std::fclose(f);
    // A larger count keeps this instrument's groups of each route.
    for (u8 r = 0; whole && r < AM_ROUTES; ++r)
        for (u16 g = 0; g < groups_ && g < count; ++g) routes_[r].lastArchive[g] = values[r * count + g];
    // The write branch returns before reaching this point, so the call cannot recurse further. The
    // result is still false, since nothing was loaded.
    if (!whole) accessTimeLastWriteFile(true);
    return whole;
}
