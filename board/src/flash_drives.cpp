// /startup and /system as folders of the state directory behind the I/O system. A volume is
// "formatted" when its marker file sits beside the folder (system.volume beside system/); a blank
// region is an empty folder without one. A volume is formatted automatically only when it is
// really blank: a folder that cannot be read is reported, never wiped.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "board/flash_drives.h"
#include "board/nor_flash.h"
#include "board_log.h"
#include "ios/ios.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCheckPasses = 3;

// Per drive: its flash translation layer device exists (created, not since formatted).
bool bspVelkFlashDev[FLASH_DRIVE_COUNT] = {};

std::optional<fs::path> folderOf(int drive) {
    const std::optional<std::string> host = ios::iosHostPath(getFlashVol(drive)->mountName);
    if (!host) return std::nullopt;
    return fs::path(*host);
}

fs::path markerOf(const fs::path& folder) { return fs::path(folder.string() + ".volume"); }

std::string markerText(int drive) {
    return "quillmere flash volume " + std::to_string(drive) + " " + std::to_string(bspGetFlashLayout(drive)->size) +
           "\n";
}

// Written beside the folder, replaced through a temporary file.
bool writeMarker(int drive, const fs::path& folder) {
    const fs::path marker = markerOf(folder);
    const std::string tmp = marker.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << markerText(drive);
        out.flush();
        if (!out) return false;
    }
    if (std::FILE* f = std::fopen(tmp.c_str(), "rb")) {
        ::fsync(fileno(f));
        std::fclose(f);
    }
    std::error_code ec;
    fs::rename(tmp, marker, ec);
    return !ec;
}

bool markerValid(int drive, const fs::path& folder) {
    std::ifstream in(markerOf(folder), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.good() || in.eof() ? text == markerText(drive) : false;
}

enum class Volume { Formatted, Blank, Unreadable };

Volume volumeOf(const fs::path& folder) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Volume::Unreadable;
    const bool markerThere = fs::exists(markerOf(folder), ec);
    if (!fs::exists(st)) return markerThere ? Volume::Unreadable : Volume::Blank;
    if (!fs::is_directory(st)) return Volume::Unreadable;
    if (markerThere) return Volume::Formatted;
    fs::directory_iterator it(folder, ec);
    if (ec) return Volume::Unreadable;
    // Files without a marker: a volume kept before markers existed; it is adopted, never emptied.
    return it == fs::directory_iterator() ? Volume::Blank : Volume::Formatted;
}

// The file system's disk check: the folder opens, every folder below it can be read, and the
// marker is right. Repair rewrites the marker; files are never removed.
bool diskCheckFindsErrors(int drive, const fs::path& folder) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
    for (int guard = 0; !ec && it != end && guard < 100000; ++guard) it.increment(ec);
    return ec || !markerValid(drive, folder);
}

// An empty folder without a marker: the drive reads as erased flash.
bool blankFolder(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec)) && !fs::is_directory(fs::symlink_status(folder, ec))) return false;
    fs::create_directories(folder, ec);
    if (ec) return false;
    for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
    if (ec) return false;
    fs::remove(markerOf(folder), ec);
    return !ec;
}

bool formatFolder(int drive, const fs::path& folder) { return blankFolder(folder) && writeMarker(drive, folder); }

// The calendar until the block runtime loads the real time from the clock chip.
void tempTime() {
    std::tm provisional{};
    provisional.tm_year = 2004 - 1900;
    provisional.tm_mon = 3;
    provisional.tm_mday = 2;
    provisional.tm_hour = 12;
    provisional.tm_min = 34;
    provisional.tm_sec = 56;
    kernel::realtimeSet(static_cast<std::uint32_t>(timegm(&provisional)));
}

}  // namespace

void bspVelkMountTffsDrives() {
    tempTime();
    flRegisterComponents();
    for (int drive = 0; drive < FLASH_DRIVE_COUNT; ++drive) {
        board::flashDriveMoved.store(0);
        if (getFlashVol(drive)->mountedAtStartup != 0) bspVelkMountTffsPartition(drive);
    }
}

int bspVelkMountTffsPartition(int drive) {
    const FlashVol* vol = getFlashVol(drive);
    if (vol == nullptr) return -1;
    if (!bspVelkFlashDev[drive] && bspGetFlashLayout(drive)->size != 0) {
        // What a moved drive's region holds is no volume: it is formatted from erased flash.
        if (board::flashDriveMoved.load() == 1) {
            if (bspEraseFlashForUnmountedDrive(drive, bspGetFlashLayout(drive)->size) == 0) {
                board::log("\nFailed to wipe clean %s, format may fail !!!\n", vol->mountName);
            } else {
                board::flashDriveMoved.store(2);
            }
        }
        usrTffsConfig(drive, 0, vol->mountName);
    }
    if (!bspVelkFlashDev[drive]) return -1;
    mkFlashDirs(drive, vol->dirsToCreate);
    return 0;
}

int usrTffsConfig(int drive, int, const char*) {
    if (drive < 0 || drive >= FLASH_DRIVE_COUNT) {
        board::log("drive is out of range (0-%d).\n", FLASH_DRIVE_COUNT - 1);
        return -1;
    }
    // The history region belongs to the history flash file system: no FAT volume is made on it.
    const std::optional<fs::path> folder = drive == kHistoryDrive ? std::nullopt : folderOf(drive);
    if (!folder) {
        board::log("tffsDevCreate - failed.\n");
        return -1;
    }
    bspVelkFlashDev[drive] = true;
    if (volumeOf(*folder) == Volume::Blank && !formatFolder(drive, *folder)) {
        board::log("dosFsVolFormat - failed\n");
        bspVelkFlashDev[drive] = false;
        return -1;
    }
    // From here on the folder is a volume of the drive's size.
    ios::iosMountFolder(getFlashVol(drive)->mountName, folder->string(), board::flashVolumeCapacity(drive));
    if (drive != 0) bspVelkCheckTffs(drive, "Power Up check disk.");
    return 0;
}

int bspVelkCheckTffs(int drive, const char* reason) {
    const FlashVol* vol = getFlashVol(drive);
    if (vol == nullptr || bspGetFlashLayout(drive)->size == 0) return 0;
    const std::optional<fs::path> folder = folderOf(drive);
    bool clean = false;
    for (int pass = 0; pass < kCheckPasses && !clean; ++pass) {
        bool failed = false;
        ios::OpenDir dir = ios::iosOpenDir(vol->mountName);
        std::error_code ec;
        if (dir == nullptr || !folder || !fs::is_directory(fs::symlink_status(*folder, ec))) {
            board::log("%s/ cannot be checked and repaired.", vol->mountName);
            failed = true;
        } else {
            int priority = 0;
            const TASK_ID self = taskIdSelf();
            const bool lowered =
                self != ERROR && taskPriorityGet(self, &priority) == OK && taskPrioritySet(self, priority + 1) == OK;
            clean = !diskCheckFindsErrors(drive, *folder);
            if (!clean) {
                board::log("%s\n%s/ - errors found, repairing.", reason != nullptr ? reason : "", vol->mountName);
                failed = !writeMarker(drive, *folder);
            }
            if (lowered) taskPrioritySet(self, priority);
        }
        dir.reset();
        if (vol->corruptFlag != nullptr) vol->corruptFlag->store(failed ? 1 : 0);
    }
    return clean ? 0 : -1;
}

int bspEraseFlashForUnmountedDrive(int drive, std::uint32_t size) {
    FLFlash flash{};
    flash.socket = flSocketOf(static_cast<unsigned>(drive));
    if (flash.socket == nullptr) return 0;
    bool found = false;
    for (int i = 0; i < noOfMTDs && !found; ++i) found = mtdTable[i](&flash) == flOK;
    if (!found || flash.erasableBlockSize == 0) return 0;
    const auto blocks = static_cast<int>(std::min(size, flash.chipSize) / flash.erasableBlockSize);
    if (flash.erase(&flash, 0, blocks) != flOK) return 0;
    // /startup and /system keep their volumes in folders here: erased, such a drive is blank.
    const std::optional<fs::path> folder = drive == kHistoryDrive ? std::nullopt : folderOf(drive);
    return drive == kHistoryDrive || (folder && blankFolder(*folder)) ? 1 : 0;
}

int bspMkdir(const char* path) {
    ios::FileStat st;
    if (path != nullptr && (ios::iosMkdir(path) == 0 || (ios::iosStat(path, &st) == 0 && st.isDirectory))) return 1;
    board::log("ERROR Can't create directory %s", path != nullptr ? path : "");
    return 0;
}

void mkFlashDirs(int drive, const char* const* names) {
    const FlashVol* vol = getFlashVol(drive);
    if (names == nullptr || vol == nullptr || !bspVelkFlashDev[drive]) return;
    for (const char* const* name = names; *name != nullptr; ++name) {
        bspMkdir((std::string(vol->mountName) + "/" + *name).c_str());
    }
}

int sysTffsFormat(int drive, std::uint32_t size, int) {
    board::log("\nFirstVMAddress being set = %08lXh\n", static_cast<unsigned long>(drive != 0 ? size : 0));
    const std::optional<fs::path> folder = drive == kHistoryDrive ? std::nullopt : folderOf(drive);
    return folder && formatFolder(drive, *folder) ? 0 : -1;
}

int bspVelkFormatTffs(int drive) {
    const FlashVol* vol = getFlashVol(drive);
    if (vol == nullptr || bspGetFlashLayout(drive)->size == 0) return -1;
    board::log("Formatting %s drive... THIS MUST BE ALLOWED TO COMPLETE (DO NOT REMOVE POWER)\n", vol->mountName);
    if (sysTffsFormat(drive, bspGetFlashLayout(drive)->size, 1) != 0) {
        board::log("\nERROR Format failed\n");
        return -1;
    }
    bspVelkFlashDev[drive] = false;
    return 0;
}

int bspFlashDriveExists(int drive) { return drive >= 0 && drive < FLASH_DRIVE_COUNT && bspVelkFlashDev[drive] ? 1 : 0; }

void flashDrivesResetForTest() {
    for (bool& d : bspVelkFlashDev) d = false;
}
