#pragma once
// DreFile: the writer of one recording group's history files. The recording task feeds it the
// recording messages; it turns them into .uhh records through the one file encoder, collects them
// in a record buffer and appends that buffer to the group's current file on /history (open,
// write, close on every flush, so a power loss never finds a file open). The history manager
// names and numbers the files.
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "history/dre_buffer.h"
#include "history/dre_header_set.h"
#include "history/dre_hist_mgr.h"
#include "history/dre_messages.h"
#include "history/uhh_file_codec.h"

// What the writer needs of the board; one table handed in by start-up.
struct DreWriterHooks {
    void* context = nullptr;
    // A history file could not be created or written: restart the board (after the 5 s wait).
    void (*restart)(void* context) = nullptr;
    // alm_summary_update_system_flags.
    void (*systemAlarm)(void* context, u32 number, u32 active) = nullptr;
    // The instrument's storage on the host's disk is full: a flush is refused as on a full history
    // volume (the group stops, with the recording failure alarm).
    bool (*storage_full)(void* context) = nullptr;
};
// Kept by pointer; nullptr leaves every entry unset (a failure is then only printed).
void dre_set_writer_hooks(const DreWriterHooks* hooks);
// The table handed in, or nullptr.
const DreWriterHooks* dre_writer_hooks();

inline constexpr u32 kDreAlarmRecordingFailure = 17;

// The storage (a full history volume, or the host's disk) stopped the group's recording: true
// from the stop until the group's next file begins. Any task may ask.
bool dre_group_stopped_by_storage(u8 group);

class DreFile {
public:
    DreFile(DreHistMgr* manager, u8 group, u32 spacing, u8 status);
    ~DreFile();
    DreFile(const DreFile&) = delete;
    DreFile& operator=(const DreFile&) = delete;

    // One header block: msgHistHdr, msgSegHdr, msgPointHdr per point, msgBatchHdr, msgHdrEnd.
    void msgHistHdr(const DRE_HIST_HDR_T& h);
    void msgSegHdr(const DRE_SEG_HDR_T& s);
    void msgPointHdr(const DRE_PT_HDR_T& p);
    void msgBatchHdr(const DRE_BATCH_HDR_T& b);
    void msgHdrEnd();

    // Reference values and alarm states; recRefData writes them as a reference record.
    void msgRefPv(const DRE_REF_PV_T& r);
    void msgRefAlm(const DRE_REF_ALM_T& r);
    void recRefData();

    // The queue messages, whole as read from "DREQ".
    void msgSample(std::span<const u8> message);
    void msgAlmStat(std::span<const u8> message);
    void msgMessage(std::span<const u8> message);
    void msgBatchStart(std::span<const u8> message);
    void msgBatchStop(std::span<const u8> message);
    void msgRecStatus(const DRE_MSG_RECSTATUS_T& m);
    void msgLostData();

    void reopen(f64 time, bool batchStart);
    void terminate(bool noRefs);
    void disableRecording();
    void setNotRecording();
    void updateTime(f64 t) { now_ = t; }
    void flush();

    DRE_SLICE_T* getSlice() const { return slice_; }
    u32 getSize() const { return encoder_ != nullptr && open_ ? static_cast<u32>(encoder_->size()) : 0; }
    u8 getGroup() const { return group_; }
    bool isOpen() const { return open_; }
    u8 status() const { return status_; }
    // Nothing written after the header block of a new file yet.
    bool startedNewFile() const { return open_ && startedNew_; }

    DreFile* next = nullptr;  // the recording task's list

    static void setTestMode(u32 mode);
    static u32 getTestMode();

private:
    void readPreviousHeader();
    void beginFile(f64 lead, bool batchStart);
    bool newFile();
    // Moves the encoder's new records into the record buffer, then the flush policy of mode.
    void commit(u8 mode);
    // The bytes whole into the record buffer, flushing it first when it cannot grow; false (and
    // the file closed) when they still do not fit.
    bool buffer(std::span<const u8> bytes);
    bool roomFor(int* fd, u32 bytes);
    void updateUsage();
    void closeState();
    void failSlice(const char* what, const char* path);
    // The group stops here, its buffered records dropped whole, with the recording failure alarm;
    // the next header set or status change starts a new file. why ends the console line.
    void stopFull(const char* why);
    void setBatch(std::span<const u8> data);
    bool sameBatch(std::span<const u8> data) const;

    DreHistMgr* manager_;
    u8 group_;
    u32 spacing_;
    u8 status_;
    u8 previousStatus_ = 0;
    bool open_ = false;
    bool headerMode_ = false;
    bool startedNew_ = false;
    DRE_SLICE_T* slice_ = nullptr;

    // The header block being collected and the one before it.
    history::UhhHistHeader hist_;
    history::UhhSegmentHeader segment_;
    std::vector<history::UhhPointHeader> points_;
    char16be descriptor_[21] = {};
    bool minMax_ = false;
    DreBuffer header_{2048, 1024};
    DreBuffer previousHeader_{2048, 1024};
    DreBuffer records_{8192, 4096};
    std::unique_ptr<history::UhhFileEncoder> encoder_;
    std::vector<history::UhhValueIn> refValues_;
    // One per value of the header block's layout, sized with the encoder: a sample is checked
    // against it and copied into it without an allocation.
    std::vector<history::UhhValueIn> sampleValues_;
    std::vector<u8> refAlarms_;

    // Batch.
    std::vector<u8> batchData_;  // packed, from the start time on
    bool batchActive_ = false;
    bool batchHeaderPending_ = false;
    bool batchByName_ = false;
    std::vector<char16be> batchFileName_;  // the first field value when the batch files by name

    // Times in ticks.
    f64 fileStart_ = 0, segmentStart_ = 0, segmentLead_ = 0, now_ = 0, lastSampleTime_ = 0;
    f64 interval_ = 0, segmentInterval_ = 0;
    i32 timeSegment_ = 0;
    i32 zoneOffsetMs_ = 0;
    u8 ticksPerSecond_ = history::kTicksPerSecond;
    u32 headerEnd_ = 0;

    // Flush policy.
    u16 samplesPerFlush_ = 1, samplesSinceFlush_ = 0;
    u8 mode2Count_ = 0;
    std::array<f64, 20> recordTimes_{};
    std::size_t cursor_ = 0;
};
