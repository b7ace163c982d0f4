// The history file writer: header blocks, new files and slices, flushing, and the failure paths.
#include "history/dre_file.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "history/history_fs.h"
#include "ios/ios.h"
#include "kernel/delete_safe.h"

namespace {

const DreWriterHooks* g_hooks = nullptr;
std::atomic<u32> g_testMode{0};
// A restart is asked for once per start-up; the process ends with it.
std::atomic<bool> g_restartAsked{false};

constexpr f64 kSparseRecordTicks = 800;  // 100 s: a mode-2 record after that long flushes at once
constexpr u8 kMode2Burst = 40;

// Set by the recording task, read by the engine (the groups' status).
std::array<std::atomic<bool>, kDreGroups> g_stoppedByStorage{};

void noteStoppedByStorage(u8 group, bool stopped) {
    if (group < kDreGroups) g_stoppedByStorage[group].store(stopped, std::memory_order_relaxed);
}

}  // namespace

bool dre_group_stopped_by_storage(u8 group) {
    return group < kDreGroups && g_stoppedByStorage[group].load(std::memory_order_relaxed);
}

void dre_set_writer_hooks(const DreWriterHooks* hooks) {
    g_hooks = hooks;
    g_restartAsked = false;
}

const DreWriterHooks* dre_writer_hooks() { return g_hooks; }

void DreFile::setTestMode(u32 mode) { g_testMode = mode; }
u32 DreFile::getTestMode() { return g_testMode; }

DreFile::DreFile(DreHistMgr* manager, u8 group, u32 spacing, u8 status)
    : manager_(manager), group_(group), spacing_(spacing == 0 ? history::kReferenceSpacing : spacing), status_(status) {
    noteStoppedByStorage(group_, false);
    readPreviousHeader();
}

DreFile::~DreFile() {
    DeleteSafeSection safe;
    if (open_) terminate(false);
}

// The header block of the group's latest file, for the comparison with the first header block
// after a start: from the first history header up to the first reference or batch header.
void DreFile::readPreviousHeader() {
    header_.clear();
    const DRE_SLICE_T* latest = manager_ != nullptr ? manager_->latestSlice(group_) : nullptr;
    std::vector<u8> bytes;
    if (latest == nullptr || !history::readFile(latest->path, &bytes)) return;
    bool copying = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0xFE || i + 1 >= bytes.size()) {
            if (copying) header_.putByte(bytes[i]);
            continue;
        }
        const u8 id = bytes[i + 1];
        if (!copying && id == UHH_REC_HIST_HDR - 256) copying = true;
        if (copying && (id == UHH_REC_REF_DATA - 256 || id == UHH_REC_BATCH_HDR - 256)) return;
        if (copying) {
            header_.putByte(0xFE);
            header_.putByte(id);
        }
        ++i;
    }
}

void DreFile::msgHistHdr(const DRE_HIST_HDR_T& h) {
    if (open_ && !headerMode_) {
        encoder_->closingReferences(now_);
        commit(0);
    }
    header_.swap(previousHeader_);
    header_.clear();
    headerMode_ = true;
    hist_ = history::dreHistRecord(h, group_);
    ticksPerSecond_ = h.ticksPerSecond != 0 ? h.ticksPerSecond : history::kTicksPerSecond;
}

void DreFile::msgSegHdr(const DRE_SEG_HDR_T& s) {
    minMax_ = s.minMax != 0;
    segmentStart_ = s.startTime;
    samplesPerFlush_ = s.samplesPerFlush != 0 ? s.samplesPerFlush : 1;
    previousStatus_ = status_;
    status_ = s.status;
    segmentInterval_ = static_cast<f64>(s.selectB != 0 ? s.intervalB : s.intervalA);
    segmentLead_ = s.lead;
    timeSegment_ = s.timeSegment;
    zoneOffsetMs_ = s.zoneOffsetMs;
    recordTimes_.fill(0);
    cursor_ = 0;
    dreCopyText(descriptor_, 21, s.descriptor);
    segment_ = history::dreSegmentRecord(s);
    points_.clear();
}

void DreFile::msgPointHdr(const DRE_PT_HDR_T& p) { points_.push_back(history::drePointRecord(p, minMax_)); }

void DreFile::setBatch(std::span<const u8> data) {
    batchData_.assign(data.begin(), data.begin() + std::min(data.size(), kDreBatchDataCopy));
    DreBatch batch;
    batchByName_ = false;
    batchFileName_.clear();
    if (!dreBatchUnpack(batchData_, &batch)) return;
    batchByName_ = batch.fileByName != 0;
    if (batchByName_ && !batch.fieldValues.empty()) batchFileName_ = batch.fieldValues[0];
}

void DreFile::msgBatchHdr(const DRE_BATCH_HDR_T& b) {
    setBatch(b.data);
    batchHeaderPending_ = true;
}

void DreFile::msgHdrEnd() {
    const std::vector<u8> block = history::buildHeaderBlock(hist_, segment_, points_, getTestMode() != 0);
    if (!header_.append(block)) header_.clear();
    headerMode_ = false;
    const bool changed = !header_.equals(previousHeader_);
    if (open_ && !changed && status_ == previousStatus_) return;
    if (open_) terminate(true);
    fileStart_ = now_ = segmentStart_;
    interval_ = segmentInterval_;
    lastSampleTime_ = segmentStart_ - segmentLead_;
    encoder_ =
        std::make_unique<history::UhhFileEncoder>(history::UhhLayout::from(points_), getTestMode() != 0, spacing_);
    sampleValues_.assign(encoder_->layout().valueCount(), {});
    refValues_.clear();
    refAlarms_.clear();
    slice_ = manager_->appendSlice(group_, changed, fileStart_, descriptor_,
                                   batchFileName_.empty() ? nullptr : batchFileName_.data(), zoneOffsetMs_);
    beginFile(segmentLead_, false);
    DRE_GROUP_HIST_T* hist = slice_->group;
    hist->headerSize = headerEnd_;
    hist->bytesPerSample = 0;
    hist->dataRate = 0;
    if (!open_ || points_.empty()) return;
    // The estimate of bytes per sample by which the manager plans deletions.
    u32 estimate = static_cast<u32>((points_.size() + 1) / 2 + 2);
    for (const auto& p : points_) {
        if (p.pvFormat != 1 && p.storage.n > 2) estimate += static_cast<u32>(p.storage.n - 2) * (minMax_ ? 2 : 1);
    }
    hist->bytesPerSample = estimate;
    if (segmentInterval_ > 0) hist->dataRate = estimate * static_cast<f64>(ticksPerSecond_) / segmentInterval_;
}

// A new file for the current slice: record 256, the header block, and the batch header when a
// batch runs (pending from the header block: flag 0; else the flag given).
void DreFile::beginFile(f64 lead, bool batchStart) {
    if (!newFile()) return;
    open_ = true;
    noteStoppedByStorage(group_, false);
    startedNew_ = true;
    slice_->active = 1;
    history::UhhBatchHeader batch;
    bool withBatch = false;
    if (batchHeaderPending_ || batchActive_) {
        withBatch = history::dreBatchRecord(DRE_BATCH_HDR_T{group_, 0, batchData_},
                                            batchHeaderPending_ ? 0 : (batchStart ? 1 : 0), &batch);
        if (batchHeaderPending_) batchActive_ = true;
        batchHeaderPending_ = false;
    }
    const history::UhhFileHeader fileHeader{history::kUhhNumber, fileStart_,       lead,
                                            timeSegment_,        slice_->sequence, history::uhhModeCode(status_)};
    encoder_->startFile(fileHeader, std::span<const u8>(header_.data(), header_.size()), withBatch ? &batch : nullptr,
                        interval_);
    commit(1);
    headerEnd_ = static_cast<u32>(encoder_->size());
}

bool DreFile::newFile() {
    const std::size_t slash = slice_->path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = slice_->path.substr(0, slash);
        if (!history::ensureDirectory(dir)) {
            failSlice("failed to create subdirectory for", slice_->path.c_str());
            return false;
        }
    }
    constexpr int kCreate = O_CREAT | O_WRONLY | O_TRUNC;
    int fd = ios::iosOpen(slice_->path.c_str(), kCreate);
    if (fd < 0) {
        history::forceRemove(slice_->path);
        fd = ios::iosOpen(slice_->path.c_str(), kCreate);
    }
    if (fd < 0) {
        failSlice("failed to create", slice_->path.c_str());
        return false;
    }
    manager_->setArchiveAttributes(fd, slice_);
    ios::iosClose(fd);
    return true;
}

void DreFile::reopen(f64 time, bool batchStart) {
    if (encoder_ == nullptr) return;
    now_ = time;
    terminate(false);
    fileStart_ = now_;
    slice_ =
        manager_->appendSlice(slice_ != nullptr ? slice_->group : manager_->locateGroupHist(group_), false, fileStart_,
                              descriptor_, batchFileName_.empty() ? nullptr : batchFileName_.data(), zoneOffsetMs_);
    interval_ = encoder_->state().interval;
    beginFile(now_ - lastSampleTime_, batchStart);
    if (!open_) return;
    encoder_->reference(now_);
    startedNew_ = false;
    commit(1);
}

void DreFile::terminate(bool noRefs) {
    if (!open_) return;
    encoder_->end(now_, history::uhhModeCode(status_), noRefs);
    commit(1);
    updateUsage();
    closeState();
}

void DreFile::closeState() {
    records_.clear();
    if (slice_ != nullptr) slice_->active = 0;
    open_ = false;
    startedNew_ = false;
}

void DreFile::updateUsage() {
    if (slice_ == nullptr || encoder_ == nullptr) return;
    const u64 size = encoder_->size();
    if (now_ > fileStart_ && size > headerEnd_) {
        slice_->group->dataRate = static_cast<f64>(size - headerEnd_) * ticksPerSecond_ / (now_ - fileStart_);
    }
}

void DreFile::disableRecording() {
    if (open_) terminate(false);
    if (encoder_ == nullptr) return;
    const std::vector<history::UhhValueIn> idle(encoder_->layout().valueCount(), history::UhhValueIn{0, 9, 0});
    const std::vector<u8> alarms = encoder_->state().alarms;
    std::vector<u8> pointStates = encoder_->state().pointStates;
    encoder_->loadState(idle, alarms);
    encoder_->state().pointStates = pointStates;
}

void DreFile::setNotRecording() {
    status_ = 0;
    if (open_) terminate(false);
}

// ---- Records into the buffer and the buffer into the file ------------------------------------

void DreFile::commit(u8 mode) {
    if (encoder_ == nullptr || !open_) return;
    const bool buffered = buffer(encoder_->pending());
    encoder_->markTaken();
    if (!buffered || headerMode_) return;
    if (mode == 1) {
        flush();
    } else if (mode == 2) {
        const f64 earlier = recordTimes_[cursor_];
        recordTimes_[cursor_] = now_;
        cursor_ = (cursor_ + 1) % recordTimes_.size();
        if (now_ - earlier >= kSparseRecordTicks || ++mode2Count_ > kMode2Burst) flush();
    }
}

bool DreFile::buffer(std::span<const u8> bytes) {
    if (records_.append(bytes)) return true;
    // No memory for the records: what is buffered goes out first, then the new ones.
    flush();
    if (open_ && records_.append(bytes)) return true;
    std::printf("DRE group %u: no memory for history records\n", group_ + 1u);
    closeState();
    return false;
}

// Whether the volume takes the bytes, asked through the file opened for them (one open per flush).
// When it is short the file is closed while the manager deletes the oldest files it may, then
// opened again; a volume that stays short holds only files it must keep (archive locks).
bool DreFile::roomFor(int* fd, u32 bytes) {
    for (;;) {
        ios::FsStat fs;
        const int rc = ios::iosIoctl(*fd, ios::kFioStatfsGet, reinterpret_cast<std::intptr_t>(&fs));
        if (rc != 0 || u64{fs.blockSize} * fs.freeBlocks >= bytes) return true;  // unknown: the write tells
        ios::iosClose(*fd);
        *fd = -1;
        if (!manager_->checkTruncation()) return false;
        *fd = ios::iosOpen(slice_->path.c_str(), O_WRONLY | O_APPEND);
        if (*fd < 0) return true;  // the caller reports the failed open
    }
}

void DreFile::flush() {
    if (!open_ || records_.size() == 0) return;
    // What the history volume keeps must reach the host's disk: while that is full, nothing is.
    if (g_hooks != nullptr && g_hooks->storage_full != nullptr && g_hooks->storage_full(g_hooks->context)) {
        stopFull("the instrument's storage is full");
        return;
    }
    int fd = ios::iosOpen(slice_->path.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0 && !roomFor(&fd, records_.size())) {
        if (fd >= 0) ios::iosClose(fd);
        stopFull("history volume full");
        return;
    }
    if (fd < 0 || ios::iosLseek(fd, 0, SEEK_END) < 0) {
        if (fd >= 0) ios::iosClose(fd);
        failSlice("failed to open", slice_->path.c_str());
        return;
    }
    const long wrote = ios::iosWrite(fd, reinterpret_cast<const char*>(records_.data()), records_.size());
    ios::iosClose(fd);
    if (wrote > 0) {
        slice_->size += static_cast<u32>(wrote);
        slice_->group->totalSize += static_cast<u32>(wrote);
    }
    if (wrote != static_cast<long>(records_.size())) {
        failSlice("failed to write", slice_->path.c_str());
        return;
    }
    records_.clear();
    samplesSinceFlush_ = 0;
    mode2Count_ = 0;
}

// The volume is full of files that must stay, or the host's disk has no room: the group stops
// recording here (what is buffered is dropped whole) and the recording failure alarm tells why.
// The next header set or status change starts a new file.
void DreFile::stopFull(const char* why) {
    std::printf("DRE group %u: %s, recording stopped\n", group_ + 1u, why);
    closeState();
    noteStoppedByStorage(group_, true);
    if (g_hooks != nullptr && g_hooks->systemAlarm != nullptr)
        g_hooks->systemAlarm(g_hooks->context, kDreAlarmRecordingFailure, 1);
}

void DreFile::failSlice(const char* what, const char* path) {
    std::printf("DRE %s <%s>\n", what, path);
    closeState();
    std::printf("DRE::failSlice() is forcing the watchdog\n");
    if (g_restartAsked.exchange(true)) return;
    if (g_hooks != nullptr && g_hooks->restart != nullptr) g_hooks->restart(g_hooks->context);
}
