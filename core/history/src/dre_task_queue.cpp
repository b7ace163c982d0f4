// The recording task's queue service: one message at a time, the header set by generation, and
// slicing.
#include <cstdio>
#include <cstring>

#include "history/dre_task.h"

// Empties the queue, then flushes at once if final, otherwise on every kDreServicesPerFlush-th
// call: with a limit of 5, calls one to four return early and the fifth flushes. While the history
// is locked it does nothing, not even count, and the messages stay queued.
void DreTask::serviceQueue(bool final) {
    if (historyLocked_) return;
    // Ends when the queue gives no further message, or when a message has detached the task.
    while (serviceQueueMsg()) {
    }
    if (!final && ++serviceCount_ < kDreServicesPerFlush) return;
    g_DREFirstFlushComplete = 1;
    for (DreFile* f = files_; f != nullptr; f = f->next) f->flush();
    serviceCount_ = 0;
}

u32 DreTask::fileCount() const {
    u32 n = 0;
    for (const DreFile* f = files_; f != nullptr; f = f->next) ++n;
    return n;
}

// Ends the file of a group that no longer records. The group must have a file, as there is no test
// for null. The list entry and the table entry both go before the object is deleted.
void DreTask::removeFile(u8 group) {
    DreFile* file = fileTable_[group];
    file->setNotRecording();
    // Walking by the address of each link lets the first file be taken out like any other.
    for (DreFile** link = &files_; *link != nullptr; link = &(*link)->next) {
        if (*link == file) {
            *link = file->next;
            break;
        }
    }
    fileTable_[group] = nullptr;
    delete file;
}

// The header set in force becomes every group's header block; the references of files that
// begin are loaded only when the set has not been rebuilt meanwhile.
void DreTask::applyHeaderSet() {
    // The two alarms for lost files are withdrawn first, even if there turns out to be no header
    // set or manager to work with.
    if (services_.systemAlarm != nullptr) {
        services_.systemAlarm(kDreAlarmFtpFileLost, 0);
        services_.systemAlarm(kDreAlarmMediaFileLost, 0);
    }
    if (headerSet_ == nullptr || manager_ == nullptr) return;
    overflow_ = 0;
    if (headerLock_ != nullptr) lock(headerLock_);
    // Statuses are copied while the lock is held, because they are needed at the end, after the
    // set may have been rebuilt.
    std::vector<u8> segmentStatus(groupCount_, 0);
    // The set and the task's tables can differ in size, so only groups present in both are
    // handled.
    const u16 groups = std::min<u16>(groupCount_, headerSet_->groupCount);
    for (u8 g = 0; g < groups; ++g) {
        const DRE_SEG_HDR_T* seg = headerSet_->segments[g].get();
        // The group has no segment in this set: its file is ended and the manager is told that it
        // no longer records, which lets truncation treat the group as idle.
        if (seg == nullptr) {
            if (fileTable_[g] != nullptr) {
                removeFile(g);
                manager_->markGroupRecording(g, false);
            }
            continue;
        }
        segmentStatus[g] = seg->status;
        if (fileTable_[g] == nullptr) {
            // The new file gets the last status seen for the group, since a status message may
            // have come before there was a file.
            auto* file = new DreFile(manager_, g, spacing_, statusTable_[g]);
            file->next = files_;
            files_ = file;
            fileTable_[g] = file;
        }
        DreFile* file = fileTable_[g];
        // The file takes history, segment, points and batch in this order; msgHdrEnd below closes
        // the block once the lock is free.
        file->msgHistHdr(headerSet_->hist);
        file->msgSegHdr(*seg);
        for (u16 slot = 0; slot < headerSet_->pointSlots; ++slot) {
            const std::size_t at = headerSet_->at(g, slot);
            // A point is passed on only if it belongs to this group and its slot is filled.
            if (headerSet_->groupPoints[at] != 0 && headerSet_->points[at] != nullptr)
                file->msgPointHdr(*headerSet_->points[at]);
        }
        if (headerSet_->batch[g] != nullptr) file->msgBatchHdr(*headerSet_->batch[g]);
    }
    // Noted under the same lock as the blocks were read, so the number matches what the files
    // received.
    appliedGeneration_ = headerSet_->generation;
    generationApplied_ = true;
    recordingBegun_ = true;
    // The header block is completed without the lock. The set can change from here on, which is
    // why the generation is compared again before the references are read.
    if (headerLock_ != nullptr) unlock(headerLock_);
    for (DreFile* file = files_; file != nullptr; file = file->next) {
        const u8 g = file->getGroup();
        file->msgHdrEnd();
        manager_->markGroupRecording(g, true);
        if (file->startedNewFile()) {
            if (headerLock_ != nullptr) lock(headerLock_);
            if (headerSet_->generation == appliedGeneration_) {
                if (headerSet_->refValues[g] != nullptr) file->msgRefPv(*headerSet_->refValues[g]);
                if (headerSet_->refAlarms[g] != nullptr) file->msgRefAlm(*headerSet_->refAlarms[g]);
            }
            if (headerLock_ != nullptr) unlock(headerLock_);
            // Called even if the generation had moved on and no references were loaded.
            file->recRefData();
        }
        if (segmentStatus[g] != 3) file->disableRecording();
    }
}

// The status is stored even when the group has no file, so that a file created later starts with
// it. Groups beyond the table are ignored.
void DreTask::msgRecStatus(const DRE_MSG_RECSTATUS_T& m) {
    if (m.hdr.group >= groupCount_) return;
    statusTable_[m.hdr.group] = m.status;
    if (fileTable_[m.hdr.group] != nullptr) fileTable_[m.hdr.group]->msgRecStatus(m);
}

// Begins a new slice for three reasons: a requested time has been reached, the file has hit the
// size limit, or it has grown large against its group's total. Callers use it before writing a
// record, so that the record lands in the new file.
void DreTask::checkSlicing(DreFile* file, f64 time) {
    if (!file->isOpen() || file->getSlice() == nullptr) return;
    DRE_GROUP_HIST_T* hist = file->getSlice()->group;
    const u32 size = file->getSize();
    // Checked with every sample: the walk of the file list comes after the size tests.
    bool due = false;
    if (hist->sliceRequest != 0 && hist->sliceTime <= time) {
        // A request counts once. One for a later time stays pending while the size tests go on.
        hist->sliceRequest = 0;
        due = true;
    } else if (size >= maxFileSize_) {
        due = true;
    } else if (size > 8 * hist->headerSize + 10000 && u64{4} * size > hist->totalSize && fileCount() > 1) {
        // With a header of 500 bytes the file must exceed 14,000, and it must be more than a
        // quarter of the group's total: 15,000 qualifies against 50,000 (4 x 15,000 = 60,000) but
        // not against 70,000. Smaller slices let truncation free space in smaller steps. The
        // product is 64-bit because four times a large size can exceed 32 bits.
        due = true;
    }
    if (!due) return;
    // Space is checked before the new file begins, and again afterwards because the group then has
    // one more file and its former one may now be removed.
    checkTruncation();
    file->reopen(time, false);
    checkTruncation();
}

void DreTask::checkSlicingAll(f64 time) {
    for (DreFile* f = files_; f != nullptr; f = f->next) checkSlicing(f, time);
}

// Takes one message. True means that one was consumed, even if it was ignored or too short, so the
// caller's loop goes on; false means nothing was read.
bool DreTask::serviceQueueMsg() {
    if (!isAttached()) return false;
    u16 got = 0;
    const int rc = read_q(queue_->queue, buffer_.data(), static_cast<u16>(buffer_.size()), &got, kDreTaskReaderId);
    // A truncated message is still used, with the part that fitted the buffer.
    if (rc != QUEUE_OK && rc != QUEUE_TRUNCATED) return false;
    if (got == 0) {
        // The engine's sign that a message did not fit.
        overflow_ = 1;
        if (DreFile::getTestMode() != 0) stop();
        return true;
    }
    const std::span<const u8> message(buffer_.data(), got);
    const u8 type = message[0];
    // Types below this one carry a group and a generation. Those from here up concern the task as
    // a whole, or carry their own group check.
    if (type < DRE_MSG_LOST_DATA) {
        if (got < sizeof(DRE_MSG_HDR_T) && type != DRE_MSG_SYNC) return true;
        u16 generation = 0;
        std::memcpy(&generation, message.data() + offsetof(DRE_MSG_HDR_T, generation), sizeof generation);
        // The message was made under another header set than the one in force, so the set has to
        // be applied before the data can be written.
        if (!generationApplied_ || generation != appliedGeneration_) {
            const u8 g = message[offsetof(DRE_MSG_HDR_T, group)];
            DreFile* before = g < groupCount_ ? fileTable_[g] : nullptr;
            // Group messages and batch starts and stops do not depend on the header: one queued
            // before a rebuild belongs in the file that is open, or else in the file the newer
            // header begins (a time before that file's start is written as its start).
            if (outlivesGeneration(type) && before != nullptr && before->isOpen()) {
                handleEvent(before, type, message);
                return true;
            }
            applyHeaderSet();
            // The set may already be newer than the message: with 4 applied, a message of 5 and a
            // set now at 6, applying gives 6 and still no match. Such a sample does not fit the
            // new header, so the file only notes lost data.
            if (!generationApplied_ || generation != appliedGeneration_) {
                DreFile* file = g < groupCount_ ? fileTable_[g] : nullptr;
                if (file == nullptr) return true;
                file->msgLostData();
                if (outlivesGeneration(type)) handleEvent(file, type, message);
                return true;
            }
        }
    }
    const u8 group = got > offsetof(DRE_MSG_HDR_T, group) ? message[offsetof(DRE_MSG_HDR_T, group)] : 0;
    // Looked up after the generation step, because applyHeaderSet can create or delete files.
    DreFile* file = type < DRE_MSG_LOST_DATA && group < groupCount_ ? fileTable_[group] : nullptr;
    f64 time = 0;
    if (got >= sizeof(DRE_MSG_HDR_T)) std::memcpy(&time, message.data() + offsetof(DRE_MSG_HDR_T, time), sizeof time);
    switch (type) {
        case DRE_MSG_SAMPLE:
            if (file == nullptr) break;
            // Slicing comes first, so this sample becomes part of the new file if one is due.
            checkSlicing(file, time);
            file->msgSample(message);
            // Checking space with each sample would cost too much, so it is done at every tenth.
            if (++sampleCount_ >= 10) checkTruncation();
            break;
        case DRE_MSG_LOST_DATA:
            // The loss is not tied to one group, so every open file notes it.
            for (DreFile* f = files_; f != nullptr; f = f->next) f->msgLostData();
            checkTruncation();
            break;
        case DRE_MSG_STOP:
            // The files take the stop's time before they are ended.
            for (DreFile* f = files_; f != nullptr; f = f->next) f->updateTime(time);
            stop();
            break;
        // This empties the buffer that message points into, so nothing may read the message
        // afterwards. The next call finds the task detached and returns false.
        case DRE_MSG_DETACH: detach(); break;
        case DRE_MSG_RECSTATUS:
            if (got >= sizeof(DRE_MSG_RECSTATUS_T)) {
                DRE_MSG_RECSTATUS_T m;
                // Copied into a real structure because the byte buffer need not be aligned for it.
                std::memcpy(&m, message.data(), sizeof m);
                msgRecStatus(m);
            }
            checkTruncation();
            break;
        default:
            // Unknown task-wide types and messages for groups without a file are dropped.
            if (type >= DRE_MSG_LOST_DATA || file == nullptr) break;
            if (type == DRE_MSG_ALARMS) {
                checkSlicing(file, time);
                file->msgAlmStat(message);
            } else if (outlivesGeneration(type)) {
                handleEvent(file, type, message);
            }
            checkTruncation();
            break;
    }
    return true;
}

// Names the types that can be written without the header they were queued under. The queue service
// asks this both before and after applying a new set.
bool DreTask::outlivesGeneration(u8 type) {
    return type == DRE_MSG_MESSAGE || type == DRE_MSG_BATCH_START || type == DRE_MSG_BATCH_STOP;
}

// Only messages can begin a new slice here; batch starts and stops go into the file that is open.
void DreTask::handleEvent(DreFile* file, u8 type, std::span<const u8> message) {
    if (type == DRE_MSG_MESSAGE) {
        f64 time = 0;
        if (message.size() >= sizeof(DRE_MSG_HDR_T))
            std::memcpy(&time, message.data() + offsetof(DRE_MSG_HDR_T, time), sizeof time);
        checkSlicing(file, time);
        file->msgMessage(message);
    } else if (type == DRE_MSG_BATCH_START) {
        file->msgBatchStart(message);
    } else if (type == DRE_MSG_BATCH_STOP) {
        file->msgBatchStop(message);
    }
}
