// The recording engine block's cycle: time and locale, suspend and status, values, the header
// set, messages to the task in their order, the sampling grid, overload, and kill.
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>

#include "history/fb_dre.h"
#include "kernel/kernel.h"
#include "queues/group_message.h"
#include "strings/unicode.h"
#include "systime/system_ticks.h"

namespace {

constexpr u32 kOverloadFirstHoldOff = 8 * 30;  // 30 s of cycles
constexpr int kKillTries = 10;

// A message of the engine's own category into the group's queue.
void sendOwnText(u8 g, const char* text) {
    std::vector<char16be> w(std::strlen(text) + 1);
    unicode_fromAscii(w.data(), text);
    sendMessageToGroups(kGroupMessageOwn, w.data(), g);
}

}  // namespace

u8 fb_dre::header(std::span<u8> m, u8 type, u8 group) const {
    DRE_MSG_HDR_T h{};
    h.type = type;
    h.generation = set_.generation;
    h.group = group;
    h.time = now_;
    std::memcpy(m.data(), &h, std::min(m.size(), sizeof h));
    return type;
}

std::span<u8> fb_dre::scratch(std::size_t length) {
    scratch_.assign(length, 0);
    return scratch_;
}

int fb_dre::send(std::span<const u8> message) {
    if (data_.dre_queue == nullptr) return QUEUE_NOT_FOUND;
    const int rc = dreWriteMessage(data_.dre_queue->queue, message, kDreQueueId);
    const u8 type = message.empty() ? 0 : message[0];
    if ((rc == QUEUE_FULL || rc == QUEUE_OVERFLOW) && task_ != nullptr &&
        (type == DRE_MSG_SAMPLE || type == DRE_MSG_ALARMS || type == DRE_MSG_MESSAGE))
        task_->setQueueOverflow();
    return rc;
}

void fb_dre::sendStop(f64 time) {
    std::vector<u8> m(kDreStopLength, 0);
    header(m, DRE_MSG_STOP, 0);
    std::memcpy(m.data() + offsetof(DRE_MSG_HDR_T, time), &time, sizeof time);
    send(m);
}

bool fb_dre::takeBatchRequest(u8 g, bool stop) {
    u8* (*request)(void*, u8) = stop ? data_.batch_stop_request : data_.batch_start_request;
    u8* byte = request != nullptr ? request(data_.context, g) : nullptr;
    if (byte == nullptr || *byte == 0) return false;
    *byte = 0;
    return true;
}

bool fb_dre::batchRequestPending(u8 g) const {
    for (u8* (*request)(void*, u8) : {data_.batch_start_request, data_.batch_stop_request}) {
        const u8* byte = request != nullptr ? request(data_.context, g) : nullptr;
        if (byte != nullptr && *byte != 0) return true;
    }
    return false;
}

// The header's first eight bytes, then the packed batch data from its start time on (which the
// task reads as the message's time).
void fb_dre::sendBatchStart(u8 g) {
    DreBatch batch;
    if (data_.batch_data != nullptr) data_.batch_data(data_.context, g, false, &batch);
    constexpr std::size_t kData = offsetof(DRE_MSG_BATCH_START_T, data);
    std::vector<u8> m(kData + kDreBatchDataCopy, 0);
    header(m, DRE_MSG_BATCH_START, g);
    m.resize(kData + dreBatchPack(batch, std::span<u8>(m.data() + kData, kDreBatchDataCopy)));
    send(m);
}

void fb_dre::sendBatchStop(u8 g) {
    DreBatch batch;
    if (data_.batch_data != nullptr) data_.batch_data(data_.context, g, false, &batch);
    DRE_MSG_BATCH_STOP_T stop{};
    std::vector<u8> m(sizeof stop, 0);
    header(m, DRE_MSG_BATCH_STOP, g);
    std::memcpy(&stop, m.data(), sizeof stop);
    if (!batch.name.empty()) dreCopyText(stop.name, std::size(stop.name), batch.name.data());
    std::memcpy(m.data(), &stop, sizeof stop);
    send(m);
}

void fb_dre::sendTimeChangedMessage(u8 g) { sendOwnText(g, "Time/Date changed"); }

void fb_dre::clockSet(bool filesOpen) {
    for (u8 g = 0; g < kDreGroups; ++g) sendTimeChangedMessage(g);
    running_ = false;
    if (filesOpen) sendStop(now_);
}

void fb_dre::sendGroupSlowedMessage(u8 g) { sendOwnText(g, "Recording failed - internal overflow. Slowing recording"); }

void fb_dre::alarmStates(u8 g, std::vector<u8>* out) const {
    const std::vector<u16>& slots = slotsOf(g);
    out->assign(2 * slots.size(), 0);
    if (data_.alarm_status == nullptr) return;
    u8* state = out->data();
    for (u16 s : slots) {
        for (u8 a = 0; a < 2; ++a) {
            const u8 st = data_.alarm_status(data_.context, s, a);
            *state++ = st == 1 ? 3 : (st == 2 || st == 3 ? 1 : 0);
        }
    }
}

void fb_dre::updateABSelects() {
    for (u8 g = 0; g < kDreGroups; ++g) {
        Group& gr = groups_[g];
        const u8 selectB = data_.select_interval_b != nullptr && data_.select_interval_b(data_.context, g) == 1;
        if (selectB != gr.selectB) {
            gr.selectB = selectB;
            running_ = false;
        }
    }
}

void fb_dre::readValues() {
    for (u16 s : recordedSlots_) {
        f64 v = 0;
        u8 status = kDreNoDataStatus, state = 4;
        if (data_.channel_value == nullptr || !data_.channel_value(data_.context, s, &v, &status, &state)) {
            v = 0;
            status = kDreNoDataStatus;
            state = 4;
        }
        values_[s] = v;
        statuses_[s] = status;
        pointStates_[s] = static_cast<u8>(4 | (state & 3));
    }
}

void fb_dre::sendSample(u8 g) {
    const std::vector<u16>& slots = slotsOf(g);
    const std::span<u8> m = scratch(dreSampleLength(slots.size()));
    header(m, DRE_MSG_SAMPLE, g);
    // Field by field into the zeroed message: a whole entry built on the stack and copied stalls
    // on every point, its 16-byte load waiting for the narrower stores.
    u8* at = m.data() + offsetof(DRE_MSG_SAMPLE_T, values);
    for (u16 s : slots) {
        std::memcpy(at + offsetof(DRE_MSG_PV_ETC_T, value), &values_[s], sizeof(f64));
        at[offsetof(DRE_MSG_PV_ETC_T, status)] = statuses_[s];
        at[offsetof(DRE_MSG_PV_ETC_T, pointState)] = pointStates_[s];
        at += sizeof(DRE_MSG_PV_ETC_T);
    }
    send(m);
}

void fb_dre::sendAlarmIfChange(u8 g) {
    alarmStates(g, &alarmScratch_);
    if (alarmScratch_ == groups_[g].alarms) return;
    const std::span<u8> m = scratch(dreAlarmsLength(alarmScratch_.size()));
    header(m, DRE_MSG_ALARMS, g);
    std::memcpy(m.data() + offsetof(DRE_MSG_ALARMS_T, states), alarmScratch_.data(), alarmScratch_.size());
    send(m);
    groups_[g].alarms = alarmScratch_;
}

void fb_dre::sendRecStatus(u8 g) {
    Group& gr = groups_[g];
    DRE_MSG_RECSTATUS_T r{};
    std::vector<u8> m(sizeof r, 0);
    header(m, DRE_MSG_RECSTATUS, g);
    std::memcpy(&r, m.data(), sizeof r);
    r.sinceLastSample = gr.active - (gr.next - now_);
    r.status = gr.target;
    std::memcpy(m.data(), &r, sizeof r);
    if (send(m) == QUEUE_OK) gr.sent = gr.target;
}

void fb_dre::groupMessages(u8 g) {
    if (data_.group_queues == nullptr || data_.group_queues[g].queue == nullptr) return;
    Group& gr = groups_[g];
    constexpr std::size_t kBody = offsetof(DRE_MSG_MESSAGE_T, message);
    for (;;) {
        u16 got = 0;
        const int rc = read_q(data_.group_queues[g].queue, buffer_.data() + kBody,
                              static_cast<u16>(buffer_.size() - 31), &got, kDreQueueId);
        if (rc != QUEUE_OK && rc != QUEUE_TRUNCATED) return;
        if (got == 0) {
            if (gr.messageLost) continue;
            gr.messageLost = true;
            GroupMessageRecord lost{};
            std::vector<char16be> w(13);
            unicode_fromAscii(w.data(), "Message Lost");
            got = static_cast<u16>(group_msg::build(lost, kGroupMessageOwn, w.data()));
            std::memcpy(buffer_.data() + kBody, &lost, got);
        } else {
            gr.messageLost = false;
        }
        std::vector<u8> m(dreMessageLength(got), 0);
        std::memcpy(m.data() + kBody, buffer_.data() + kBody, got);
        header(m, DRE_MSG_MESSAGE, g);
        const f64 since = gr.active - (gr.next - now_);
        std::memcpy(m.data() + offsetof(DRE_MSG_MESSAGE_T, sinceLastSample), &since, sizeof since);
        std::memcpy(m.data() + offsetof(DRE_MSG_MESSAGE_T, length), &got, sizeof got);
        send(m);
    }
}

void fb_dre::moveGroupMessages() {
    // Before the cycle that rebuilds the header set (just after a recreate) the messages stay
    // queued for that cycle: read now, they would be dropped.
    if (!running_) return;
    for (u8 g = 0; g < kDreGroups; ++g) groupMessages(g);
}

void fb_dre::overload() {
    if (holdOff_ != 0) {
        --holdOff_;
        return;
    }
    if (task_ == nullptr || !task_->queueOverflow()) return;
    if (firstOverload_) {
        firstOverload_ = false;
        holdOff_ = kOverloadFirstHoldOff;
        return;
    }
    Group& gr = groups_[fastest_];
    gr.slowDown = std::min(gr.slowDown * 2, kDreMaxSlowDown);
    holdOff_ = 8 * fastestInterval_;
    sendGroupSlowedMessage(fastest_);
    running_ = false;
    alarm(kDreAlarmRecordingFailure, 1);
}

void fb_dre::update() {
    f64 now = 0;
    u32 segment = 0;
    get_ticks_and_seg(&now, &segment);
    if (segment != segment_) {
        segment_ = segment;
        clockSet(running_);
    }
    now_ = now;
    refreshLocale();
    // Room again on the host's disk: the groups the recording task stopped start new files with a
    // new header set, and the failure they raised is over.
    const bool full = data_.storage_full != nullptr && data_.storage_full(data_.context);
    if (storageFull_ && !full) {
        running_ = false;
        alarm(kDreAlarmRecordingFailure, 0);
    }
    storageFull_ = full;
    const bool config = data_.config_mode != nullptr && data_.config_mode(data_.context);
    for (u8 g = 0; g < kDreGroups; ++g) {
        Group& gr = groups_[g];
        u8 suspend = 0;
        u8* byte = data_.suspend_byte != nullptr ? data_.suspend_byte(data_.context, g) : nullptr;
        if (byte != nullptr) {
            if (gr.suspendWired) {
                suspend = *byte != 0 ? 1 : 0;
            } else {
                *byte = 0;
            }
        }
        const bool changed = suspend != gr.suspend;
        gr.suspend = suspend;
        if ((changed || config) && gr.target != 0) statusDecision(g);
    }
    updateABSelects();
    readValues();
    if (!running_) {
        buildHeaderSet();
        running_ = true;
        std::vector<u8> sync(kDreSyncLength, 0);
        header(sync, DRE_MSG_SYNC, 0);
        send(sync);
    }
    for (u8 g = 0; g < kDreGroups; ++g) {
        if (groups_[g].target > groups_[g].sent) sendRecStatus(g);
    }
    std::array<bool, kDreGroups> batchStarted{};
    for (u8 g = 0; g < kDreGroups; ++g) {
        batchStarted[g] = takeBatchRequest(g, false);
        if (batchStarted[g]) sendBatchStart(g);
    }
    moveGroupMessages();
    for (u8 g = 0; g < kDreGroups; ++g) {
        Group& gr = groups_[g];
        if (set_.segments[g] != nullptr) sendAlarmIfChange(g);
        const bool due = now_ >= gr.next || batchStarted[g] || batchRequestPending(g);
        while (now_ >= gr.next) gr.next += gr.active;
        if (gr.sent == 3 && due && set_.segments[g] != nullptr) sendSample(g);
    }
    for (u8 g = 0; g < kDreGroups; ++g) {
        if (takeBatchRequest(g, true)) sendBatchStop(g);
    }
    for (u8 g = 0; g < kDreGroups; ++g) {
        if (groups_[g].target < groups_[g].sent) sendRecStatus(g);
        if (data_.set_status != nullptr) data_.set_status(data_.context, g, getCurrentStatus(g));
    }
    if (running_ && DreFile::getTestMode() == 0) overload();
}

bool fb_dre::kill() {
    if (task_ == nullptr || !task_->isAttached()) return true;
    std::vector<u8> detach(kDreOneByteLength, DRE_MSG_DETACH);
    const int ticks = 2 * sysClkRateGet();
    for (int k = 0; k < kKillTries && send(detach) != QUEUE_OK; ++k) taskDelay(ticks);
    for (int k = 0; k < kKillTries && task_->isAttached(); ++k) {
        prodDreTask();
        taskDelay(ticks);
    }
    if (task_->isAttached()) std::printf("fb_dre::kill: the recording task did not detach\n");
    return !task_->isAttached();
}
