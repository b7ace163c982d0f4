#pragma once
// DreTask: the body of the recording task "DRET", the only writer of the history files. It reads
// the recording engine's messages from "DREQ", keeps one DreFile per recorded group, owns the
// history manager, slices files, and answers the requests on its exchange "DREX".
#include <atomic>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "history/dre_file.h"
#include "queues/broadcast_queue.h"
#include "tasks/os_task.h"

// Request codes on "DREX": word 0 the code, word 1 the argument (archive requests: word 2 a double).
enum : u32 {
    DRE_REQ_SERVICE = 0,
    DRE_REQ_DETACH = 1,
    DRE_REQ_CREATE_MANAGER = 2,
    DRE_REQ_FINAL_FLUSH = 3,  // argument: a DreDone
    DRE_REQ_TRUNCATE = 4,     // argument: a DreDone
    DRE_REQ_KILL = 999,
    DRE_REQ_LOCK_HISTORY = 0x10000,    // argument: the requester's exchange
    DRE_REQ_UNLOCK_HISTORY = 0x10001,  // argument: the requester's exchange
    DRE_REQ_LOCK_SLICE = 0x10002,      // argument: a DRE_SLICE_T
    DRE_REQ_UNLOCK_SLICE = 0x10003,    // word 2: archive marks to clear on the slice
    DRE_REQ_SLICE_AT = 0x10004,        // argument: a DRE_GROUP_HIST_T, word 2 the time
};

inline constexpr u32 kDreTaskReaderId = 301;
inline constexpr u32 kDreRequestTimeout = 7;  // system clock ticks between queue services
inline constexpr u16 kDreServicesPerFlush = 480;

// The done byte of requests 3 and 4, shared by the task and a requester that may stop waiting:
// whichever lets go last frees it.
struct DreDone {
    std::atomic<u8> done{0};
    std::atomic<int> holders{2};
    void release() {
        if (holders.fetch_sub(1) == 1) delete this;
    }
};

// Request 3 or 4 from another task: waits up to timeout system clock ticks for room on "DREX" and
// as long again for the answer. True when the task answered.
bool dreRequestAndWait(xcb* drex, u32 code, u32 timeout);

// 1 once the task has flushed every file for the first time.
extern std::atomic<u8> g_DREFirstFlushComplete;

class DreTask : public OSRunnableTask {
public:
    DreTask(const char* directory, long memSizeGuide, u32 maxFileSize, u32 spacing, DreHistServices services = {});
    ~DreTask() override;

    void runTask() override;

    void setSizeGuides(long memSizeGuide, u32 maxFileSize, u32 spacing);
    bool attach(DRE_INST_HDR_T* headerSet, QueueHandle* queue, u16 bufferSize, u16 groups);
    void detach();
    void stop();
    void kill();
    void clearHistory();

    bool queueOverflow() const { return overflow_.load() != 0; }
    void setQueueOverflow() { overflow_ = 1; }
    bool isAttached() const { return attached_.load() != 0; }
    bool running() const { return running_.load() != 0; }
    xcb* exchange() const { return exchange_; }
    DreHistMgr* manager() const { return manager_; }

    // One request as the loop dispatches it (tests drive the task through this or through DREX).
    void request(const ExchangeMessage& m);
    void serviceQueue(bool final);

private:
    bool serviceQueueMsg();
    // Group messages and batch starts and stops: kept when their generation has been superseded.
    static bool outlivesGeneration(u8 type);
    void handleEvent(DreFile* file, u8 type, std::span<const u8> message);
    void applyHeaderSet();
    void msgHistory(const DRE_HIST_HDR_T& h);
    bool checkTruncation();
    void checkSlicing(DreFile* file, f64 time);
    void checkSlicingAll(f64 time);
    void lockHistory();
    void unlockHistory();
    void msgRecStatus(const DRE_MSG_RECSTATUS_T& m);
    void removeFile(u8 group);
    u32 fileCount() const;

    std::string directory_;
    DreHistServices services_;
    std::atomic<u8> overflow_{0};
    std::atomic<u8> running_{0};
    std::atomic<u8> attached_{0};
    QueueHandle* queue_ = nullptr;
    std::vector<u8> buffer_;
    DreHistMgr* manager_ = nullptr;
    bool historyLocked_ = false;
    bool deferredDetach_ = false;
    bool deferredKill_ = false;
    // Done bytes of final flushes asked for while the history was locked: answered at the unlock.
    std::vector<DreDone*> deferredFlushes_;
    u16 groupCount_ = 0;
    DreFile* files_ = nullptr;  // newest first
    std::vector<DreFile*> fileTable_;
    std::vector<u8> statusTable_;
    long memSizeGuide_ = kDreDefaultMemSizeGuide;
    u32 maxFileSize_ = 400000;
    u32 spacing_ = 5000;
    u8 sampleCount_ = 0;
    u16 serviceCount_ = 0;
    bool generationApplied_ = false;
    bool recordingBegun_ = false;  // a header set was applied: this run's files exist
    u16 appliedGeneration_ = 0;
    u32 instrumentId_ = 0;
    DRE_INST_HDR_T* headerSet_ = nullptr;
    xcb* headerLock_ = nullptr;
    xcb* exchange_ = nullptr;
};
