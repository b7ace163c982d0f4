#pragma once
// UhhNav: one client's cursor into the history of one recording group. It selects a directory,
// an instrument and a range of UHH numbers, opens a group, keeps a position in pseudo-time (ms)
// and answers the navigator commands of the history request protocol by walking the group history.
#include <memory>
#include <string>
#include <vector>

#include "history/uhh_msg.h"
#include "history/uhh_walker.h"

namespace history {

class UhhNavMgr;

class UhhNav {
public:
    enum class State : u8 { Closed = 0, Suspended = 1, Resuming = 2, Passive = 3, Active = 4 };
    static constexpr std::size_t kMaxMessages = 100;  // kept by message mode 1

    UhhNav(UhhNavMgr* manager, u32 handle, u8 kind, u32 owner);
    ~UhhNav();
    UhhNav(const UhhNav&) = delete;
    UhhNav& operator=(const UhhNav&) = delete;

    // Serves one request aimed at this navigator; response holds at least 16 bytes.
    void msg(const u8* request, u8* response, u32 length);

    UhhStatus setActive();
    void setPassive();
    bool isActive() const { return state_ == State::Active; }
    void sliceDeleted(const UhhSlice* slice);
    UhhGroupHist* groupHist() const { return hist_; }
    void close();

    u32 handle() const { return handle_; }
    u8 kind() const { return kind_; }
    u32 owner() const { return owner_; }
    State state() const { return state_; }

private:
    using Handler = UhhStatus (UhhNav::*)();
    static Handler handler(u8 command);

    // Selection and lifecycle.
    UhhStatus msgSetDirectory();
    UhhStatus msgGetInstrNos();
    UhhStatus msgSetInstrNo();
    UhhStatus msgGetUhhSeqNos();
    UhhStatus msgGetUhhSeqSup();
    UhhStatus msgSetUhhSeqNos();
    UhhStatus msgGetGroupNos();
    UhhStatus msgOpen();
    UhhStatus msgOpenForMessages();
    UhhStatus msgClose();
    UhhStatus msgSuspend();
    UhhStatus msgResume();
    UhhStatus msgRefresh();
    // Settings.
    UhhStatus msgSetDirection();
    UhhStatus msgSetInterval();
    UhhStatus msgSetMessageMode();
    UhhStatus msgSetTraceMode();
    UhhStatus msgSetMessageFilter();
    // Times and positions.
    UhhStatus msgGetEarliest();
    UhhStatus msgGetEarliestSNP();
    UhhStatus msgGetLatest();
    UhhStatus msgGetPseudotime();
    UhhStatus msgSetEarliest();
    UhhStatus msgSetLatest();
    UhhStatus msgSetPseudotime();
    UhhStatus msgPtimeToTime();
    UhhStatus msgSubtractClock();
    UhhStatus msgGetFinalRecStat();
    UhhStatus msgSetSampleInForce();
    UhhStatus msgGetItemSamples();
    // Headers, data and messages.
    UhhStatus msgGetSegHdr();
    UhhStatus msgGetSegOther();
    UhhStatus msgGetPointHdr();
    UhhStatus msgGetPointOther();
    UhhStatus msgGetItem();
    UhhStatus msgGetItems();
    UhhStatus msgDbgHistSummary();
    UhhStatus msgGetNextMessage();

    UhhStatus open(u8 group, bool suspended, int trace, int maxPoints);
    UhhStatus listNumbers(int which, u32 instrument, u32 lowUhh, u32 highUhh, std::vector<u32>* out) const;
    bool refreshed() const { return state_ == State::Passive || state_ == State::Active; }
    UhhStatus readyForData();
    UhhStatus position(int how);
    UhhStatus getItemForward();
    UhhStatus getItemBackward();
    void noteSampleInForce();
    void collectMessages(bool forward);
    void resItem(const UhhDataItem& item);
    const UhhSegHdr* segHdr() const { return walker_ ? walker_->getSegHdr() : nullptr; }
    u16 cappedPoints(u16 count) const;
    f64 tix(f64 ms) const;

    // Request fields and the reply under way.
    u8 param(int i) const { return req_[UHH_REQ_PARAM + i]; }
    f64 paramI56(int i) const { return uhhLoadI56(req_ + UHH_REQ_PARAM + i); }
    i32 paramI32(int i) const;
    void result(int at, u8 v) { head_[UHH_RES_RESULT + at] = v; }
    void resultI56(int at, f64 v) { uhhStoreI56(head_ + UHH_RES_RESULT + at, v); }

    UhhNavMgr* manager_;
    u32 handle_;
    u8 kind_;
    u32 owner_;

    const u8* req_ = nullptr;
    u8* head_ = nullptr;       // the 16 header bytes of the reply
    std::vector<u8> reply_;    // the payload of the reply under way
    std::vector<u8> pending_;  // a whole reply held back by status 7

    UhhGroupHist* hist_ = nullptr;
    std::unique_ptr<UhhWalker> walker_;
    std::unique_ptr<UhhDataItem> a_, b_;
    std::unique_ptr<UhhMessageItem> message_;
    f64 msPerTick_ = 125;
    State state_ = State::Closed;

    std::string dir_ = ".";
    i64 instrument_ = -1, lowestUhh_ = -1, highestUhh_ = -1;
    int maxPoints_ = -1;
    u8 group_ = 0;
    int direction_ = 0, messageMode_ = 0, traceMode_ = 1;
    bool minmax_ = false;
    f64 position_ = 0;
    // The time (ms) of the sample whose values the item under way shows, 0 for none; and that of
    // each item of the last 44 or 45 answered.
    f64 itemSample_ = 0;
    std::vector<f64> itemSamples_;
    bool invalid_ = true;
    f64 earliest_ = 0, earliestFinal_ = 0, latest_ = 0, interval_ = 1000;
    u8 finalMode_ = 0;
};

}  // namespace history
