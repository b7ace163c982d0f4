#pragma once
// AM_Archiver: the body of the archive task "AMAT". It takes configuration and requests from the
// archiving block, runs demand and unattended archives of every recording group, copies history
// files to the USB stick or sends them to FTP servers, keeps the medium's figures and the time of
// every group's last archive, and reports progress in the network block's live values. The slice
// lists belong to the recording task: they are read only under its history lock, and a slice is
// held for copying by marking it (requests 0x10002 / 0x10003 on "DREX").
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/be.h"
#include "base/types.h"
#include "exchange/exchange.h"
#include "history/am_csv.h"
#include "history/dre_hist_mgr.h"
#include "queues/broadcast_queue.h"
#include "tasks/os_task.h"

// The network block's archive settings, as 8-bit texts (passwords in clear).
struct AmConfig {
    u8 destination = 0;  // 0 USB, 1 FTP
    u8 rate = 0;         // 0 None .. 5 Monthly, 6 Automatic
    u8 fileFormat = 0;   // 0 Binary (UHH), 1 CSV, 2 Both
    u8 onMediaFull = 0;  // 0 Overwrite, 1 Stop
    u8 csvValues = 1, csvMessages = 1, csvHeaders = 1, csvHeadings = 1, csvDateFormat = 0, csvTabDel = 0;
    u8 period = 0;  // what "Trigger" archives
    std::string ftpRemotePath, usbRemotePath;
    std::string server[2], user[2], password[2];  // primary, secondary
    u8 dateOrder = 0;                             // the instrument's "Date Format"
    std::string country = "GB", language = "EN";  // the instrument's locale
};

// The network block's live values the archiver reads and writes (single bytes; each side writes
// its own).
struct AmLiveValues {
    u8* archiveTo = nullptr;
    u8* archive = nullptr;
    u8* cancelAll = nullptr;
    u8* suspendSchedule = nullptr;
    u8* trigger = nullptr;
    u8* status = nullptr;      // USB route
    u8* serverStatus[2] = {};  // "Primary Status", "Sec. Status"
    u8* busy = nullptr;        // an archive of the "Archive To" route is running
};

// What the archiver needs of the rest of the system; null entries do nothing (or answer 0).
struct AmServices {
    void* context = nullptr;
    void (*read_config)(void* context, AmConfig* out) = nullptr;
    AmLiveValues live;
    // Stores one of the live values from the archive task, as the readers of parameters expect.
    void (*store_live)(void* context, u8* field, u8 value) = nullptr;
    void (*set_media_values)(void* context, f32 sizeMb, f32 freeMb, f32 days) = nullptr;
    void (*set_last_archive)(void* context, f64 localMilliseconds) = nullptr;
    void (*system_alarm)(void* context, u32 number, u32 active) = nullptr;
    bool (*dst_active)(void* context) = nullptr;
    i32 (*zone_offset_ms)(void* context) = nullptr;
    void (*usb_activity)(void* context, bool on) = nullptr;
    f64 (*seconds_per_megabyte)(void* context) = nullptr;
    void (*set_too_slow)(void* context, u8 ftp, u8 media) = nullptr;
    u32 (*history_capacity)(void* context) = nullptr;
    // The system message text of a value (velk_strings); null sends nothing.
    const char16be* (*message_text)(void* context, i32 value) = nullptr;  // bytes the history store holds
    // CSV captions: velk_strings enumerations 1 and 2, the value status texts for -9; null answers
    // give the English texts.
    const char16be* (*caption)(void* context, i8 enumeration, i32 value) = nullptr;
    const u8* mac = nullptr;  // six bytes; the last three are the instrument id of file names
    const char* system_volume = "/system";
    const char* usb_root = "/usb0/";
    QueueHandle* group_queues = nullptr;  // group_count of them, attached to as a writer
    QueueHandle* system_queue = nullptr;
    u16 group_count = 30;
};

enum AM_RouteNumber : u8 { AM_ROUTE_USB = 0, AM_ROUTE_FTP = 1, AM_ROUTES = 2 };
enum AmRouteState : u8 { AM_READY = 0, AM_SUSPENDED = 1, AM_COPY_FAILED = 2, AM_MEDIA_FULL = 3, AM_MEDIA_MISSING = 4 };
enum AmTransferStatus : u8 { AM_INACTIVE = 0, AM_CONNECTING = 1, AM_TRANSFERRING = 2, AM_FAILED = 3, AM_COMPLETE = 4 };

// System alarms of the archiver.
inline constexpr u32 kAmAlarmFtpPrimary = 9, kAmAlarmFtpSecondary = 10, kAmAlarmMediaFailure = 18,
                     kAmAlarmMediaFull = 19, kAmAlarmMediaMissing = 22, kAmAlarmDisabled = 23, kAmAlarmFailed = 24,
                     kAmAlarmTimedOut = 25;
// velk_strings texts (enumeration 9) the archiver sends to the histories.
inline constexpr i32 kAmMsgMediaInserted = 3, kAmMsgDemandFinished = 8, kAmMsgSuspended = 11, kAmMsgResumed = 12;
inline constexpr f64 kAmMaxMediaBytes = 8589934592.0;  // a larger medium counts as missing
inline constexpr std::size_t kAmPathMax = 100;

extern std::atomic<u8> ftpArchivingTooSlow;
extern std::atomic<u8> mediaArchivingTooSlow;

class AM_Archiver;

// How the copy of one file ended: whole, failed, or cut short by a cancel or a stop (its mark stays).
enum class AmCopy { Copied, Failed, Cut };

// A locked slice as the archive copies it: taken from the list under the history lock, so the walk
// never reads the recording task's list.
struct AmSliceCopy {
    DRE_SLICE_T* slice = nullptr;  // only handed back in 0x10003
    std::string path;
    u32 size = 0;  // for the active slice: the bytes it had when the archive began
    bool active = false;
};

// One archive of one group on one route: a demand archive (kind = the "Archive" value) or an
// unattended one (kind = its rate 1..5).
class AM_Archive {
public:
    AM_Archive(u8 group, AM_Archiver* archiver, u8 route, u8 kind, bool unattended)
        : group_(group), archiver_(archiver), route_(route), kind_(kind), unattended_(unattended) {}
    virtual ~AM_Archive() = default;
    // 1 when done or cancelled, 0 when it failed.
    int archive(f64 start, f64 end, bool* finished);
    u8 kind() const { return kind_; }

protected:
    u8 group_;
    AM_Archiver* archiver_;
    u8 route_;
    u8 kind_;
    bool unattended_;
};

class AM_DemandArchive : public AM_Archive {
public:
    AM_DemandArchive(u8 group, AM_Archiver* archiver, u8 route, u8 kind)
        : AM_Archive(group, archiver, route, kind, false) {}
    int archive(f64 now, bool* finished);
    // The start of the span a demand archive of this kind copies (ticks).
    static f64 startOf(u8 kind, f64 now, f64 lastArchiveMs);
};

class AM_UnattendedArchive : public AM_Archive {
public:
    // kind: the rate 1..5; the first archive time is the next period boundary after base.
    AM_UnattendedArchive(u8 group, AM_Archiver* archiver, u8 route, u8 kind, f64 base, i32 zoneOffsetMs);
    int archive();
    bool ready(f64 now) const { return now >= nextAttempt_; }
    void retryLater();
    void forceImmediate(f64 t) { archiveTime_ = nextAttempt_ = t; }
    f64 getArchiveTime() const { return archiveTime_; }
    f64 nextAttempt() const { return nextAttempt_; }

private:
    f64 archiveTime_;
    f64 nextAttempt_;
};

struct AM_RouteArchive {
    u8 number = 0;
    u8 state = AM_SUSPENDED;
    u8 strategy = 0;
    u8 fileFormat = 0;
    u8 primaryFailed = 0, secondaryFailed = 0;
    std::atomic<u8> stop{0};
    std::atomic<u8> transferInProgress{0};
    u8 demandMayContinue = 0;
    u8 tooSlow = 0;
    std::vector<std::unique_ptr<AM_DemandArchive>> demand;
    std::vector<std::unique_ptr<AM_UnattendedArchive>> unattended;
    std::vector<f64> lastArchive;  // UTC ms
    std::vector<u8> rate;          // as configured
    std::vector<u8> automatic;     // moved to "Automatic" by the last planning
    u8 effectiveRate(u16 group) const { return automatic[group] != 0 ? 6 : rate[group]; }
};

class AM_ArchiveControl;

class AM_Archiver : public OSRunnableTask {
public:
    AM_Archiver(const AmServices& services, AM_ArchiveControl* control);
    ~AM_Archiver() override;

    void runTask() override;
    // One cycle of the task after the block's update (tests drive it directly, in a kernel task).
    void cycle();

    void stopTask() { stop(); }
    void stopArchive(u8 route) { routes_[route].stop = 1; }
    u8 getTransferInProgress(u8 route) const { return routes_[route].transferInProgress.load(); }
    void setResourceStarting() { resourceStarting_ = 1; }
    void signalUpdateComplete();
    u8 getActiveArchiveType() const { return activeArchiveType_.load(); }
    // Wakes the task and waits up to timeout system clock ticks for it to leave its loop.
    bool waitStopped(OSTask* runner, int timeout);

    // Period arithmetic, in local standard time (no daylight saving): the next boundary of the
    // unit (1 minute .. 5 month) after t (ticks).
    static f64 calculateNextArchiveTime(f64 t, u8 unit, i32 zoneOffsetMs);
    // The automatic strategy for a history that fills in fillSeconds; 2..5.
    static u8 strategyForFillTime(f64 fillSeconds);
    // The strategy of a route whose groups have these rates, recording totalRate bytes a second
    // into capacity bytes; groups with a longer period than that are set to 6 (tooSlow).
    static u8 autoStrategy(std::vector<u8>& rates, f64 totalRate, f64 capacity, bool* tooSlow);
    // What "Trigger" requests for a group (bit 7 set), 0 for nothing.
    static u8 triggerRequest(u8 period, f64 nowMs, f64 lastArchiveMs);
    // A file the overwrite may delete: this instrument's history files and CSV conversions in
    // "CSV" folders under them.
    static bool deletable(const std::string& folder, const std::string& name, u32 instrumentId);

    // TimeLastArchive.uhl.
    bool accessTimeLastWriteFile(bool write);
    std::string timeLastArchivePath() const;

    // State for the block and the control.
    AM_RouteArchive& route(u8 r) { return routes_[r]; }
    u16 groupCount() const { return groups_; }
    f64 mediaSize() const { return mediaSize_; }
    f64 mediaFree() const { return mediaFree_; }
    u8 mediaLost() const { return mediaLost_; }
    f64 timeMediaFull() const { return timeMediaFull_; }
    u8 getCurrentAutoStrategy() const;
    AmConfig& config() { return config_; }
    const AmServices& services() const { return services_; }

    // Archive steps (AM_Archive calls them).
    bool lockHistory();
    void unlockHistory();
    void markSlice(DRE_SLICE_T* slice, bool lock, u8 clearAttributes = 0);
    DRE_GROUP_HIST_T* groupHistory(u8 group);
    bool routeActive(u8 route) const;
    void setActiveArchiveType(u8 type) { activeArchiveType_ = type; }
    bool copyHistoryFilesToMedia(std::vector<AmSliceCopy>& slices, std::size_t* next, u8 group, bool unattended);
    bool ftpHistoryFilesToServer(std::vector<AmSliceCopy>& slices, std::size_t* next, u8 group, u8 server,
                                 bool unattended);
    // The CSV setup of this archive from the settings and the locale; the separator is ';' only for
    // country "CH" with language "de".
    int startTranslation();
    const AM_CsvSetup& csvSetup() const { return csvSetup_; }
    // One file of an open history file: to folder on the stick, or to a server.
    AmCopy copyFileToMedia(int source, const AmSliceCopy& slice, const std::string& folder, i64 mtime);
    AmCopy ftpFileToServer(int source, const AmSliceCopy& slice, u8 server);
    const char16be* messageText(i32 value) const;
    void sendGroupMessage(i32 value, u8 group);
    void sendSystemMessage(i32 value);
    void alarm(u32 number, bool active) const;
    void setStatus(u8* field, u8 value) const {
        if (field == nullptr) return;
        if (services_.store_live != nullptr) {
            services_.store_live(services_.context, field, value);
        } else {
            *field = value;
        }
    }

    // Scheduling (public for tests).
    u8 calculateAutoStrategy(u8 route);
    void initialiseArchiving(u8 route, f64 now);
    void performArchiving(f64 now);
    void calculateTimeMediaFull(f64 now);
    void getMediaStatus();
    bool moreMediaSpace(f64 needed, bool demand);
    bool deleteOldestFile(const std::string& folder);
    i32 zoneOffsetMs() const { return zoneOffsetMs_; }
    void setZoneOffsetMs(i32 ms) { zoneOffsetMs_ = ms; }
    u8 replanRequest = 0;
    void setHistory(DRE_GROUP_HIST_T* h) { history_ = h; }

private:
    // As a writer of the system and group queues, once the task leaves its loop.
    void detachFromQueues();
    bool routeCanArchive(u8 route);
    // The oldest file the overwrite may delete below top, and the folder that holds it; false when
    // there is none (the walk ends when the USB route stops being active).
    bool findOldestFile(const std::string& top, std::string* folder, i64* mtime);
    // Deletes the deletable files below folder modified at mtime, and the folders that leaves
    // empty (top itself stays); true when any went.
    bool deleteFilesOfTime(const std::string& folder, i64 mtime, const std::string& top);
    bool csvFileToMedia(int source, const AmSliceCopy& slice, const std::string& csvFolder, i64 mtime, u32 allowance,
                        bool demand);
    bool csvFileToServer(int source, const AmSliceCopy& slice, u8 server, i64 mtime);
    // Reads the slice's bytes (a growing file only as far as it was) and hands each block to write
    // while route stays active: Cut when it ends, Failed on a read or write that fails.
    AmCopy copySliceBytes(int source, const AmSliceCopy& slice, u8 route,
                          const std::function<bool(const char*, std::size_t)>& write);
    void makeFtpPath(u8 server, const std::string& path);
    bool mediaRouteWait(int n);
    bool getInstHistoryPointer();
    bool waitReply(u32 code, std::uintptr_t* word);

    AmServices services_;
    AM_ArchiveControl* control_;
    AmConfig config_;
    u16 groups_;
    u32 instrumentId_ = 0;
    AM_RouteArchive routes_[AM_ROUTES];
    std::atomic<u8> activeArchiveType_{1};
    f64 mediaFree_ = 0, mediaSize_ = 0, timeMediaFull_ = 0;
    u8 mediaLost_ = 0;
    u8 mayDelete_ = 0;
    u8 resourceStarting_ = 1;
    u8 firstPlanning_ = 1;
    u32 planSegment_ = 0;
    bool firstCycle_ = true;
    bool usbCycle_ = false;
    i32 zoneOffsetMs_ = 0;
    DRE_GROUP_HIST_T* history_ = nullptr;
    xcb* exchange_ = nullptr;
    xcb* drex_ = nullptr;
    SEM_ID m_ArchiverRunSem = nullptr;
    std::vector<char> buffer_;
    AM_CsvSetup csvSetup_;
    AM_TimeFormatter formatter_;
};
