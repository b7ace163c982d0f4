#pragma once
// The history file system as a driver of the I/O system: the installation (driver, then the one
// drive on the history flash as the device "/history"), the seven entry points behind the device
// with their table of 50 file numbers (3..52), and the drive's state for other modules.
//
// Entry points answer -1 with the task's error number set (hffsStatusToStdError) on failure; after
// a critical error every one of them fails at once (status hffsUnusable, nothing logged). Every call
// runs on a kernel task (the drive waits on kernel semaphores).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/types.h"
#include "hffs/hffs_drive.h"
#include "hffs/hffs_services.h"

inline constexpr int kHffsMaxFiles = 50;
inline constexpr int kHffsFirstFd = 3;

// The platform's directory stream as FIOREADDIR fills it: status 0 with the next name, -1 at the end.
struct HffsDirStream {
    i32 status;
    char name[kHffsMaxNameBuffer];
};

// The device entry of "/history": the drive once it has been created.
struct HffsDevice {
    HffsDrive* drive = nullptr;
};

// ---- Installation ---------------------------------------------------------------------------
// Installs the driver once (0), clearing the device entry and the file table; -1 when it is installed
// already. Heap monitoring is taken from `monitoring`; the log functions and the critical callback
// only where given.
i32 hffsDrvInit(HffsLogFunction log, HffsShortLogFunction shortLog, HffsCriticalCallback watchdog, int monitoring);

// Builds the drive on the history flash of `socket` and adds it as the device rootName. 0; -2 when
// the socket holds no history flash; -1 on any other failure. *corrupt (and the drive-error state) is
// 1 when the scan or the start-up failed or came up with groups dropped. A region too small for the
// design leaves no device behind (the start-up reports it; the unit does not restart). The store of
// the groups' modify times lives in nvRegion (nvSize bytes, at least 256 kept there). A file
// "DoHffsDiags.txt" in systemDir asks for the diagnostics file "HffsDiags.txt" there; an old
// diagnostics file is removed first. hffsFormatReqd-style format requests come in `format`.
i32 hffsDriveCreate(u8 recyclerPriority, u16 recyclerStack, std::atomic<u8>* corrupt, u8 socket, u8* nvRegion,
                    u32 nvSize, const char* rootName, const char* volumeName, const char* systemDir, bool format);

// -1 when the history flash of the socket is present, 0 when not (checked once, then kept).
int hffsDriveSupported(u8 socket);

namespace hffs {
// Takes the drive down (closes every file, stops the collector, removes the device) and forgets the
// installation: a board that shuts down, and tests that restart on the same flash.
void shutdownDriver();
}  // namespace hffs

// ---- Entry points ---------------------------------------------------------------------------
int hffsCreate(HffsDevice* dev, const char* path, int flags);
int hffsRemove(HffsDevice* dev, const char* path);
int hffsOpen(HffsDevice* dev, const char* path, int flags);
int hffsClose(int fd);
// Bytes read (fewer at the end of the file, with error number kHffsErrEndOfFile), or -1.
int hffsRead(int fd, char* buffer, std::size_t count);
// Bytes written, or -1 with the error number when nothing was written.
int hffsWrite(int fd, const char* buffer, std::size_t count);
// 0, -1, or for FIOWHERE the position. FIOREADDIR takes an HffsDirStream, FIOFSTATGET (38, 64) the
// platform's ios::FileStat, FIOFSTATFSGET (46) its ios::FsStat; code 75 is refused.
int hffsIoctl(int fd, int code, std::intptr_t arg);

// ---- State for other modules ----------------------------------------------------------------
int hffsDriveReady();                // -1 once the drive was created, else 0
int hffsCheckDriveError(int clear);  // -1 when unusable or the last creation failed, else 0
void hffsDriveWearInfo(HffsWearInfoT* info);
