#pragma once
// DreHistMgr: the catalogue of every recording group's history files on /history, one slice per
// .uhh file. It scans the volume at start-up, names and numbers new files (24-bit sequence), deletes
// the oldest files when the volume runs short, empties groups and keeps the files' archive
// attributes. Only the recording task calls it; the archiver reads the lists under the task's
// history lock.
#include <string>

#include "base/be.h"
#include "base/types.h"

struct DRE_GROUP_HIST_T;

struct DRE_SLICE_T {
    DRE_GROUP_HIST_T* group = nullptr;
    DRE_SLICE_T* prev = nullptr;  // older
    DRE_SLICE_T* next = nullptr;  // newer
    std::string path;
    std::size_t nameOffset = 0;  // the file name inside path
    u32 size = 0;
    u32 sequence = 0;  // 24 bits
    f64 startTime = 0;
    u8 active = 0;
    u8 archiveLock = 0;
    u8 attributes = 0;
    // Route marks given before the archiver said whether the group goes that way: settled then.
    u8 provisionalMarks = 0;
    // Its file refused removal in this run: it stays listed and is not tried again.
    bool undeletable = false;

    const char* name() const { return path.c_str() + nameOffset; }
};

struct DRE_GROUP_HIST_T {
    DRE_GROUP_HIST_T* next = nullptr;
    DRE_SLICE_T* first = nullptr;  // oldest
    DRE_SLICE_T* last = nullptr;   // newest
    u8 group = 0;
    u16 sliceCount = 0;
    u32 totalSize = 0;
    u8 sliceRequest = 0;
    f64 sliceTime = 0;
    f64 dataRate = 0;
    u32 headerSize = 0;
    u32 bytesPerSample = 0;
    u8 recording = 0;
    u8 archiveToFtp = 0;
    u8 archiveToUsb = 0;
    u8 archiveRoutesKnown = 0;  // kDreAttrFtp, kDreAttrUsb: the archiver has written that byte
};

// What the manager needs from the rest of the system.
struct DreHistServices {
    u32 (*utcSeconds)() = nullptr;                          // the operating-system clock, whole UTC seconds
    void (*systemAlarm)(u32 number, u32 active) = nullptr;  // alm_summary_update_system_flags
};

inline constexpr u8 kDreAttrReadOnly = 0x01;
inline constexpr u8 kDreAttrFtp = 0x04;  // not yet archived to FTP
inline constexpr u8 kDreAttrUsb = 0x20;  // not yet archived to USB
inline constexpr u32 kDreAlarmFtpFileLost = 7;
inline constexpr u32 kDreAlarmMediaFileLost = 13;
inline constexpr u32 kDreMaxFiles = 768;
inline constexpr long kDreDefaultMemSizeGuide = -1048576;

// The instrument id (low three bytes) of a usable MAC address; false for an unset (all zero),
// broadcast or multicast address, before which the history must not be scanned.
bool dreInstrumentIdFromMac(const u8 mac[6], u32* id);

class DreHistMgr {
public:
    // The start-up scan. Call only with the id of a known MAC address (dreInstrumentIdFromMac).
    DreHistMgr(u32 instrumentId, long memSizeGuide, const char* directory, bool directoryMode,
               DreHistServices services = {});
    ~DreHistMgr();  // forgets the lists, leaves the files
    DreHistMgr(const DreHistMgr&) = delete;
    DreHistMgr& operator=(const DreHistMgr&) = delete;

    DRE_SLICE_T* appendSlice(u8 group, bool newSegment, f64 startTime, const char16be* descriptor,
                             const char16be* batchName, i32 zoneOffsetMs);
    DRE_SLICE_T* appendSlice(DRE_GROUP_HIST_T* hist, bool newSegment, f64 startTime, const char16be* descriptor,
                             const char16be* batchName, i32 zoneOffsetMs);
    // The slice's path and name for its group and sequence number.
    void constructFilename(DRE_SLICE_T* slice, u8 group, const char16be* descriptor, const char16be* batchName,
                           i32 zoneOffsetMs) const;
    DRE_SLICE_T* latestSlice(u8 group) const;
    void markGroupRecording(u8 group, bool recording);

    // fd: the slice's file, open. Answers false when the attributes could not be read or set.
    bool setArchiveAttributes(int fd, DRE_SLICE_T* slice);
    void setArchiveAttributesActiveSlices();

    // Deletes (or empties) at most one file when space is short; true only when space was freed.
    bool checkTruncation();
    bool deleteEarliest(DRE_GROUP_HIST_T* hist, bool force);
    bool removeFile(DRE_SLICE_T* slice);
    void emptyGroup(u8 group);
    void erase(u32 firstSequence);
    void clear(bool removeFiles);

    void setMemSizeGuide(long guide);
    DRE_GROUP_HIST_T* getHistory() const { return histories_; }
    DRE_GROUP_HIST_T* locateGroupHist(u8 group);
    u32 capacity() const { return capacity_; }
    u32 instrumentId() const { return instrumentId_; }

    static bool parseNumber(const char* text, int n, u32* result);
    // Replaces every character a file name must not hold (and everything outside printable
    // ASCII) with '-'.
    static void convertToValidFileName(char* name);
    static void logFileError(const char* format, const char* path);

    void printSummary() const;
    bool verify(u8 group, u32 sequence, u32 size, u32 byteSum, u32 shiftXor) const;

private:
    enum class Check { Accepted, Foreign, Unusable };
    void scan();
    bool scanDirectory(const std::string& dir);
    Check checkAndAddFile(const std::string& path, std::size_t nameOffset);
    void orderSlices();
    void insertSorted(DRE_GROUP_HIST_T* hist, DRE_SLICE_T* slice);
    void unlinkSlice(DRE_SLICE_T* slice);
    bool emptyGroupHist(DRE_GROUP_HIST_T* hist);
    bool spaceShort(u32 files, u32 total) const;
    DRE_GROUP_HIST_T* findGroup(u8 group) const;

    u32 instrumentId_;
    long memSizeGuide_;
    std::string directory_;
    bool directoryMode_;
    u32 firstSequence_ = 0;
    DRE_GROUP_HIST_T* histories_ = nullptr;
    u32 capacity_ = 0;
    DreHistServices services_;
};
