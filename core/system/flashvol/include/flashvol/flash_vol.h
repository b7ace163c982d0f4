#pragma once
// The application names the flash drives by number: 0 /startup, 1 /system, 2 /history. These
// routines give their names and numbers and forward format, mount, listing, MAC address and boot
// ROM operations to the board, so callers never use the board's routines directly. The flash
// routines run in kernel tasks (they wait on the flash driver's locks).
#include <cstdint>
#include <cstdio>

constexpr int FLASH_DRIVE_STARTUP = 0;
constexpr int FLASH_DRIVE_SYSTEM = 1;
constexpr int FLASH_DRIVE_HISTORY = 2;

// Non-zero asks the history drive installation to format the history flash first (auto-install
// and the console's format menu set it to -1).
extern std::int32_t hffsFormatReqd;

// Drive index, mount name and root directory of table row n; -1 or "" for a row outside 0..2.
int getFlashVolNum(int n);
const char* getFlashVolName(int n);
const char* getFlashVolRootDir(int n);
// The flash drive a path lies on: 0 for a path beginning with "/startup", 1 with "/system", 2 with
// "/history"; -1 for any other path (a USB stick path is on no flash drive).
int getFlashDriveNumFromPath(const char* path);

int formatFlashDrive(int n);
// Erases the whole flash of an unmounted drive through the flash layer (the factory clear): 0 or -1.
int eraseFlashDrive(int n);
int mountFlashDrive(int n);
void listFlashDriveInfo(int n, std::FILE* stream);
int listFlashDir(const char* path, std::FILE* stream, std::uint64_t* bytes, unsigned long* files, unsigned long* dirs,
                 int recursive);
int writeMACAddress(const std::uint8_t mac[6]);
const std::uint8_t* getMACAddress();
int writeBootrom(const char* file, const std::uint8_t* mac);

// Size of the history flash region in bytes.
std::uint32_t sizeofHistoryDrive();
void resettHistoryCleanFlag(std::uint8_t* flag);
// Kept for callers of the original flash layer; this flash layer needs none of them.
void flushFlashVolCache();
void enableStartupWrites();
void disableStartupWrites();

// The shapes of the history file system's error-log and critical-error hooks (not installed).
void hffsErrorLogCback(const char* text);
void hffsCriticalErrorCback();

// Installs the history drive /history on its flash region. Start-up goes on whatever the outcome.
void hffsInstall();
// Whether /history was installed and its file system has not been found unusable since: without
// it nothing records.
bool historyDriveUsable();
