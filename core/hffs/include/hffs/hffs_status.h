#pragma once
// The history flash file system's one status enumeration: 0 for success, a negative code for each
// failure. Every operation of the file system returns one; at the I/O-system boundary they become
// platform error numbers (hffsStatusToStdError).
#include "base/types.h"

enum HffsStatus : i32 {
    hffsOk = 0,
    hffsFailed = -1,             // general failure, an entry point's own default
    hffsNoMemory = -2,           // out of memory, or no table
    hffsNoFlash = -3,            // no flash, or flash access not available
    hffsNotIdentified = -4,      // block or record position not identified
    hffsReadFailed = -5,         // flash read failed or incomplete
    hffsWriteFailed = -6,        // flash write failed, or block not writable
    hffsNotUnused = -7,          // flash not unused where unused flash was expected
    hffsEraseFailed = -8,        // block erase failed
    hffsFlashTooSmall = -9,      // flash too small for the maximum number of groups
    hffsNoData = -10,            // the scanned area holds no data at all
    hffsBlockFree = -11,         // block formatted and free
    hffsBadBlockHeader = -14,    // block header invalid
    hffsBadTypeHeader = -15,     // group-type header invalid
    hffsNotInChain = -16,        // block not in the group's chain
    hffsBlockFull = -17,         // block full; the item does not fit
    hffsChainTooLong = -18,      // record chain does not end within the block
    hffsAddrNotInChain = -20,    // address not in the chain
    hffsBlocksDiffer = -21,      // blocks differ in size or erase life
    hffsBadCore = -22,           // record core invalid
    hffsTruncatedRecord = -23,   // body zeroed, record skipped
    hffsNewestBlockLost = -24,   // group rebuilt without its newest block
    hffsNoRecord = -25,          // no record found
    hffsUnknownRecord = -26,     // unknown record type
    hffsNoFlashAvailable = -28,  // the recycler can provide no block
    hffsGroupNotRebuilt = -29,
    hffsGroupCreated = -30,  // internal
    hffsGroupEmpty = -31,    // group holds no file
    hffsGroupNotFound = -32,
    hffsGroupOutOfRange = -33,
    hffsDiagsFailed = -34,
    hffsDirNotFound = -35,
    hffsDirNotCreated = -36,
    hffsDirNoFile = -37,  // internal
    hffsDirNotEmpty = -38,
    hffsDirCreated = -39,  // internal
    hffsFileExists = -40,
    hffsFileNotFound = -41,  // file not found, or descriptor no longer valid
    hffsWrongFileEnd = -42,  // file-end record does not belong to the newest file
    hffsNotOldest = -43,     // deleted a file that was not the oldest, or no block for a delete
    hffsEndOfDir = -45,
    hffsEndOfFile = -46,
    hffsNotOpen = -49,
    hffsOpenFlags = -50,  // operation not allowed by the open flags
    hffsReadOnly = -51,
    hffsFileBusy = -52,  // open for writing elsewhere
    hffsMapEmpty = -53,
    hffsNotMapped = -54,
    hffsBadPath = -55,
    hffsNoBlock = -56,  // record without a block, or a negative size
    hffsTooFewBlocks = -57,
    hffsNoMatch = -58,
    hffsBadIoctl = -61,
    hffsNoRecyclerTask = -63,
    hffsAlignTooSmall = -64,  // record core larger than the atomic write unit
    hffsUnusable = -65,
};

// Platform error numbers a status is reported with.
inline constexpr int kHffsErrEndOfFile = 0x38001A;
inline constexpr int kHffsErrNotFound = 0x380003;
inline constexpr int kHffsErrOther = 0x380017;

// Sets the calling task's error number for a status: 0 and end-of-directory leave it unchanged.
void hffsStatusToStdError(HffsStatus status);
