// UhhNav: dispatch of the navigator commands, the reply held back for a small buffer, and the
// lifecycle, selection and settings commands.
#include "history/uhh_nav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/be.h"
#include "history/uhh_nav_mgr.h"

namespace history {

// Carries out the commands sent to one navigator: msg() looks up the handler, which reads the
// request through req_, fills the response header through head_ and appends its payload to reply_.
// An open navigator holds a linked history and moves from Suspended through Resuming to Passive,
// and to Active once setActive() has built the items and the walker. Selection commands close the
// navigator first, since the linked history belongs to the old selection. Times are kept in
// milliseconds and turned into history ticks by tix(). The request and response pointers are valid
// only while msg() runs.
UhhNav::UhhNav(UhhNavMgr* manager, u32 handle, u8 kind, u32 owner)
    : manager_(manager), handle_(handle), kind_(kind), owner_(owner) {}

// Frees the members only; the link to the history is given up in close().
UhhNav::~UhhNav() = default;

i32 UhhNav::paramI32(int i) const { return load_be<i32>(req_ + UHH_REQ_PARAM + i); }

// Rounds down to a whole tick: at 125 ms per tick, 1060 ms gives 8.
f64 UhhNav::tix(f64 ms) const { return std::floor(ms / msPerTick_); }

// A negative maxPoints_ means no limit, while 0 is a real limit of no points.
u16 UhhNav::cappedPoints(u16 count) const {
    return maxPoints_ >= 0 ? static_cast<u16>(std::min<int>(count, maxPoints_)) : count;
}

// Returns null for a command outside the table, which msg() answers with BadCommand.
UhhNav::Handler UhhNav::handler(u8 command) {
    // The position is the command number less 16, so msgOpen at index 7 answers command 23.
    // Inserting or removing an entry in the middle would renumber all commands after it.
    // msgGetItems serves two commands, 44 and 45.
    static constexpr Handler kHandlers[] = {
        &UhhNav::msgSetDirectory,
        &UhhNav::msgGetInstrNos,
        &UhhNav::msgSetInstrNo,
        &UhhNav::msgGetUhhSeqNos,
        &UhhNav::msgGetUhhSeqSup,
        &UhhNav::msgSetUhhSeqNos,
        &UhhNav::msgGetGroupNos,
        &UhhNav::msgOpen,
        &UhhNav::msgClose,
        &UhhNav::msgSetDirection,
        &UhhNav::msgSetInterval,
        &UhhNav::msgSetMessageMode,
        &UhhNav::msgSetTraceMode,
        &UhhNav::msgGetEarliest,
        &UhhNav::msgGetEarliestSNP,
        &UhhNav::msgGetLatest,
        &UhhNav::msgGetPseudotime,
        &UhhNav::msgSetEarliest,
        &UhhNav::msgSetLatest,
        &UhhNav::msgSetPseudotime,
        &UhhNav::msgPtimeToTime,
        &UhhNav::msgRefresh,
        &UhhNav::msgSuspend,
        &UhhNav::msgResume,
        &UhhNav::msgGetSegHdr,
        &UhhNav::msgGetSegOther,
        &UhhNav::msgGetPointHdr,
        &UhhNav::msgGetPointOther,
        &UhhNav::msgGetItems,
        &UhhNav::msgGetItems,
        &UhhNav::msgDbgHistSummary,
        &UhhNav::msgOpenForMessages,
        &UhhNav::msgSetMessageFilter,
        &UhhNav::msgGetNextMessage,
        &UhhNav::msgSubtractClock,
        &UhhNav::msgGetFinalRecStat,
        &UhhNav::msgSetSampleInForce,
        &UhhNav::msgGetItemSamples,
    };
    constexpr u8 kFirst = 16;
    if (command < kFirst || command >= kFirst + std::size(kHandlers)) return nullptr;
    return kHandlers[command - kFirst];
}

// Expects a zeroed response header and a length of at least UHH_RES_HEADER, both of which uhhMsg
// sees to, along with holding the protocol lock.
void UhhNav::msg(const u8* request, u8* response, u32 length) {
    const u8 command = request[UHH_REQ_CMD];
    if (command == kUhhRepeat && !pending_.empty()) {
        // Still too small: the held reply is kept and its full size reported again, so the caller
        // can retry.
        if (pending_.size() > length) {
            response[UHH_RES_STATUS] = static_cast<u8>(UhhStatus::Larger);
            uhhStoreU24(response + UHH_RES_RESULT, static_cast<u32>(pending_.size()));
            return;
        }
        std::memcpy(response, pending_.data(), pending_.size());
        // A held reply is delivered once. A second repeat finds nothing pending, goes on to the
        // handler lookup and gets BadCommand.
        pending_.clear();
        pending_.shrink_to_fit();
        return;
    }
    // Any command other than a successful lookup of the held reply discards it, so a repeat has to
    // follow directly.
    pending_.clear();
    if (command == 1) return;
    const Handler h = handler(command);
    if (h == nullptr) {
        response[UHH_RES_STATUS] = static_cast<u8>(UhhStatus::BadCommand);
        return;
    }
    req_ = request;
    head_ = response;
    reply_.clear();
    UhhStatus st = (this->*h)();
    if (st == UhhStatus::Ok && reply_.size() > kUhhMaxPayload) st = UhhStatus::NoMemory;
    response[UHH_RES_STATUS] = static_cast<u8>(st);
    // The payload goes out only on success; after a failure the caller gets just the header.
    if (st == UhhStatus::Ok && !reply_.empty()) {
        uhhStoreU24(response + UHH_RES_LENGTH, static_cast<u32>(reply_.size()));
        const std::size_t whole = UHH_RES_HEADER + reply_.size();
        if (whole <= length) {
            std::memcpy(response + UHH_RES_HEADER, reply_.data(), reply_.size());
        } else {
            // Held back whole; the caller repeats with command 2 and a buffer of that size.
            pending_.assign(response, response + UHH_RES_HEADER);
            pending_.insert(pending_.end(), reply_.begin(), reply_.end());
            // The header was copied into pending_ beforehand with its status, length and result,
            // so it can now be cleared and its result field reused for the size needed.
            std::memset(response, 0, UHH_RES_HEADER);
            response[UHH_RES_STATUS] = static_cast<u8>(UhhStatus::Larger);
            uhhStoreU24(response + UHH_RES_RESULT, static_cast<u32>(whole));
        }
    }
    reply_.clear();
    // Returns the memory of an unusually large reply, while a buffer of up to 64 KiB is kept for
    // the next command.
    if (reply_.capacity() > 0x10000) reply_.shrink_to_fit();
    req_ = nullptr;
    head_ = nullptr;
}

// ---- Lifecycle ----------------------------------------------------------------------------------

UhhStatus UhhNav::open(u8 group, bool suspended, int trace, int maxPoints) {
    close();
    traceMode_ = trace;
    // Message mode leaves minmax_ as it was, so opening for messages does not disturb the data
    // setting.
    if (trace != 0) minmax_ = trace == 2;
    group_ = group;
    maxPoints_ = maxPoints;
    hist_ = manager_->linkHistory(dir_, static_cast<u32>(instrument_), static_cast<u32>(lowestUhh_),
                                  static_cast<u32>(highestUhh_), group);
    // The new link starts out suspended because msgResume() acts only in that state; an immediate
    // open is thus the same path as a later resume.
    manager_->suspendHistory(hist_);
    state_ = State::Suspended;
    return suspended ? UhhStatus::Ok : msgResume();
}

UhhStatus UhhNav::msgOpen() {
    // The request carries the limit plus one: 0 becomes -1, no limit, and 9 becomes 8 points.
    const int maxPoints = static_cast<int>(load_be<u16>(req_ + UHH_REQ_PARAM + 2)) - 1;
    // A data open must not run in message mode, so trace mode 0 is raised to 1.
    return open(param(0), param(1) != 0, traceMode_ == 0 ? 1 : traceMode_, maxPoints);
}

UhhStatus UhhNav::msgOpenForMessages() { return open(param(0), false, 0, maxPoints_); }

void UhhNav::close() {
    if (state_ == State::Closed) return;
    if (state_ == State::Active) setPassive();
    // A message walker survives setPassive(), so it is dropped here, before the history it walks
    // is unlinked.
    walker_.reset();
    message_.reset();
    invalid_ = true;
    // Balances the suspendHistory() call made when this navigator entered Suspended.
    if (state_ == State::Suspended) manager_->resumeHistory(hist_);
    manager_->unlinkHistory(hist_);
    hist_ = nullptr;
    state_ = State::Closed;
}

UhhStatus UhhNav::msgClose() {
    close();
    return UhhStatus::Ok;
}

// Only an open navigator that is not yet suspended changes state; on a closed one the command does
// nothing and still answers Ok.
UhhStatus UhhNav::msgSuspend() {
    if (state_ == State::Active) setPassive();
    if (state_ == State::Resuming || state_ == State::Passive) {
        manager_->suspendHistory(hist_);
        state_ = State::Suspended;
        invalid_ = true;
    }
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgResume() {
    if (state_ != State::Suspended) return UhhStatus::Ok;
    manager_->resumeHistory(hist_);
    state_ = State::Resuming;
    invalid_ = true;
    // On failure the state stays Resuming, so setActive() refuses to work, but msgRefresh() can
    // suspend from there and try again.
    if (!manager_->refreshHistory(hist_) || hist_->histHdr() == nullptr) return UhhStatus::NoHistory;
    const u8 ticks = hist_->histHdr()->ticksPerSecond;
    // Integer division: 8 ticks per second give 125 ms and 3 give 333. A rate of 0 falls back to
    // 125, so tix() never divides by zero.
    msPerTick_ = ticks > 0 ? 1000 / ticks : 125;
    earliest_ = hist_->earliest() * msPerTick_;
    earliestFinal_ = hist_->earliestFinalLayout() * msPerTick_;
    latest_ = hist_->latest() * msPerTick_;
    finalMode_ = hist_->finalMode();
    state_ = State::Passive;
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgRefresh() {
    msgSuspend();
    return msgResume();
}

// Works only from Passive, or returns at once if already Active.
UhhStatus UhhNav::setActive() {
    if (state_ == State::Active) return UhhStatus::Ok;
    if (state_ != State::Passive) return UhhStatus::NoHistory;
    manager_->setActive(this);
    a_ = std::make_unique<UhhDataItem>();
    b_ = std::make_unique<UhhDataItem>();
    if (traceMode_ != 0) {
        // The data walker is tied to a_, so it is rebuilt with the items on each activation. The
        // message walker has its own item and is reused if it still exists.
        walker_ = std::make_unique<UhhWalker>(hist_, a_.get(), messageMode_ > 0);
    } else if (!walker_) {
        message_ = std::make_unique<UhhMessageItem>();
        walker_ = std::make_unique<UhhWalker>(hist_, message_.get());
    }
    state_ = State::Active;
    // A new data walker has no position, so it is set to the remembered one. If that fails, the
    // navigator remains Active but its position is marked invalid.
    if (!invalid_ && traceMode_ != 0) {
        int crossed = 0;
        const UhhStatus st = walker_->setTix(&crossed, tix(position_));
        invalid_ = st != UhhStatus::Ok;
        return st;
    }
    return UhhStatus::Ok;
}

void UhhNav::setPassive() {
    if (state_ != State::Active) return;
    b_.reset();
    a_.reset();
    if (traceMode_ != 0) walker_.reset();
    state_ = State::Passive;
}

void UhhNav::sliceDeleted(const UhhSlice* slice) {
    if (walker_) walker_->sliceDeleted(slice);
}

// ---- Selection ----------------------------------------------------------------------------------

UhhStatus UhhNav::msgSetDirectory() {
    close();
    const u32 length = uhhLoadU24(req_ + UHH_REQ_LENGTH);
    std::string dir;
    // Characters are two bytes each; an odd byte at the end is ignored.
    for (u32 i = 0; i + 1 < length; i += 2) {
        const u16 c = load_be<u16>(req_ + UHH_REQ_HEADER + i);
        // A character the 8-bit text cannot hold is not cut to another one.
        if (c < 0x20 || c > 0x7E) {
            dir.clear();
            break;
        }
        dir.push_back(static_cast<char>(c));
    }
    // An empty name and one with a rejected character both select the current directory, and the
    // command still answers Ok.
    dir_ = dir.empty() ? "." : dir;
    return UhhStatus::Ok;
}

// which both picks the number to list and says how many bounds apply: 0 lists instruments with no
// bounds, 2 lists groups within the given instrument and range.
UhhStatus UhhNav::listNumbers(int which, u32 instrument, u32 lowUhh, u32 highUhh, std::vector<u32>* out) const {
    const u32 lows[] = {instrument, lowUhh};
    const u32 highs[] = {instrument, highUhh};
    UhhFileList list(dir_, lows, highs, which);
    *out = list.numbers(which);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetInstrNos() {
    std::vector<u32> numbers;
    listNumbers(0, 0, 0, 0, &numbers);
    const u16 count = static_cast<u16>(std::min<std::size_t>(numbers.size(), 0xFFFF));
    store_be<u16>(head_ + UHH_RES_RESULT, count);
    UhhFieldWriter w(&reply_);
    for (u16 i = 0; i < count; ++i) w.u24v(numbers[i]);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgSetInstrNo() {
    close();
    instrument_ = uhhLoadU24(req_ + UHH_REQ_PARAM);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetUhhSeqNos() {
    std::vector<u32> numbers;
    listNumbers(1, static_cast<u32>(instrument_), 0, 0, &numbers);
    // The count field is one byte, so the list stops at 255 entries, each sent as a single byte.
    const u8 count = static_cast<u8>(std::min<std::size_t>(numbers.size(), 0xFF));
    result(0, count);
    for (u8 i = 0; i < count; ++i) reply_.push_back(static_cast<u8>(numbers[i]));
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetUhhSeqSup() {
    result(0, 47);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgSetUhhSeqNos() {
    close();
    // The request gives the highest number first.
    highestUhh_ = param(0);
    lowestUhh_ = param(1);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgGetGroupNos() {
    std::vector<u32> numbers;
    listNumbers(2, static_cast<u32>(instrument_), static_cast<u32>(lowestUhh_), static_cast<u32>(highestUhh_),
                &numbers);
    const u8 count = static_cast<u8>(std::min<std::size_t>(numbers.size(), 0xFF));
    result(0, count);
    for (u8 i = 0; i < count; ++i) reply_.push_back(static_cast<u8>(numbers[i]));
    return UhhStatus::Ok;
}

// ---- Settings -----------------------------------------------------------------------------------

UhhStatus UhhNav::msgSetDirection() {
    // Every value other than 1 means backwards.
    direction_ = param(0) == 1 ? 1 : -1;
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgSetInterval() {
    interval_ = paramI56(0);
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgSetMessageMode() {
    messageMode_ = paramI32(0);
    // A living data walker takes the change at once; otherwise setActive() applies the mode when
    // it builds one.
    if (walker_ && traceMode_ != 0) walker_->setMessageAcquisition(messageMode_ > 0);
    return UhhStatus::Ok;
}

// Trace mode 0 walks messages only, 2 reduces every item to its minimum and maximum.
UhhStatus UhhNav::msgSetTraceMode() {
    const i32 mode = paramI32(0);
    // Only a change between messages and data matters here; going from 1 to 2 keeps the walker.
    if ((mode == 0) != (traceMode_ == 0)) {
        // The walker walks data or messages: the other kind is built on the next activation.
        setPassive();
        walker_.reset();
        message_.reset();
    }
    // Assigned after setPassive(), which still needs the old mode to decide about the walker.
    traceMode_ = mode;
    minmax_ = traceMode_ == 2;
    return UhhStatus::Ok;
}

UhhStatus UhhNav::msgSetMessageFilter() {
    if (walker_) walker_->setMessageFilter(static_cast<u32>(paramI32(0)));
    return UhhStatus::Ok;
}

}  // namespace history
