#pragma once
// Services every part of the history flash file system uses: the numbered error log, the critical
// error that makes the drive unusable and restarts the unit, the short pause on the kernel clock,
// the wall-clock seconds written into records, and the allocation hooks with their monitoring.
#include <cstddef>
#include <new>

#include "base/types.h"
#include "lists/lite_list.h"

// ---- Error log ------------------------------------------------------------------------------
// Codes of the numbered error log (1..27).
enum HffsLogCode : u32 {
    hffsLogNotFormatted = 1,
    hffsLogReformatted = 2,
    hffsLogUnsupportedIoctl = 3,
    hffsLogNewestBlockLost = 4,
    hffsLogAllDataLost = 5,
    hffsLogNoSpareBlock = 6,
    hffsLogDeletedNonOldest = 7,
    hffsLogCoreCorrupted = 8,
    hffsLogWaited1Min = 9,
    hffsLogWaited5Mins = 10,
    hffsLogDriverInstallFailed = 11,
    hffsLogDriveInstallFailed = 12,
    hffsLogNvAttachFailed = 13,
    hffsLogNvVerifyFailed = 14,
    hffsLogCreateError = 15,
    hffsLogRemoveError = 16,
    hffsLogOpenError = 17,
    hffsLogCloseError = 18,
    hffsLogReadError = 19,
    hffsLogWriteError = 20,
    hffsLogIoctlError = 21,
    hffsLogRecyclerAborted = 22,
    hffsLogNoTypeHeaders = 23,
    hffsLogNoFiles = 24,
    hffsLogNoFlash = 25,
    hffsLogSetUnusable = 26,
    hffsLogFreeText = 27,
};

using HffsLogFunction = void (*)(const char* text);
using HffsShortLogFunction = void (*)(u16 code, const char* text1, const char* text2);

// Each function is replaced only when given (non-null).
void hffs_SetErrorLogFunctions(HffsLogFunction log, HffsShortLogFunction shortLog);
// Formats message `code` with *arg1 and *arg2 where given and hands it to the installed functions.
// An unknown code is logged as such, never indexes past the tables.
void hffs_LogErrorMsg(u32 code, const u32* arg1, const i32* arg2);
// A non-empty text goes unchanged to the log function, and with code 255 to the short one.
void hffs_LogFreeFormatErrorMsg(const char* text);

// ---- Critical error -------------------------------------------------------------------------
using HffsCriticalCallback = void (*)();
// Replaced only when given.
void hffs_SetWatchdogFunctions(HffsCriticalCallback callback);
// The first time only: unusable, error 26 logged, a pause of 60 system-clock ticks.
void hffsSetUnusable();
// hffsSetUnusable, then the installed callback (which restarts the unit).
void hffs_CriticalError();
// 1 once the drive was set unusable.
int hffsCheckDriveUnusable();
namespace hffs {
// Forgets an earlier critical error: a fresh drive in the same process (tests, a re-created drive).
void clearUnusable();
}  // namespace hffs

// ---- Time -----------------------------------------------------------------------------------
// Pauses the calling task for ms milliseconds on the kernel clock, at least 2 ticks.
void pauseTime(u32 ms);
using HffsTimeFunction = u32 (*)();
namespace hffs {
// The seconds since 1970 stamped into records; the operating-system clock unless replaced (null
// restores it).
void setTimeFunction(HffsTimeFunction now);
u32 timeNow();
}  // namespace hffs

// ---- Allocation -----------------------------------------------------------------------------
struct HffsHeapInfoT {
    u32 monitoring;
    u32 bytesInUse;
    u32 peakBytesInUse;
    u32 bookkeepingInUse;
    u32 peakBookkeeping;
    u32 allocCalls;
    u32 freeCalls;
};

class hffs_heap {
public:
    static void* hffs_malloc(std::size_t size);
    static void hffs_free(void* p);
    // Set before the file system allocates anything, not changed afterwards.
    static void hffs_initHeapMonitoring(int on);
    static void hffs_HeapInfo(HffsHeapInfoT* info);
    static u32 hffs_heapFreeSpace() { return 1000; }

    // Every allocation of the file system is nothrow: running out of memory is a status.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hffs_malloc(size); }
    static void operator delete(void* p) { hffs_free(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { hffs_free(p); }
};

// The list link of every object the file system keeps in its lists, allocated through hffs_heap.
// Created with new (std::nothrow) only.
struct HffsListNode : LiteListNode {
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hffs_heap::hffs_malloc(size); }
    static void operator delete(void* p) { hffs_heap::hffs_free(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { hffs_heap::hffs_free(p); }
};
