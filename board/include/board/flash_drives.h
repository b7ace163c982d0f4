#pragma once
// The three flash drives above the boot regions: 0 /startup, 1 /system (folders of the state
// directory behind the I/O system) and 2 /history (a region of the NOR flash that the history
// flash file system takes over). The table, the layout on the chip, mounting with check and
// repair, formatting and the listing routines of the console and start-up.
#include <atomic>
#include <cstdint>
#include <cstdio>

struct FlashVol {
    std::uint32_t driveIndex;
    const char* mountName;
    const char* rootDir;
    std::uint32_t size;
    std::uint32_t unused;
    std::uint32_t (*sizeRoutine)(int* moved);
    const char* const* dirsToCreate;  // null-terminated, or null
    std::uint32_t mountedAtStartup;
    std::atomic<std::uint8_t>* corruptFlag;  // null when the drive has none
};

struct FlashLayout {
    std::uint32_t start;  // bus address
    std::uint32_t size;   // bytes, clipped to the chip once it is identified
};

constexpr int FLASH_DRIVE_COUNT = 3;
constexpr int kHistoryDrive = 2;  // the drive the history flash file system takes over

extern std::atomic<std::uint8_t> g_systemPartitionCorrupt;
extern std::atomic<std::uint8_t> g_historyPartitionCorrupt;
extern std::uint32_t startupSize;  // size of drive 0 (16 MiB)

// The drive's row; nullptr for a drive outside 0..2.
const FlashVol* getFlashVol(int drive);
// The drive's {start, size}, recomputed from the table; nullptr outside 0..2.
const FlashLayout* bspGetFlashLayout(int drive);
std::uint32_t bspGetFlashBaseAddress();
// The chip's last address once identified (sizes are clipped to it), 0 before.
void bspFlashLayoutClip(std::uint32_t lastFlashAddress);

// Mounting (the kernel's I/O start-up mounts every drive whose row says so, /history excepted).
void bspVelkMountTffsDrives();
int bspVelkMountTffsPartition(int drive);
// 0, or -1 (drive out of range, no device, a blank volume that could not be formatted).
int usrTffsConfig(int drive, int removable, const char* name);
// Checks the drive's volume and repairs what the check finds, in a bounded number of passes; sets
// the drive's corrupt flag when the volume could not be made clean. 0 clean, -1 not.
int bspVelkCheckTffs(int drive, const char* reason);
// 1 erased, 0 failed.
int bspEraseFlashForUnmountedDrive(int drive, std::uint32_t size);
int bspMkdir(const char* path);
void mkFlashDirs(int drive, const char* const* names);
// Empties the drive and leaves it unmounted. 0 or -1.
int bspVelkFormatTffs(int drive);
int sysTffsFormat(int drive, std::uint32_t size, int flags);
int bspFlashDriveExists(int drive);

namespace board {
// Bytes a drive's volume holds: its layout size, less the boot area at the start of drive 0.
std::uint64_t flashVolumeCapacity(int drive);
// The moved flag: 0; 1 once a size routine reported that a drive moved; 2 once the moved drive has
// been erased. Mounting at start-up clears it before each drive.
extern std::atomic<int> flashDriveMoved;
}  // namespace board

// Listing: 1 when every directory could be read, else 0. Totals add up whether or not a stream is
// given.
int listDir(const char* path, std::FILE* stream, std::uint64_t* bytes, unsigned long* files, unsigned long* dirs,
            int recursive);
// The drive's free bytes (0 when it is not installed); prints its usage when a stream is given.
std::uint64_t listFFSProperties(int drive, std::FILE* stream);
