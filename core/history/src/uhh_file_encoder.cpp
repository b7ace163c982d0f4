// Writing side of a whole file: sample timing, lost-data folding and the back-pointer chains.
#include "history/uhh_file_codec.h"

namespace history {

// Builds a history file as bytes that the caller drains with take(), while record offsets go on
// counting from the start of the file. startFile() resets all positions, so it or begin() must
// come before the records. Two back-pointer chains run through the file, one over reference
// records and one over messages, and both are renewed when too many bytes pass without a link. The
// sample interval is shared state, changed by a record of its own whenever a sample is not at the
// expected time.
std::vector<u8> UhhFileEncoder::take() {
    std::vector<u8> out;
    out.swap(pending_);
    written_ += out.size();
    return out;
}

void UhhFileEncoder::loadState(std::span<const UhhValueIn> values, std::span<const u8> alarms) {
    // Loading must not disturb the interval, which belongs to the file's timing and not to the
    // values.
    const f64 interval = state_.interval;
    uhhLoadState(layout_, values, &state_);
    state_.interval = interval;
    // Only the low two bits of an alarm are kept, and input beyond the known alarms is dropped.
    for (std::size_t i = 0; i < alarms.size() && i < state_.alarms.size(); ++i) state_.alarms[i] = alarms[i] & 3;
}

void UhhFileEncoder::begin(UhhFileHeader header, std::span<const u8> headerBlock, const UhhBatchHeader* batch,
                           f64 interval) {
    startFile(header, headerBlock, batch, interval);
    reference(start_);
}

void UhhFileEncoder::startFile(UhhFileHeader header, std::span<const u8> headerBlock, const UhhBatchHeader* batch,
                               f64 interval) {
    pending_.clear();
    written_ = 0;
    lastReference_ = lastMessage_ = messageMark_ = 0;
    haveReference_ = haveMessage_ = lastWasLost_ = false;
    start_ = lastTime_ = header.start;
    // With a start of 100 and a lead of 2, the last sample counts as taken at 98, so an interval
    // of 5 expects the first at 103.
    lastSample_ = header.start - header.lead;
    state_.interval = interval;
    if (testMode_) header.uhhNumber = 0;
    UhhEncoder e = encoder();
    encodeRecord(e, header);
    pending_.insert(pending_.end(), headerBlock.begin(), headerBlock.end());
    if (batch != nullptr) {
        UhhEncoder b = encoder();
        encodeRecord(b, *batch);
    }
}

void UhhFileEncoder::reference(f64 time) {
    const u64 offset = size();
    // The first reference stores its own offset, later ones the distance to the one before: at 500
    // it stores 500, then at 9000 it stores 8500. Following the distances back therefore ends
    // exactly at 0.
    const UhhReference ref{static_cast<u32>(haveReference_ ? offset - lastReference_ : offset), relative(time),
                           state_.interval, time - lastSample_};
    UhhEncoder e = encoder();
    encodeReference(e, layout_, ref, state_);
    lastReference_ = offset;
    haveReference_ = true;
    lastWasLost_ = false;
}

void UhhFileEncoder::messageReference(f64 time) {
    const u64 offset = size();
    UhhEncoder e = encoder();
    encodeRecord(e, UhhMessageRef{static_cast<u32>(haveMessage_ ? offset - lastMessage_ : 0), relative(time)});
    // Only the mark moves. lastMessage_ still names the last real message, which the next message
    // must point back to.
    messageMark_ = offset;
    lastWasLost_ = false;
}

void UhhFileEncoder::checkChains(f64 time, u32 spacing) {
    if (size() - lastReference_ >= spacing) reference(time);
    if (size() - messageMark_ >= spacing) messageReference(time);
}

void UhhFileEncoder::sample(f64 time, std::span<const UhhValueIn> values) {
    lastTime_ = time;
    const f64 expected = lastSample_ + state_.interval;
    // After a sample at 10 with interval 1, one at 13 is 2 later than expected: an increase of 2
    // is written first and the interval becomes 3. A reader needs the change before the sample to
    // time it.
    if (time != expected) {
        const f64 delta = time - expected;
        UhhEncoder e = encoder();
        encodeRecord(e, UhhIntervalChange{delta > 0, delta > 0 ? delta : -delta});
        state_.interval += delta;
    }
    lastSample_ = time;
    UhhEncoder e = encoder();
    encodeSample(e, layout_, values, &state_);
    lastWasLost_ = false;
    checkChains(time, spacing_);
}

void UhhFileEncoder::alarms(f64 time, std::span<const u8> states) {
    UhhEncoder e = encoder();
    // When nothing was written, the last time and the lost-data flag must stay as they are.
    if (encodeAlarms(e, relative(time), states, &state_)) {
        lastTime_ = time;
        lastWasLost_ = false;
    }
}

void UhhFileEncoder::message(f64 time, u32 category, std::span<const u8> body) {
    lastTime_ = time;
    const u64 offset = size();
    UhhMessage m{relative(time), std::vector<u8>(body.begin(), body.end()),
                 static_cast<u32>(haveMessage_ ? offset - lastMessage_ : 0), category};
    UhhEncoder e = encoder();
    encodeRecord(e, m);
    lastMessage_ = messageMark_ = offset;
    haveMessage_ = true;
    lastWasLost_ = false;
    // The message has just become the newest link of its own chain, so only the reference chain
    // can be overdue.
    if (size() - lastReference_ >= spacing_) reference(time);
}

void UhhFileEncoder::lostData() {
    // Losses in a row fold into one record until another record clears the flag.
    if (lastWasLost_) return;
    UhhEncoder e = encoder();
    encodeRecord(e, UhhLostData{});
    lastWasLost_ = true;
    // A reference written here clears the flag, so a loss reported right after it is recorded
    // again.
    checkChains(lastTime_, spacing_);
}

void UhhFileEncoder::batchStart(f64 time, const std::u16string& name, const UhhBatchFields& fields) {
    lastTime_ = time;
    UhhEncoder e = encoder();
    encodeRecord(e, UhhBatchStart{relative(time), name, fields});
    lastWasLost_ = false;
}

void UhhFileEncoder::batchStop(f64 time, const std::u16string& name) {
    lastTime_ = time;
    UhhEncoder e = encoder();
    encodeRecord(e, UhhBatchStop{relative(time), name});
    lastWasLost_ = false;
}

void UhhFileEncoder::end(f64 time, u8 mode, bool newHeader) {
    // A quarter of the usual spacing is enough to renew the links here, which keeps them near the
    // end of the file.
    if (!newHeader) checkChains(time, spacing_ / 4);
    const u64 offset = size();
    // Time left until the next sample is due: last sample 10, interval 5 and end 12 give 3. If it
    // is overdue, as with an end of 20, 1 is stored instead of -5.
    const f64 next = lastSample_ + state_.interval - time;
    UhhEncoder e = encoder();
    encodeRecord(e, UhhFileEnd{static_cast<u32>(haveReference_ ? offset - lastReference_ : offset), time,
                               next < 0 ? 1 : next, static_cast<u32>(haveMessage_ ? offset - lastMessage_ : 0), mode});
    lastWasLost_ = false;
}

}  // namespace history
