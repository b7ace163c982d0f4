// Installing the history file system: the driver, the drive on the history flash, the start-up
// line and the diagnostics request.
#include "hffs/hffs_vx_driver.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hffs/hffs_mtd_socket.h"
#include "hffs/hffs_nv_ram.h"
#include "hffs_vx_state.h"
#include "ios/ios.h"
#include "kernel/kernel.h"

namespace hffs_vx {

// Built on the first call, so no user of the state depends on the order in which static objects
// are constructed.
State& state() {
    static State s;
    return s;
}

}  // namespace hffs_vx

using hffs_vx::state;

namespace {

constexpr const char* kDumpFile = "HffsDiags.txt";
constexpr const char* kRequestFile = "DoHffsDiags.txt";

// A directory of that name does not count as the file.
bool fileExists(const std::string& path) {
    ios::FileStat st;
    return ios::iosStat(path.c_str(), &st) == 0 && !st.isDirectory;
}

// " F: R: T: D: Dmax:" completing the drive's "H: L: M:" line.
void printStartupLine(HffsDrive& drive, u32 startTicks) {
    const double seconds = static_cast<double>(tickGet() - startTicks) / sysClkRateGet();
    HffsHeapInfoT heap{};
    hffs_heap::hffs_HeapInfo(&heap);
    const auto files = static_cast<unsigned long>(drive.numFiles());
    const auto records = static_cast<unsigned long>(drive.numInitialRecords());
    // The peak alone picks the unit, so both figures share it: 524288 bytes in use with a peak of
    // 2097152 print as 0.50M and 2.00M.
    if (heap.peakBytesInUse >= 1048576U) {
        std::printf(" F:%lu R:%lu T:%.2f D:%.2fM Dmax:%.2fM\n", files, records, seconds, heap.bytesInUse / 1048576.0,
                    heap.peakBytesInUse / 1048576.0);
    } else if (heap.peakBytesInUse >= 1024U) {
        std::printf(" F:%lu R:%lu T:%.2f D:%.2fK Dmax:%.2fK\n", files, records, seconds, heap.bytesInUse / 1024.0,
                    heap.peakBytesInUse / 1024.0);
    } else {
        std::printf(" F:%lu R:%lu T:%.2f D:%f Dmax:%f\n", files, records, seconds, static_cast<double>(heap.bytesInUse),
                    static_cast<double>(heap.peakBytesInUse));
    }
}

// The full diagnostics through the device itself (ioctl -1 on its root), into the dump file.
void writeDiagnostics(const char* rootName, const std::string& dumpPath) {
    const std::optional<std::string> host = ios::iosHostPath(dumpPath.c_str());
    std::FILE* file = host ? std::fopen(host->c_str(), "w+") : nullptr;
    const int fd = ios::iosOpen(rootName, 0);
    // The FILE pointer travels as the ioctl argument, which hffsIoctl hands on unchanged for this
    // code. A dump file that cannot be opened, a refused open of the root and a failed ioctl all
    // end in the same failure message.
    const bool ok =
        file != nullptr && fd >= 0 && ios::iosIoctl(fd, hffsIoDiags, reinterpret_cast<std::intptr_t>(file)) == 0;
    if (ok) {
        std::printf("\nHFFS diagnostics written to file \"%s\"\n", dumpPath.c_str());
    } else {
        std::printf("\nHFFS diagnostics FAILED TO WRITE to file \"%s\"!!!\n", dumpPath.c_str());
    }
    if (fd >= 0) ios::iosClose(fd);
    if (file != nullptr) std::fclose(file);
}

// Takes down what a creation built (on the creating task: the drive's lock is still its own).
void dropDrive() {
    hffs_vx::State& s = state();
    // Cleared first, so openWithSlot refuses new opens before the objects go. The drive is then
    // destroyed ahead of nvRam, to which it was given a raw pointer.
    s.device.drive = nullptr;
    s.drive.reset();
    s.mtd.reset();
    s.nvRam.reset();
}

}  // namespace

i32 hffsDrvInit(HffsLogFunction log, HffsShortLogFunction shortLog, HffsCriticalCallback watchdog, int monitoring) {
    hffs_vx::State& s = state();
    // A driver number of 0 or more means installed. A second installation is refused, with the
    // state and log functions left as they are, until shutdownDriver sets the number back to -1.
    if (s.driverNumber.load() >= 0) {
        std::printf("\nHFFS Driver failed to install!\n");
        hffs_LogErrorMsg(hffsLogDriverInstallFailed, nullptr, nullptr);
        return -1;
    }
    s.driveCount = 0;
    s.device = HffsDevice{};
    s.fds = {};
    hffs_heap::hffs_initHeapMonitoring(monitoring);
    hffs_SetErrorLogFunctions(log, shortLog);
    hffs_SetWatchdogFunctions(watchdog);
    // Set last, because hffsDriveCreate takes this number as the sign that the state and the
    // callbacks are in place.
    s.driverNumber = 0;
    std::printf("\nHFFS Driver installed OK.\n");
    return 0;
}

// Answers -1 for yes and 0 for no. The flash is probed on the first call only; the result stays in
// flashState until shutdownDriver resets it to 0.
int hffsDriveSupported(u8 socket) {
    hffs_vx::State& s = state();
    if (s.flashState.load() == 0) {
        s.flashState = HffsMtdVxTffsSkt::checkHistoryFlashExists(socket) == hffsOk ? 2U : 1U;
    }
    return s.flashState.load() == 2 ? -1 : 0;
}

// Builds the drive in the order device, non-volatile memory, drive, flash access, and publishes it
// to the entry points only once it has started. Returns 0 on success, -2 when the history flash is
// absent and -1 for other failures. A drive that starts with damage but is usable still counts as
// success, and is reported through corrupt and driveError.
i32 hffsDriveCreate(u8 recyclerPriority, u16 recyclerStack, std::atomic<u8>* corrupt, u8 socket, u8* nvRegion,
                    u32 nvSize, const char* rootName, const char* volumeName, const char* systemDir, bool format) {
    hffs_vx::State& s = state();
    const u32 startTicks = tickGet();
    if (hffsCheckDriveUnusable() != 0 || s.driverNumber.load() < 0) return -1;
    if (hffsDriveSupported(socket) == 0) return -2;

    // Leading separators are dropped because one is added below: "/system" gives
    // "/system/HffsDiags.txt".
    const char* dir = systemDir != nullptr ? systemDir : "";
    while (*dir == '/' || *dir == '\\') ++dir;
    const std::string dumpPath = std::string("/") + dir + "/" + kDumpFile;
    const std::string requestPath = std::string("/") + dir + "/" + kRequestFile;
    s.driveError = 0;
    if (corrupt != nullptr) corrupt->store(0);
    // An old dump is removed, so that one found later comes from this start.
    if (fileExists(dumpPath)) ios::iosUnlink(dumpPath.c_str());
    // The request works once. If its file cannot be deleted it is ignored, otherwise every later
    // start would write diagnostics again.
    const bool diagsRequired = fileExists(requestPath) && ios::iosUnlink(requestPath.c_str()) == 0;

    if (s.driveCount.load() != 0 || rootName == nullptr) return -1;
    std::snprintf(s.deviceName, sizeof s.deviceName, "%s", rootName);
    if (!hffs_vx::hffsDevCreate(s.deviceName, &s.device)) {
        hffs_LogErrorMsg(hffsLogDriveInstallFailed, nullptr, nullptr);
        return -1;
    }
    s.deviceAdded = true;

    // Each allocation depends on the one before, so a null mtd at the end stands for a failure of
    // any of the three.
    s.nvRam.reset(new (std::nothrow) HffsVxZelphNonVolRam(nvRegion, nvSize));
    if (s.nvRam)
        s.drive.reset(new (std::nothrow) HffsDrive(s.nvRam.get(), rootName, volumeName, recyclerPriority, recyclerStack,
                                                   diagsRequired));
    if (s.drive) s.mtd.reset(new (std::nothrow) HffsMtdVxTffsSkt(s.drive.get(), socket));
    HffsStatus result = s.mtd ? hffsOk : hffsNoMemory;
    // Two results are kept apart: result decides whether the drive stays, while scanOrStart
    // remembers what the flash scan or the start reported, even if the drive can be used.
    HffsStatus scanOrStart = hffsOk;
    if (result == hffsOk) {
        scanOrStart = s.mtd->initMtd();
        if (scanOrStart != hffsOk) std::printf("\nMTD initialisation failed with status = %d\n", scanOrStart);
    }
    if (result == hffsOk && scanOrStart == hffsOk) {
        scanOrStart = s.drive->initialise(format);
        if (!s.drive->usable()) std::printf("\nDrive initialisation failed with status = %d\n", scanOrStart);
    }
    // An error from the scan or start is fatal only if the drive is not usable. Otherwise result
    // stays hffsOk and the error shows up as damage below.
    if (result == hffsOk && scanOrStart != hffsOk && !s.drive->usable()) result = scanOrStart;
    if (result == hffsOk) {
        if (format) std::printf("\nHFFS History drive formatted OK");
        printStartupLine(*s.drive, startTicks);
        s.device.drive = s.drive.get();
        s.driveCount = 1;
    }
    // A failed allocation leaves scanOrStart at hffsOk, so it fails the call without being
    // reported as damage.
    const u8 damaged = scanOrStart != hffsOk ? 1 : 0;
    s.driveError = damaged;
    if (corrupt != nullptr) corrupt->store(damaged);

    if (result != hffsOk) {
        dropDrive();
        // Without a drive the device would only fail every call: /history is left absent.
        hffs_vx::removeIosDevice(s.deviceName);
        s.deviceAdded = false;
        if (result == hffsFlashTooSmall) std::printf("\nHFFS - history region too small: no /history drive\n");
        hffs_LogErrorMsg(hffsLogDriveInstallFailed, nullptr, nullptr);
        return -1;
    }
    // Runs after device.drive is set, since the dump opens the device's root, and before
    // driveReady, so a task that waits for readiness finds the dump finished.
    if (diagsRequired) writeDiagnostics(s.deviceName, dumpPath);
    s.driveReady = -1;
    return 0;
}

void hffs::shutdownDriver() {
    hffs_vx::State& s = state();
    {
        // Descriptors are closed while the drive still exists; dropDrive follows. A slot that is
        // reserved but has no descriptor yet is just cleared.
        HffsSema4Guard guard(s.fdLock);
        for (hffs_vx::FdSlot& slot : s.fds) {
            if (slot.drive != nullptr && slot.desc != nullptr) slot.drive->close(slot.desc);
            slot = hffs_vx::FdSlot{};
        }
    }
    if (s.deviceAdded) hffs_vx::removeIosDevice(s.deviceName);
    s.deviceAdded = false;
    dropDrive();
    s.driveCount = 0;
    s.driveReady = 0;
    s.driveError = 0;
    s.flashState = 0;
    // Set back last; from here hffsDrvInit accepts a new installation.
    s.driverNumber = -1;
}

int hffsDriveReady() { return state().driveReady.load(); }

// Returns -1 for an error, 0 for none. The answer is formed before clearing, so the clearing call
// still reports the error. Clearing resets driveError only: an unusable drive keeps answering -1.
int hffsCheckDriveError(int clear) {
    hffs_vx::State& s = state();
    const bool failed = hffsCheckDriveUnusable() != 0 || s.driveError.load() != 0;
    if (clear != 0) s.driveError = 0;
    return failed ? -1 : 0;
}

void hffsDriveWearInfo(HffsWearInfoT* info) {
    hffs_vx::State& s = state();
    if (s.drive) {
        s.drive->getWearInfo(info);
    } else {
        *info = HffsWearInfoT{};
    }
}
