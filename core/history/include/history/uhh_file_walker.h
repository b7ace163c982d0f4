#pragma once
// UhhFileWalker reads one .uhh file, one slice of a group history: it checks the file's head and
// tail, indexes its reference records into blocks so that it can seek by time, frames and checks
// records block by block, keeps the running values by undoing the sample compression forwards and
// backwards (the codec's own sample and reference decoding), and reports where a walk has to go on
// in the neighbouring file. It never writes. Times are the slice's pseudo-time.
#include <limits>
#include <string>
#include <vector>

#include "history/uhh_data_item.h"
#include "history/uhh_slice.h"

namespace history {

enum ENUM_UhhWalkCode : u8 {
    UHH_WALK_RECORD = 0,  // a record was delivered into the item
    UHH_WALK_LIMIT = 1,   // the next record lies beyond the limit; nothing consumed
    UHH_WALK_AHEAD = 2,   // a sample lies ahead, not read (backward peek)
    UHH_WALK_MESSAGE = 3  // a message was delivered (message walking)
};

inline constexpr f64 kUhhNoLimit = std::numeric_limits<f64>::infinity();

class UhhFileWalker {
public:
    UhhFileWalker() = default;
    ~UhhFileWalker() { close(); }
    UhhFileWalker(const UhhFileWalker&) = delete;
    UhhFileWalker& operator=(const UhhFileWalker&) = delete;

    UhhStatus open(UhhSlice* slice);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    UhhSlice* slice() const { return slice_; }

    // Head and tail of the file into the slice; the segment header (and the group's history
    // header) from the first readable file of a segment.
    UhhStatus getBasicInfo();
    UhhStatus prepareWalking(UhhDataItem* item, UhhMessageItem* message, bool data, bool messages);

    UhhStatus setTix(f64 t);
    UhhStatus setTixEarliest();
    UhhStatus setTixLatest();
    UhhStatus nextDataRecord(ENUM_UhhWalkCode* code, f64 limit);
    UhhStatus prevDataRecord(ENUM_UhhWalkCode* code, f64 limit, bool peek);
    UhhStatus prevMsgRecord(ENUM_UhhWalkCode* code, f64 limit);

    void setMessageFilter(u32 mask) { filter_ = mask; }
    void setMessageAcquisition(bool on) { messages_ = on; }
    void inLeader();
    void inTrailer();
    bool leader() const { return inLeader_; }
    // The time of the sample whose values are in force where the walk stands.
    f64 sampleTime() const { return time_; }
    bool trailer() const { return inTrailer_; }

private:
    struct Block {
        f64 time = 0;  // of its reference record
        u64 offset = 0;
    };
    enum class Cut : u8 { None, Short, Broken };  // a record that cannot be read, and why
    struct Frame {
        u32 start = 0, end = 0;  // in the buffer
        u16 id = 0;
        Cut cut = Cut::None;
    };
    static constexpr int kLeaderBlock = -1;
    static constexpr int kNoBlock = -2;

    // Raw reads of the file.
    bool readAt(u64 offset, std::size_t length, std::vector<u8>* out);
    UhhStatus readHead();
    UhhStatus scanTail();
    UhhStatus findLastMessage();
    i64 findBackwards(u64 from, u16 idA, u16 idB);
    UhhStatus recordIdAt(u64 offset, u16* id);

    // Blocks and frames.
    UhhStatus createScaffold();
    UhhStatus cLoad(int block);
    u64 blockEnd(int block) const;
    void frameBlock();
    UhhStatus cFrameNextRecord(const Frame** f);
    UhhStatus cFramePrevRecord(const Frame** f);
    UhhStatus status(const Frame& f) const;
    UhhReader reader(const Frame& f) const;
    UhhStatus readFailure(const Frame& f, const UhhReader& r) const;
    UhhStatus cVerifyRefData();
    UhhStatus checkLastBlock();

    // Records.
    UhhStatus cReadRefData();
    // The first frame from `from` on whose identifier lies in [first, last]; the frame count when none.
    std::size_t cFindNextRecord(u16 first, u16 last, std::size_t from) const;
    UhhStatus cReadHistoryHeader();
    UhhStatus cReadSegmentHeader();
    UhhStatus cReadSample(const Frame& f);
    UhhStatus cReadTix(const Frame& f, UhhReader* r, f64* t);
    UhhStatus cReadInterval(const Frame& f, bool undo);
    UhhStatus takeMessage(const Frame& f, UhhReader& r, bool* delivered);
    UhhStatus stepForward(ENUM_UhhWalkCode* code, f64 limit);
    UhhStatus stepBackward(ENUM_UhhWalkCode* code, f64 limit, bool peek);
    UhhStatus stepsForward(f64 limit);
    UhhStatus stepsBackward(f64 limit);
    void publishValues();
    UhhDataItem& item() { return item_ != nullptr ? *item_ : ownItem_; }
    const UhhSegHdr* segHdr() const;

    int fd_ = -1;
    UhhSlice* slice_ = nullptr;
    std::vector<Block> blocks_;
    bool scaffold_ = false;
    int current_ = kNoBlock;
    u64 loadedEnd_ = 0;
    std::vector<u8> buffer_;
    std::vector<Frame> frames_;
    std::size_t cursor_ = 0;  // the next frame forward; cursor_ - 1 the previous one
    bool inLeader_ = false, inTrailer_ = false;
    f64 interval_ = 0, time_ = 0, lastRecordTime_ = 0;
    UhhGroupState state_, backup_;
    UhhDataItem* item_ = nullptr;
    UhhDataItem ownItem_;
    UhhMessageItem* message_ = nullptr;
    u16 calls_ = 0;
    i64 messagePos_ = -1;  // -1: start from the file's last message
    f64 messageLimit_ = kUhhNoLimit;
    u32 filter_ = 0xFFFFFFFF;
    bool data_ = false, messages_ = false, counting_ = false;
};

}  // namespace history
