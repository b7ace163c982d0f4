// The numbered error log and the status-to-error-number mapping.
#include <atomic>
#include <cstdio>

#include "hffs/hffs_services.h"
#include "hffs/hffs_status.h"
#include "kernel/kernel.h"

namespace {

// The full text takes its numbers through printf conversions, the brief one takes each argument as
// a ready-made string, so the two texts of an entry must keep the same arguments in the same
// order.
struct LogMessage {
    const char* full;
    const char* brief;
};

// An entry's position is its error code less one: code 3 picks index 2, the unsupported IOCTL
// text. Inserting or moving an entry therefore shifts the meaning of the codes behind it.
constexpr LogMessage hffsErrorLogMsg[] = {
    {"HFFS - Drive not formatted", "Drive not formatted"},
    {"HFFS - Drive explicitly reformatted", "Drive explicitly reformatted"},
    {"HFFS - Unsupported IOCTL func: %lu", "Unsupported IOCTL func: %s"},
    {"HFFS - Newest block lost from group %lu, error %d", "Newest blk lost grp %s, err %s"},
    {"HFFS - All data lost from group %lu, error %d", "All data lost group %s, err %s"},
    {"HFFS - No spare block for file delete", "No spare block for file delete"},
    {"HFFS - Deleted non-oldest file in group", "Deleted too-new file"},
    {"HFFS - Record core corrupted. Offset: 0x%08lX", "Record core corrupt @ 0x%s"},
    {"HFFS - Waited 1 min for new block", "Waited 1 min for new block"},
    {"HFFS - Waited 5 mins for new block", "Waited 5 mins for new block"},
    {"HFFS - Failed to install HFFS device driver", "Failed to install HFFS"},
    {"HFFS - Failed to install HFFS drive", "Failed to install HFFS drive"},
    {"HFFS - Failed to attach to NV RAM", "Failed to attach to NV RAM"},
    {"HFFS - Failed to verify NV RAM data", "Failed to verify NV RAM data"},
    {"HFFS - create error = -%lu", "hffsCreate error = -%s"},
    {"HFFS - remove error = -%lu", "hffsRemove error = -%s"},
    {"HFFS - open error = -%lu", "hffsOpen error = -%s"},
    {"HFFS - close error = -%lu", "hffsClose error = -%s"},
    {"HFFS - read error = -%lu", "hffsRead error = -%s"},
    {"HFFS - write error = -%lu", "hffsWrite error = -%s"},
    {"HFFS - ioctl error = -%lu, fn = %u", "hffsIoctl error = -%s, fn = %s"},
    {"HFFS - Recycler aborted. Block = 0x%08lX, error %d", "Recycler abort @ 0x%s, err %s"},
    {"HFFS - No group-type headers found", "No group-type headers found"},
    {"HFFS - No files found", "No files found"},
    {"HFFS - No flash available", "No flash available"},
    {"HFFS - Drive set unusable", "Drive set unusable"},
    {"%s", "%s"},
};
constexpr u32 kMessageCount = sizeof(hffsErrorLogMsg) / sizeof(hffsErrorLogMsg[0]);
constexpr std::size_t kMessageSize = 108;

// Set once at installation, read by every task (the collector included).
std::atomic<HffsLogFunction> g_log{nullptr};
std::atomic<HffsShortLogFunction> g_shortLog{nullptr};

}  // namespace

// A null pointer leaves the function installed earlier in place, so either logger can be set on
// its own, but neither can be taken out again through this call.
void hffs_SetErrorLogFunctions(HffsLogFunction log, HffsShortLogFunction shortLog) {
    if (log != nullptr) g_log.store(log);
    if (shortLog != nullptr) g_shortLog.store(shortLog);
}

// Builds the long text and hands it to the long logger, then turns the arguments into strings for
// the short logger. Both loggers run on the caller's task and get pointers into this stack frame,
// so they must copy what they want to keep after returning.
void hffs_LogErrorMsg(u32 code, const u32* arg1, const i32* arg2) {
    // Formatted into the caller's own buffer: the collector task logs while writers do.
    char message[kMessageSize];
    // Code 0 would wrap to a huge index and codes above the table would read past it. The
    // free-text entry is kept out because its %s would take a number for a pointer. All three
    // print the bare code instead.
    if (code == 0 || code > kMessageCount || code == hffsLogFreeText) {
        std::snprintf(message, sizeof message, "HFFS - Error code %lu", static_cast<unsigned long>(code));
    } else {
        const char* format = hffsErrorLogMsg[code - 1].full;
        const unsigned long a1 = arg1 != nullptr ? *arg1 : 0;
        const int a2 = arg2 != nullptr ? *arg2 : 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Without a first argument the entry is printed as plain text through "%s", so any
        // conversions in it appear literally instead of reading arguments that were not passed.
        if (arg1 == nullptr) {
            std::snprintf(message, sizeof message, "%s", format);
        } else if (arg2 == nullptr) {
            std::snprintf(message, sizeof message, format, a1);
        } else if (code == hffsLogIoctlError) {
            // The IOCTL entry prints its second number with %u, the others that have one use %d,
            // so the argument type has to change with it.
            std::snprintf(message, sizeof message, format, a1, static_cast<unsigned>(a2));
        } else {
            std::snprintf(message, sizeof message, format, a1, a2);
        }
#pragma GCC diagnostic pop
    }
    // The pointer is loaded once and then tested and called through that copy, so a store from
    // another task cannot change it in between.
    if (HffsLogFunction log = g_log.load()) log(message);
    if (HffsShortLogFunction shortLog = g_shortLog.load()) {
        char text1[16];
        char text2[16];
        // These two entries show their first number after "0x", so it goes out as eight hex digits
        // without a prefix: 0x1A40 becomes "00001A40".
        const bool hex = code == hffsLogCoreCorrupted || code == hffsLogRecyclerAborted;
        // For these codes the second argument is an error number that may be negative: -5 must
        // read "-5", where %u would give 4294967291.
        const bool signedArg =
            code == hffsLogNewestBlockLost || code == hffsLogAllDataLost || code == hffsLogRecyclerAborted;
        if (arg1 != nullptr) {
            std::snprintf(text1, sizeof text1, hex ? "%08lX" : "%lu", static_cast<unsigned long>(*arg1));
        }
        if (arg2 != nullptr) {
            if (signedArg) {
                std::snprintf(text2, sizeof text2, "%d", *arg2);
            } else {
                std::snprintf(text2, sizeof text2, "%u", static_cast<unsigned>(*arg2));
            }
        }
        // An absent argument is passed on as null, never as the uninitialised buffer.
        shortLog(static_cast<u16>(code), arg1 != nullptr ? text1 : nullptr, arg2 != nullptr ? text2 : nullptr);
    }
}

// The text goes out as it stands, with no formatting and no cut to kMessageSize. The short logger
// gets it as first argument under code 255.
void hffs_LogFreeFormatErrorMsg(const char* text) {
    if (text == nullptr || text[0] == '\0') return;
    if (HffsLogFunction log = g_log.load()) log(text);
    if (HffsShortLogFunction shortLog = g_shortLog.load()) shortLog(255, text, nullptr);
}

// Success and the end of a directory listing leave errno as it was, so a caller must not read
// errno as a result unless the operation failed.
void hffsStatusToStdError(HffsStatus status) {
    switch (status) {
        case hffsOk:
        case hffsEndOfDir: return;
        case hffsEndOfFile: errnoSet(kHffsErrEndOfFile); return;
        case hffsFileNotFound:
        case hffsDirNotFound: errnoSet(kHffsErrNotFound); return;
        default: errnoSet(kHffsErrOther); return;
    }
}
