#pragma once
// A whole .uhh file: the encoder keeps the group state, the sample timing and the back-pointer
// chains (reference records every kReferenceSpacing bytes, message references, the end record) and
// hands out the bytes to write; the decoder walks a file's bytes record by record and stops at the
// end of its valid data (end of the bytes, a cut record, a bad checksum or a bad escape).
#include <span>
#include <variant>
#include <vector>

#include "history/uhh_group.h"

namespace history {

class UhhFileEncoder {
public:
    // spacing: bytes between reference records (S).
    UhhFileEncoder(UhhLayout layout, bool testMode, u32 spacing = kReferenceSpacing)
        : layout_(std::move(layout)), testMode_(testMode), spacing_(spacing == 0 ? kReferenceSpacing : spacing) {
        state_.reset(layout_);
    }

    const UhhLayout& layout() const { return layout_; }
    UhhGroupState& state() { return state_; }
    // Raw bytes of the file so far, written or pending.
    u64 size() const { return written_ + pending_.size(); }
    // Bytes not yet handed out; take() hands them out (the caller writes them to the file), or the
    // caller copies pending() and marks them taken, which keeps the buffer for the next record.
    const std::vector<u8>& pending() const { return pending_; }
    std::vector<u8> take();
    void markTaken() {
        written_ += pending_.size();
        pending_.clear();
    }

    // The values and alarm states the first reference record shows.
    void loadState(std::span<const UhhValueIn> values, std::span<const u8> alarms);

    // Starts a new file (take() the previous file's bytes first): 256, the header block as built,
    // 284 when a batch runs, and the first reference record. The previous sample lies header.lead
    // before the start; interval is the active one.
    void begin(UhhFileHeader header, std::span<const u8> headerBlock, const UhhBatchHeader* batch, f64 interval);
    // The same without the first reference record, for a writer that loads the reference values
    // after the header block; it writes that record with reference().
    void startFile(UhhFileHeader header, std::span<const u8> headerBlock, const UhhBatchHeader* batch, f64 interval);
    void reference(f64 time);
    // The references due before a new header block (S / 4 rule).
    void closingReferences(f64 time) { checkChains(time, spacing_ / 4); }
    void sample(f64 time, std::span<const UhhValueIn> values);
    void alarms(f64 time, std::span<const u8> states);
    // category and body of a group message; the body goes in as it stands.
    void message(f64 time, u32 category, std::span<const u8> body);
    void lostData();
    void batchStart(f64 time, const std::u16string& name, const UhhBatchFields& fields);
    void batchStop(f64 time, const std::u16string& name);
    // 257. Before a new header block the closing references are left out.
    void end(f64 time, u8 mode, bool newHeader);

    u64 lastReferenceOffset() const { return lastReference_; }
    u64 lastMessageOffset() const { return lastMessage_; }
    f64 lastSampleTime() const { return lastSample_; }
    bool lastWasLost() const { return lastWasLost_; }

private:
    UhhEncoder encoder() { return UhhEncoder(pending_, size()); }
    f64 relative(f64 time) const { return time - start_; }
    void messageReference(f64 time);
    void checkChains(f64 time, u32 spacing);

    UhhLayout layout_;
    bool testMode_;
    u32 spacing_;
    UhhGroupState state_;
    std::vector<u8> pending_;
    u64 written_ = 0;
    f64 start_ = 0;
    f64 lastSample_ = 0;  // absolute
    f64 lastTime_ = 0;    // of the latest record, absolute
    u64 lastReference_ = 0;
    u64 lastMessage_ = 0;
    u64 messageMark_ = 0;
    bool haveReference_ = false;
    bool haveMessage_ = false;
    bool lastWasLost_ = false;
};

struct UhhSampleRecord {  // 508, as the reader forms it
    f64 time = 0;         // relative
    std::vector<f64> values;
    std::vector<u8> statuses;
    std::vector<u8> pointStates;
};

struct UhhAlarmStat {  // 275 and 276..279 after applying: every alarm's state
    f64 time = 0;
    std::vector<u8> states;
};

using UhhRecordBody =
    std::variant<UhhFileHeader, UhhFileEnd, UhhHistHeader, UhhSegmentHeader, UhhPointHeader, UhhIntervalChange,
                 UhhReference, UhhAlarmStat, UhhAlarmChange, UhhMessage, UhhLostData, UhhBatchStart, UhhBatchStop,
                 UhhBatchHeader, UhhMessageRef, UhhSampleRecord>;

struct UhhRecord {
    u16 id = 0;
    u64 offset = 0;  // raw offset of its identifier
    UhhRecordBody body;
};

class UhhFileDecoder {
public:
    explicit UhhFileDecoder(std::span<const u8> data) : reader_(data) {}

    // Ok with the next record; End at the end of the bytes; any other value is the reason the
    // valid data ended. After a non-Ok answer every further call answers the same.
    HistError next(UhhRecord* out);
    // Raw offset just after the last complete record.
    u64 validEnd() const { return validEnd_; }
    const UhhLayout& layout() const { return layout_; }
    const UhhGroupState& state() const { return state_; }

private:
    HistError decodeBody(u16 id, UhhRecord* out);
    UhhSampleRecord sampleRecord() const;

    UhhReader reader_;
    u64 validEnd_ = 0;
    HistError stopped_ = HistError::Ok;
    UhhLayout layout_;
    UhhGroupState state_;
    std::size_t pointsDue_ = 0;
    std::vector<UhhPointHeader> headers_;
};

}  // namespace history
