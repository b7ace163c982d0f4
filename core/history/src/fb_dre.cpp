// The recording engine block: start and recreate steps, the header set and the status decision.
#include "history/fb_dre.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "kernel/delete_safe.h"
#include "queues/group_message.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"
#include "systime/time_conversion.h"

u16 fb_dre::serialNumber_ = 0;

namespace {

constexpr u8 kTicksPerSecond = static_cast<u8>(get_ticks_per_second());
constexpr u16 kMessageBufferMin = 1712;

void wide(char16be* field, std::size_t units, const char* text) {
    std::vector<char16be> w(std::strlen(text) + 1);
    unicode_fromAscii(w.data(), text);
    dreCopyText(field, units, w.data());
}

}  // namespace

fb_dre::fb_dre(const DreBlockData& data)
    : data_(data),
      slots_(static_cast<u16>(kDreIoSlots + data.virtual_channels)),
      set_(data.virtual_channels),
      groups_(kDreGroups),
      groupSlots_(kDreGroups),
      values_(slots_, 0),
      statuses_(slots_, kDreNoDataStatus),
      pointStates_(slots_, 4),
      buffer_(std::max<std::size_t>(384 + 32 * std::size_t{slots_}, kMessageBufferMin)) {
    taskLock_ = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
    xcb* lockX = create_lock("DREH");
    (void)lockX;
}

fb_dre::~fb_dre() {
    DeleteSafeSection safe;
    kill();
    published_.store(nullptr);
    taskRunner_.reset();
    task_.reset();
    semDelete(taskLock_);
}

void fb_dre::alarm(u32 number, u32 active) const {
    if (data_.system_alarm != nullptr) data_.system_alarm(data_.context, number, active);
}

void fb_dre::prodDreTask() {
    if (drex_ == nullptr) return;
    ExchangeBuffer b{};
    b.message.word[0] = DRE_REQ_SERVICE;
    send_x(drex_, &b);
}

// Point references name only what exists: sources 1..16 with channels 1..16 and the virtual
// channels 1..count; any other reference is empty.
void fb_dre::rebuildPoints(u8 g) {
    std::fill_n(set_.groupPoints.begin() + static_cast<long>(set_.at(g, 0)), slots_, 0);
    for (u8 i = 0; data_.point_reference != nullptr && i < 240; ++i) {
        const u16 ref = data_.point_reference(data_.context, g, i);
        const u8 m = static_cast<u8>(ref >> 8), c = static_cast<u8>(ref);
        if (m >= 1 && m <= 16 && c >= 1 && c <= 16) {
            set_.groupPoints[set_.at(g, static_cast<u16>((m - 1) * 16 + (c - 1)))] = 1;
        } else if (m == 33 && c >= 1 && c <= data_.virtual_channels) {
            set_.groupPoints[set_.at(g, static_cast<u16>(kDreIoSlots + c - 1))] = 1;
        }
    }
    // Every cycle's sample and alarm states walk the group's points in slot order.
    std::vector<u16>& slots = groupSlots_[g];
    slots.clear();
    for (u16 s = 0; s < slots_; ++s) {
        if (set_.groupPoints[set_.at(g, s)] != 0) slots.push_back(s);
    }
}

void fb_dre::start() {
    if (task_ == nullptr) {
        // A stop that has begun has looked for the task already: one made now would run unseen.
        semTake(taskLock_, WAIT_FOREVER);
        if (!stopping_) {
            task_ = std::make_unique<DreTask>(data_.history_directory, kDreDefaultMemSizeGuide, 400000, 5000,
                                              data_.history_services);
            taskRunner_ = std::make_unique<OSTask>(task_table::kRecording, task_.get());
            task_->attach(&set_, data_.dre_queue, static_cast<u16>(buffer_.size()), kDreGroups);
            taskRunner_->start();
            published_.store(task_.get(), std::memory_order_release);
        }
        semGive(taskLock_);
    } else {
        task_->setSizeGuides(kDreDefaultMemSizeGuide, 400000, 5000);
        task_->attach(&set_, data_.dre_queue, static_cast<u16>(buffer_.size()), kDreGroups);
    }
    if (drex_ == nullptr) attach_x("DREX", &drex_);
    startCommon();
}

DreTask* fb_dre::beginStop() {
    semTake(taskLock_, WAIT_FOREVER);
    stopping_ = true;
    DreTask* task = published_.load(std::memory_order_acquire);
    semGive(taskLock_);
    return task;
}

void fb_dre::recreate() {
    const bool filesOpen = running_;
    const u32 segment = segment_;
    startCommon();
    // In configuration the block is not updated: a clock set there is met here, and ends the files
    // of the old segment all the same (a header block equal to the last would continue them, with a
    // clock that steps within the file).
    if (segment_ != segment) clockSet(filesOpen);
}

void fb_dre::genHistHdr() {
    set_.hist = DRE_HIST_HDR_T{};
    if (data_.mac != nullptr) std::memcpy(set_.hist.mac, data_.mac, 6);
    set_.hist.ticksPerSecond = kTicksPerSecond;
}

void fb_dre::startCommon() {
    xcb* lockX = nullptr;
    attach_x("DREH", &lockX);
    if (lockX != nullptr) lock(lockX);
    genHistHdr();
    if (lockX != nullptr) unlock(lockX);
    if (drex_ != nullptr) {
        ExchangeBuffer b{};
        b.message.word[0] = DRE_REQ_CREATE_MANAGER;
        send_x(drex_, &b);
    }
    running_ = false;
    f64 now = 0;
    get_ticks_and_seg(&now, &segment_);
    alarm(kDreAlarmRecordingFailure, 0);
    holdOff_ = 0;
    firstOverload_ = true;
    for (u8 g = 0; g < kDreGroups; ++g) {
        Group& gr = groups_[g];
        gr.slowDown = 1;
        rebuildPoints(g);
        if (data_.group_queues != nullptr && !gr.queueAttached)
            gr.queueAttached = task_attach_to_read_queue(&data_.group_queues[g], kDreQueueId) == QUEUE_OK;
        gr.suspendWired = data_.suspend_wired != nullptr && data_.suspend_wired(data_.context, g);
        const bool high = data_.uhh_compression != nullptr && data_.uhh_compression(data_.context, g) == 1;
        gr.offset = high;
        gr.storedBytes = high ? 3 : 4;
    }
    locale_ = readLocale();
    // Only the channels some group records are read each cycle.
    recordedSlots_.clear();
    for (u16 s = 0; s < slots_; ++s) {
        for (u8 g = 0; g < kDreGroups; ++g) {
            if (set_.groupPoints[set_.at(g, s)] != 0) {
                recordedSlots_.push_back(s);
                break;
            }
        }
    }
}

DreLocale fb_dre::readLocale() const {
    DreLocale l;
    if (data_.locale != nullptr) data_.locale(data_.context, &l);
    return l;
}

void fb_dre::refreshLocale() {
    DreLocale l = readLocale();
    std::memcpy(l.dstStart, locale_.dstStart, sizeof l.dstStart);
    std::memcpy(l.dstEnd, locale_.dstEnd, sizeof l.dstEnd);
    l.dstEnabled = locale_.dstEnabled;
    locale_ = l;
    // A zone offset of 0 alone is no change: its zone text tells GMT apart.
    const DreLocale& h = headerLocale_;
    const auto differs = [](const char16be* a, const char16be* b) { return unicode_cmp(a, b) != 0; };
    const bool changed = differs(l.zone, h.zone) || differs(l.language, h.language) || differs(l.country, h.country) ||
                         (l.zoneOffsetMs != 0 && l.zoneOffsetMs != h.zoneOffsetMs);
    if (running_ && changed) {
        running_ = false;
        sendStop(now_);
    }
}

void fb_dre::statusDecision(u8 g) {
    Group& gr = groups_[g];
    if (data_.group_enabled == nullptr || !data_.group_enabled(data_.context, g)) {
        gr.target = 0;
        return;
    }
    const bool clone = data_.clone_mode != nullptr && data_.clone_mode(data_.context);
    gr.target = !clone && gr.suspend == 0 ? 3 : 1;
}

u8 fb_dre::getCurrentStatus(u8 group) const {
    if (group >= kDreGroups) return 0;
    const Group& gr = groups_[group];
    // A group the storage stopped records nothing until its next file, whatever it is set to.
    if ((gr.target == 2 || gr.target == 3) && dre_group_stopped_by_storage(group)) return 0;
    return gr.target == 1 && gr.suspend != 0 ? 4 : gr.target;
}

u32 fb_dre::activeInterval(u8 group) const {
    return group < kDreGroups ? recordedInterval_[group].load(std::memory_order_relaxed) : 0;
}

u32 fb_dre::niceFactor(u32 interval, u32 tps) {
    u32 q = interval;
    if (tps != 0 && interval % tps == 0) {
        q = interval / tps;
    } else {
        tps = 1;
    }
    const u32 primes[3] = {2, 3, 5}, limits[3] = {4, 2, 2};
    for (int p = 0; p < 3; ++p) {
        for (u32 k = 0; k < limits[p] && q % primes[p] == 0; ++k) {
            tps *= primes[p];
            q /= primes[p];
        }
    }
    return tps;
}

const std::vector<u16>& fb_dre::slotsOf(u8 g) const { return groupSlots_[g]; }

void fb_dre::genPtHdr(u8 g, u16 slot) {
    auto p = std::make_unique<DRE_PT_HDR_T>();
    if (data_.point_header == nullptr || !data_.point_header(data_.context, slot, p.get())) {
        *p = DRE_PT_HDR_T{};
        p->scale[0].spanHigh = p->scale[1].spanHigh = 100;
    }
    const Group& gr = groups_[g];
    p->group = g;
    p->number = static_cast<u16>(slot < kDreIoSlots ? slot : slot - kDreIoSlots);
    p->isDouble = 0;
    p->storedBytes = gr.storedBytes;
    p->offset = 0;
    if (gr.offset) {
        const f64 low = p->scale[0].spanLow, high = p->scale[0].spanHigh;
        const f64 d = (high - low) * 0.5;
        p->offset = high <= 0 ? -d - high : d - low;
    }
    p->alarmCount = 2;
    set_.points[set_.at(g, slot)] = std::move(p);
}

void fb_dre::genSegHdrs(u8 g) {
    Group& gr = groups_[g];
    recordedInterval_[g].store(0, std::memory_order_relaxed);
    set_.segments[g].reset();
    set_.batch[g].reset();
    set_.refValues[g].reset();
    set_.refAlarms[g].reset();
    for (u16 s = 0; s < slots_; ++s) set_.points[set_.at(g, s)].reset();
    if (data_.group_enabled == nullptr || !data_.group_enabled(data_.context, g)) {
        gr.target = gr.sent = 0;
        gr.next = std::numeric_limits<f64>::max();
        return;
    }
    statusDecision(g);
    auto seg = std::make_unique<DRE_SEG_HDR_T>();
    seg->group = g;
    seg->status = gr.target;
    gr.sent = gr.target;
    // Intervals in 64 bits with the slow-down capped, so a slowed group never wraps to a short one.
    auto ticks = [&](bool b) {
        const i64 ms = data_.interval_ms != nullptr ? data_.interval_ms(data_.context, g, b) : 1000;
        const u64 t = u64{kTicksPerSecond} * gr.slowDown * static_cast<u64>(std::max<i64>(ms, 0)) / 1000;
        return static_cast<u32>(std::clamp<u64>(t, 1, 0xFFFFFFFFu));
    };
    seg->intervalA = ticks(false);
    seg->intervalB = ticks(true);
    seg->selectB = gr.selectB;
    gr.active = gr.selectB != 0 ? seg->intervalB : seg->intervalA;
    if (fastestInterval_ == 0 || seg->intervalB < fastestInterval_) {
        fastest_ = g;
        fastestInterval_ = seg->intervalB;
    }
    const u32 f = niceFactor(gr.active, kTicksPerSecond);
    const f64 first = f > 1 ? std::floor((now_ + gr.active - 1) / f) * f : now_;
    gr.next = first;
    seg->startTime = now_;
    seg->lead = gr.active - (first - now_);
    seg->timeSegment = static_cast<i32>(segment_);
    seg->samplesPerFlush = 1;
    wide(seg->version, 9, "V2.43");
    const DreLocale& l = locale_;
    dreCopyText(seg->name, std::size(seg->name), l.name);
    dreCopyText(seg->language, std::size(seg->language), l.language);
    dreCopyText(seg->country, std::size(seg->country), l.country);
    dreCopyText(seg->zone, std::size(seg->zone), l.zone);
    seg->zoneOffsetMs = l.zoneOffsetMs;
    dreCopyText(seg->dstStart, std::size(seg->dstStart), l.dstStart);
    dreCopyText(seg->dstEnd, std::size(seg->dstEnd), l.dstEnd);
    seg->dstEnabled = l.dstEnabled;
    if (data_.group_texts != nullptr) data_.group_texts(data_.context, g, seg.get());
    if (seg->descriptor[0] == 0) {
        char name[8];
        std::snprintf(name, sizeof name, "G%u", g + 1u);
        wide(seg->descriptor, 21, name);
    }
    for (u16 s : slotsOf(g)) {
        genPtHdr(g, s);
        seg->pointTypes.push_back(set_.points[set_.at(g, s)]->type);
    }
    set_.segments[g] = std::move(seg);
    recordedInterval_[g].store(gr.active, std::memory_order_relaxed);
}

void fb_dre::genBatchHdr(u8 g, u8 flag) {
    set_.batch[g].reset();
    if (data_.batch_active == nullptr || data_.batch_data == nullptr || !data_.batch_active(data_.context, g)) return;
    DreBatch batch;
    data_.batch_data(data_.context, g, true, &batch);
    auto header = std::make_unique<DRE_BATCH_HDR_T>();
    header->group = g;
    header->flag = flag;
    header->data.resize(kDreBatchDataCopy);
    header->data.resize(dreBatchPack(batch, header->data));
    set_.batch[g] = std::move(header);
}

void fb_dre::genRefPV(u8 g) {
    auto pv = std::make_unique<DRE_REF_PV_T>();
    pv->group = g;
    for (u16 s : slotsOf(g))
        pv->values.push_back({values_[s], groups_[g].sent == 3 ? statuses_[s] : kDreNoDataStatus, pointStates_[s], {}});
    set_.refValues[g] = std::move(pv);
}

void fb_dre::genRefAlm(u8 g) {
    auto alm = std::make_unique<DRE_REF_ALM_T>();
    alm->group = g;
    alarmStates(g, &alm->alarms);
    groups_[g].alarms = alm->alarms;
    set_.refAlarms[g] = std::move(alm);
}

void fb_dre::buildHeaderSet() {
    xcb* lockX = nullptr;
    attach_x("DREH", &lockX);
    if (lockX != nullptr) lock(lockX);
    set_.generation = ++serialNumber_;
    fastestInterval_ = 0;
    headerLocale_ = locale_;
    for (u8 g = 0; g < kDreGroups; ++g) {
        genSegHdrs(g);
        genBatchHdr(g, 0);
        if (set_.segments[g] != nullptr) {
            genRefPV(g);
            genRefAlm(g);
        }
        prodDreTask();
        groups_[g].messageLost = false;
        if (data_.set_status != nullptr) data_.set_status(data_.context, g, getCurrentStatus(g));
    }
    if (lockX != nullptr) unlock(lockX);
}

void C_inter_dre_start(void* block) { static_cast<fb_dre*>(block)->start(); }
void C_inter_dre_update(void* block) { static_cast<fb_dre*>(block)->update(); }
void C_inter_dre_recreate(void* block) { static_cast<fb_dre*>(block)->recreate(); }
u8 C_inter_dre_status(void* block, u8 group) {
    return block != nullptr ? static_cast<fb_dre*>(block)->getCurrentStatus(group) : 0;
}
