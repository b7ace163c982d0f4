// The history file writer's records: references, samples, alarms, messages, batches, record status
// and lost data, each with its flush mode.
#include <cstring>

#include "history/dre_file.h"

namespace {

// Turns recording messages into records of the open history file. A handler typically checks the
// length, moves now_ to the message's time, returns if no file is open, and otherwise passes the
// data to encoder_ and ends with commit and a flush mode. Samples and alarm states whose count
// does not fit the layout become a lost-data record instead. Batch and status messages also change
// the state that decides whether the file is reopened, so they keep that state current even while
// no file is open.
DRE_MSG_HDR_T headerOf(std::span<const u8> message) {
    DRE_MSG_HDR_T h{};
    std::memcpy(&h, message.data(), std::min(message.size(), sizeof h));
    return h;
}

std::u16string text(const char16be* t, std::size_t units) {
    std::u16string s;
    for (std::size_t i = 0; i < units && t[i] != 0; ++i) s.push_back(static_cast<char16_t>(static_cast<u16>(t[i])));
    return s;
}

}  // namespace

// Only stores the values; recRefData later hands them to the encoder together with the alarms from
// msgRefAlm.
void DreFile::msgRefPv(const DRE_REF_PV_T& r) {
    refValues_.clear();
    for (const DRE_MSG_PV_ETC_T& v : r.values) refValues_.push_back({v.value, v.status, v.pointState});
}

void DreFile::msgRefAlm(const DRE_REF_ALM_T& r) { refAlarms_ = r.alarms; }

void DreFile::recRefData() {
    if (!open_) return;
    // Stored values that do not fit the current layout are ignored, and the reference is then
    // written from the state the encoder already holds. Alarms are judged separately: with a wrong
    // count the encoder's own alarm states are used beside the new values.
    if (refValues_.size() == encoder_->layout().valueCount()) {
        std::vector<u8> alarms = refAlarms_;
        if (alarms.size() != encoder_->layout().alarmCount()) alarms = encoder_->state().alarms;
        encoder_->loadState(refValues_, alarms);
    }
    encoder_->reference(now_);
    startedNew_ = false;
    commit(1);
}

void DreFile::msgSample(std::span<const u8> message) {
    if (message.size() < dreSampleLength(0)) return;
    now_ = headerOf(message).time;
    if (!open_) return;
    const std::size_t count = (message.size() - dreSampleLength(0)) / sizeof(DRE_MSG_PV_ETC_T);
    if (count != sampleValues_.size()) {
        msgLostData();  // a sample of another layout cannot be recorded
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        DRE_MSG_PV_ETC_T v;
        std::memcpy(&v, message.data() + offsetof(DRE_MSG_SAMPLE_T, values) + i * sizeof v, sizeof v);
        sampleValues_[i] = {v.value, v.status, v.pointState};
    }
    // The encoder may write a reference of its own while taking a sample. A changed offset reveals
    // this, and only then is the usage updated.
    const u64 reference = encoder_->lastReferenceOffset();
    encoder_->sample(now_, sampleValues_);
    if (encoder_->lastReferenceOffset() != reference) updateUsage();
    lastSampleTime_ = now_;
    startedNew_ = false;
    ++samplesSinceFlush_;
    // With samplesPerFlush_ at 10, a counter of 9 still commits with mode 2 and a counter of 10
    // with mode 1.
    commit(samplesSinceFlush_ >= samplesPerFlush_ ? 1 : 2);
}

void DreFile::msgAlmStat(std::span<const u8> message) {
    if (message.size() < dreAlarmsLength(0)) return;
    now_ = headerOf(message).time;
    if (!open_) return;
    const std::size_t count = message.size() - dreAlarmsLength(0);
    if (count != encoder_->layout().alarmCount()) {
        msgLostData();
        return;
    }
    encoder_->alarms(now_, message.subspan(offsetof(DRE_MSG_ALARMS_T, states), count));
    startedNew_ = false;
    commit(2);
}

void DreFile::msgMessage(std::span<const u8> message) {
    if (message.size() < dreMessageLength(0)) return;
    const f64 time = headerOf(message).time;
    f64 since = 0;
    u16 length = 0;
    std::memcpy(&since, message.data() + offsetof(DRE_MSG_MESSAGE_T, sinceLastSample), sizeof since);
    std::memcpy(&length, message.data() + offsetof(DRE_MSG_MESSAGE_T, length), sizeof length);
    const std::size_t available = message.size() - offsetof(DRE_MSG_MESSAGE_T, message);
    // In status 2 no file need be open until a message arrives, so the message itself opens one.
    // The last sample time is worked back first: time 1000 with 40 since the last sample gives
    // 960.
    if (status_ == 2 && !open_) {
        lastSampleTime_ = time - since;
        reopen(time, false);
    }
    now_ = time;
    if (!open_) return;
    u32 category = 0;
    std::span<const u8> body;
    // The length field is capped by the bytes that really arrived, so a too large value cannot
    // reach past the message. A text under four bytes has no category and is dropped.
    if (!dreMessageSplit(
            message.subspan(offsetof(DRE_MSG_MESSAGE_T, message), std::min<std::size_t>(length, available)), &category,
            &body))
        return;
    encoder_->message(now_, category, body);
    startedNew_ = false;
    commit(2);
}

void DreFile::msgBatchStart(std::span<const u8> message) {
    constexpr std::size_t kData = offsetof(DRE_MSG_BATCH_START_T, data);
    if (message.size() < kData + kDreBatchTextsOffset) return;
    const f64 start = headerOf(message).time;
    // This comparison must come before setBatch, which replaces the running batch's data. A
    // different batch ends the running one at the new start time, so the two do not overlap in the
    // file.
    if (batchActive_ && open_ && !sameBatch(message.subspan(kData))) {
        now_ = start;
        encoder_->batchStop(start, u"");
        commit(0);
    }
    setBatch(message.subspan(kData));
    batchActive_ = true;
    // A batch filed by name gets no start record here; an open file is reopened instead.
    if (batchByName_) {
        if (open_) reopen(start, true);
        return;
    }
    now_ = start;
    if (!open_) return;
    DreBatch batch;
    if (!dreBatchUnpack(batchData_, &batch)) return;
    history::UhhBatchFields fields;
    for (const auto& n : batch.fieldNames) fields.names.push_back(text(n.data(), n.size()));
    for (const auto& v : batch.fieldValues) fields.values.push_back(text(v.data(), v.size()));
    encoder_->batchStart(start, text(batch.name.data(), batch.name.size()), fields);
    startedNew_ = false;
    commit(1);
}

// The start of the batch that the file already runs (a header block built after the start was
// taken carries it) is no second batch: it ends nothing.
bool DreFile::sameBatch(std::span<const u8> data) const {
    DreBatch running, started;
    // Start time and time segment identify a batch, its name does not. If either side cannot be
    // unpacked, the two count as different.
    return dreBatchUnpack(batchData_, &running) &&
           dreBatchUnpack(data.first(std::min(data.size(), kDreBatchDataCopy)), &started) &&
           running.startTime == started.startTime && running.timeSegment == started.timeSegment;
}

void DreFile::msgBatchStop(std::span<const u8> message) {
    if (message.size() < sizeof(DRE_MSG_BATCH_STOP_T) || !batchActive_) return;
    DRE_MSG_BATCH_STOP_T m;
    std::memcpy(&m, message.data(), sizeof m);
    // Kept because the flag is cleared below, while the reopen has to wait until the stop record
    // is in the old file.
    const bool byName = batchByName_;
    batchActive_ = false;
    batchByName_ = false;
    batchFileName_.clear();
    now_ = m.hdr.time;
    if (!open_) return;
    encoder_->batchStop(now_, text(m.name, 24));
    startedNew_ = false;
    commit(1);
    if (byName) reopen(now_, false);
}

void DreFile::msgRecStatus(const DRE_MSG_RECSTATUS_T& m) {
    now_ = m.hdr.time;
    // A repeated status only moves the clock; acting on it again would reopen the file each time.
    if (m.status == status_) return;
    status_ = m.status;
    if (status_ == 3) {
        lastSampleTime_ = now_ - m.sinceLastSample;
        reopen(now_, false);
    } else {
        disableRecording();
    }
}

void DreFile::msgLostData() {
    // Losses in a row leave a single record, since a second one straight after the first is
    // suppressed.
    if (headerMode_ || !open_ || encoder_->lastWasLost()) return;
    encoder_->lostData();
    commit(0);
}
