// The recording task: its loop, the requests on "DREX", attaching to "DREQ" and the history lock.
#include "history/dre_task.h"

#include <cstdio>
#include <cstring>

#include "kernel/delete_safe.h"
#include "systime/system_ticks.h"

// Set to 1 by serviceQueue whenever it flushes, even when no file is open.
std::atomic<u8> g_DREFirstFlushComplete{0};

// No manager exists yet, so the guides are only stored here. msgHistory creates the manager once
// an instrument identity is available.
DreTask::DreTask(const char* directory, long memSizeGuide, u32 maxFileSize, u32 spacing, DreHistServices services)
    : directory_(directory != nullptr ? directory : ""), services_(services) {
    setSizeGuides(memSizeGuide, maxFileSize, spacing);
    if (create_x("DREX", &exchange_) != EXCH_OK) std::printf("DreTask: no exchange DREX\n");
}

// The order matters: detach ends the open files, which were created with a pointer to the manager,
// so the manager may go only after them. The exchange goes last.
DreTask::~DreTask() {
    DeleteSafeSection safe;
    // A flush still waiting for the unlock is never answered: its requester sees the time-out.
    for (DreDone* done : deferredFlushes_) done->release();
    detach();
    clearHistory();
    if (exchange_ != nullptr) delete_x(exchange_);
}

// The memory guide reaches an existing manager at once. The file size limit counts from the next
// slicing check, and the spacing applies to files created from now on.
void DreTask::setSizeGuides(long memSizeGuide, u32 maxFileSize, u32 spacing) {
    memSizeGuide_ = memSizeGuide;
    maxFileSize_ = maxFileSize;
    spacing_ = spacing;
    if (manager_ != nullptr) manager_->setMemSizeGuide(memSizeGuide);
}

// Fails when already attached or when the queue refuses the reader. Nothing but the overflow flag
// has changed by then, so the call can be repeated.
bool DreTask::attach(DRE_INST_HDR_T* headerSet, QueueHandle* queue, u16 bufferSize, u16 groups) {
    overflow_ = 0;
    if (isAttached()) return false;
    if (task_attach_to_read_queue(queue, kDreTaskReaderId) != QUEUE_OK) return false;
    queue_ = queue;
    headerSet_ = headerSet;
    char name[4];
    // The name is copied as exactly four bytes, with no terminator added.
    std::memcpy(name, headerSet->lock, 4);
    // Without the lock the task still runs; each later use tests headerLock_ for null and goes on
    // unlocked.
    if (attach_x(name, &headerLock_) != EXCH_OK) headerLock_ = nullptr;
    buffer_.assign(bufferSize, 0);
    groupCount_ = groups;
    fileTable_.assign(groups, nullptr);
    statusTable_.assign(groups, 0);
    // Forces the header set to be applied with the first message that carries a generation, even
    // if its number equals the one from an earlier attachment.
    generationApplied_ = false;
    attached_ = 1;
    return true;
}

// The files are ended even when no queue is attached. If the queue refuses to let go, the task
// stays attached and keeps its tables.
void DreTask::detach() {
    overflow_ = 0;
    deferredDetach_ = false;
    stop();
    if (!isAttached()) return;
    if (task_detach_queue(queue_, kDreTaskReaderId) != QUEUE_OK) return;
    attached_ = 0;
    headerSet_ = nullptr;
    fileTable_.clear();
    statusTable_.clear();
    buffer_.clear();
    buffer_.shrink_to_fit();
}

// Ends the open files. The list owns them and fileTable_ points to the same objects, so the table
// must be cleared as well or it would keep dead pointers.
void DreTask::stop() {
    while (files_ != nullptr) {
        DreFile* f = files_;
        files_ = f->next;
        delete f;  // ends its file in order
    }
    for (DreFile*& f : fileTable_) f = nullptr;
}

// The null pointer is what the rest of the task tests to see whether there is a history.
void DreTask::clearHistory() {
    delete manager_;
    manager_ = nullptr;
}

// Ends the files before the manager, then clears running_, which makes runTask leave its loop
// after the current request.
void DreTask::kill() {
    deferredKill_ = false;
    detach();
    clearHistory();
    running_ = 0;
}

void DreTask::msgHistory(const DRE_HIST_HDR_T& h) {
    if (!dreInstrumentIdFromMac(h.mac, &instrumentId_)) {
        std::printf("DreTask: no usable MAC address, history not started\n");
        return;
    }
    // A manager that exists already is kept, along with the history it holds.
    if (manager_ == nullptr)
        manager_ = new DreHistMgr(instrumentId_, memSizeGuide_, directory_.c_str(), true, services_);
    // Each true result stands for one removal, so the loop goes on until space suffices or nothing
    // more can go.
    while (checkTruncation()) {
    }
}

// The sample counter restarts with every check, whatever caused it, so serviceQueueMsg counts its
// ten samples from the latest one.
bool DreTask::checkTruncation() {
    sampleCount_ = 0;
    return manager_ != nullptr && manager_->checkTruncation();
}

// Queued data is written and flushed, and slices that are due are begun, before the flag is set:
// once it is set, serviceQueue returns at once and the files stay as they are until the unlock.
void DreTask::lockHistory() {
    const f64 now = get_ticks();
    serviceQueue(true);
    checkSlicingAll(now);
    historyLocked_ = true;
}

// The flag must fall first, or serviceQueue would do nothing. Waiting requesters are answered
// after the flush they asked for, and a postponed detach or kill comes last because it ends the
// files that this flush writes.
void DreTask::unlockHistory() {
    historyLocked_ = false;
    if (manager_ != nullptr) manager_->setArchiveAttributesActiveSlices();
    // A flush is forced only when someone waits for it; otherwise the usual count decides.
    serviceQueue(!deferredFlushes_.empty());
    for (DreDone* done : deferredFlushes_) {
        done->done = 1;
        done->release();
    }
    deferredFlushes_.clear();
    if (deferredDetach_) detach();
    // Works after a postponed detach too: the second detach finds no files and no queue.
    if (deferredKill_) kill();
}

namespace {

// Both the lock and the unlock are answered with the lock code in word 0; word 1 carries the list
// or 0. An exchange of 0 means that no answer is wanted.
void reply(std::uintptr_t exchange, std::uintptr_t word) {
    if (exchange == 0) return;
    ExchangeBuffer b{};
    b.message.word[0] = DRE_REQ_LOCK_HISTORY;
    b.message.word[1] = word;
    send_x(reinterpret_cast<xcb*>(exchange), &b);
}

void setDone(std::uintptr_t arg) {
    if (arg == 0) return;
    auto* done = reinterpret_cast<DreDone*>(arg);
    // Set before the release, because the object may be gone once this side has given up its
    // share.
    done->done = 1;
    done->release();
}

}  // namespace

void DreTask::request(const ExchangeMessage& m) {
    const u32 code = static_cast<u32>(m.word[0]);
    const std::uintptr_t arg = m.word[1];
    // The upper 16 bits of a code give its class: 0x10003 belongs to class 1.
    switch (code >> 16) {
        case 0:
            switch (code) {
                case DRE_REQ_SERVICE: serviceQueue(false); break;
                case DRE_REQ_DETACH:
                    // Detaching would end files while the history is held, so it waits for
                    // unlockHistory.
                    if (historyLocked_) {
                        deferredDetach_ = true;
                    } else {
                        detach();
                    }
                    break;
                case DRE_REQ_CREATE_MANAGER:
                    if (!isAttached()) {
                        std::printf("ERROR DreTask not attached to queue !!\n");
                        break;
                    }
                    // The history header is read in place from the shared set, so the lock is held
                    // for the whole call.
                    if (headerLock_ != nullptr) lock(headerLock_);
                    msgHistory(headerSet_->hist);
                    if (headerLock_ != nullptr) unlock(headerLock_);
                    break;
                case DRE_REQ_FINAL_FLUSH:
                    // Locked, the queue waits for the archiver: the flush (a stop's last one) is
                    // answered only once it has really been made, at the unlock.
                    if (historyLocked_ && arg != 0) {
                        deferredFlushes_.push_back(reinterpret_cast<DreDone*>(arg));
                        break;
                    }
                    serviceQueue(true);
                    setDone(arg);
                    break;
                case DRE_REQ_TRUNCATE:
                    // The open files are ended before the manager erases, so no DreFile still
                    // works on a slice.
                    stop();
                    if (manager_ != nullptr) manager_->erase(0);
                    setDone(arg);
                    break;
                case DRE_REQ_KILL:
                    if (historyLocked_) {
                        deferredKill_ = true;
                    } else {
                        kill();
                    }
                    break;
                default: break;
            }
            break;
        case 1:
            switch (code) {
                case DRE_REQ_LOCK_HISTORY:
                    // Locked before the reply goes out: the receiver may use the list as soon as
                    // it has it.
                    lockHistory();
                    // Before the first header set this run's files do not exist yet: the list is
                    // withheld (as without a manager), so no archive is planned without them.
                    reply(arg, reinterpret_cast<std::uintptr_t>(
                                   manager_ != nullptr && recordingBegun_ ? manager_->getHistory() : nullptr));
                    break;
                case DRE_REQ_UNLOCK_HISTORY:
                    unlockHistory();
                    reply(arg, 0);
                    break;
                case DRE_REQ_LOCK_SLICE:
                case DRE_REQ_UNLOCK_SLICE:
                    if (arg != 0) {
                        auto* slice = reinterpret_cast<DRE_SLICE_T*>(arg);
                        // deleteEarliest without force leaves a locked slice in place.
                        slice->archiveLock = code == DRE_REQ_LOCK_SLICE ? 1 : 0;
                        // Word 2: the marks the archiver cleared on the file once it was copied.
                        slice->attributes = static_cast<u8>(slice->attributes & ~m.word[2]);
                    }
                    break;
                case DRE_REQ_SLICE_AT:
                    if (arg != 0) {
                        auto* hist = reinterpret_cast<DRE_GROUP_HIST_T*>(arg);
                        f64 time = 0;
                        // The time travels as the raw bytes of an f64 starting at word 2, so it is
                        // copied out rather than converted. checkSlicing acts on it once the data
                        // reaches that time.
                        std::memcpy(&time, &m.word[2], sizeof time);
                        hist->sliceRequest = 1;
                        hist->sliceTime = time;
                    }
                    break;
                default: break;
            }
            break;
        default: break;  // 2 batch requests do nothing; other classes are ignored
    }
}

// The DreDone is shared between requester and task, and each side releases it once. After a
// time-out the task can therefore still mark it without touching freed memory. False means not
// sent or not answered in time.
bool dreRequestAndWait(xcb* drex, u32 code, u32 timeout) {
    auto* done = new DreDone;
    ExchangeBuffer b{};
    b.message.word[0] = code;
    b.message.word[1] = reinterpret_cast<std::uintptr_t>(done);
    if (drex == nullptr || exchange::send_waiting(drex, &b, timeout) != EXCH_OK) {
        // Nobody else received the object, so it is deleted directly instead of released.
        delete done;
        return false;
    }
    // The time-out applies to the sending and then again to this wait, so a call with 100 can take
    // up to about twice that.
    for (u32 waited = 0; waited < timeout && done->done.load() == 0; ++waited) taskDelay(1);
    // Read before the release, which may free the object.
    const bool answered = done->done.load() != 0;
    done->release();
    return answered;
}

void DreTask::runTask() {
    running_ = 1;
    while (running_.load() != 0 && !stopRequested()) {
        ExchangeBuffer b{};
        const int rc = request_x(exchange_, &b, 0, kDreRequestTimeout);
        if (rc == EXCH_OK) {
            request(b.message);
        } else if (rc == EXCH_TIMEOUT) {
            // With no request coming in, the time-out itself keeps the queue serviced.
            serviceQueue(false);
        } else {
            std::printf("Unexpected ret %d from req_x wait=%u: DRE TASK NOT RUNNING !! should never happen\n", rc,
                        kDreRequestTimeout);
            running_ = 0;
        }
    }
}
