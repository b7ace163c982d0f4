#include "flashvol/flash_vol.h"

#include <cstring>

#include "board/flash_drives.h"
#include "board/identity.h"

std::int32_t hffsFormatReqd = 0;

namespace {

constexpr std::uint32_t kHistoryDriveBytes = 0x06100000;

// True when path is the mount name itself or lies below it, compared over the name's length only:
// "/startupX" counts as /startup, as the instrument always treated it.
bool beginsWith(const char* path, const char* name) { return std::strncmp(path, name, std::strlen(name)) == 0; }

}  // namespace

int getFlashVolNum(int n) {
    const FlashVol* vol = getFlashVol(n);
    return vol != nullptr ? static_cast<int>(vol->driveIndex) : -1;
}

const char* getFlashVolName(int n) {
    const FlashVol* vol = getFlashVol(n);
    return vol != nullptr ? vol->mountName : "";
}

const char* getFlashVolRootDir(int n) {
    const FlashVol* vol = getFlashVol(n);
    return vol != nullptr ? vol->rootDir : "";
}

int getFlashDriveNumFromPath(const char* path) {
    if (path == nullptr) return -1;
    for (int n = FLASH_DRIVE_STARTUP; n <= FLASH_DRIVE_HISTORY; ++n) {
        if (beginsWith(path, getFlashVolName(n))) return n;
    }
    // Any other path is on no flash drive; answering 2 here once sent the console's integrity test
    // for a USB stick path onto /history.
    return -1;
}

int formatFlashDrive(int n) { return bspVelkFormatTffs(n); }
int eraseFlashDrive(int n) {
    const FlashLayout* layout = bspGetFlashLayout(n);
    return layout != nullptr && bspEraseFlashForUnmountedDrive(getFlashVolNum(n), layout->size) == 1 ? 0 : -1;
}

int mountFlashDrive(int n) { return bspVelkMountTffsPartition(n); }
void listFlashDriveInfo(int n, std::FILE* stream) { listFFSProperties(n, stream); }

int listFlashDir(const char* path, std::FILE* stream, std::uint64_t* bytes, unsigned long* files, unsigned long* dirs,
                 int recursive) {
    return listDir(path, stream, bytes, files, dirs, recursive);
}

int writeMACAddress(const std::uint8_t mac[6]) { return sysWriteMACAddress(mac); }
const std::uint8_t* getMACAddress() { return sysQuillmereGetMACAddress(); }
int writeBootrom(const char* file, const std::uint8_t* mac) { return sysWriteBootrom(file, mac); }

std::uint32_t sizeofHistoryDrive() { return kHistoryDriveBytes; }

void resettHistoryCleanFlag(std::uint8_t* flag) {
    if (flag != nullptr) *flag = 0;
}

void flushFlashVolCache() {}
void enableStartupWrites() {}
void disableStartupWrites() {}

void hffsErrorLogCback(const char* text) { std::printf("%s\n\r", text != nullptr ? text : ""); }
void hffsCriticalErrorCback() {}
