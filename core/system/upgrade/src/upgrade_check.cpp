// The upgrade check of start-up, the task that installs a waiting package, the upgrade log and its
// hand-over to the message history.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "board/leds.h"
#include "flashvol/flash_vol.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "net/ping.h"
#include "queues/group_message.h"
#include "upgrade/package_origin.h"
#include "upgrade/upgrade.h"
#include "upgrade_internal.h"

namespace {

constexpr const char* kPackage = "/startup/upgrade.tgz";
constexpr const char* kLogName = "ucomplete.uhk";
constexpr std::uint64_t kRamDriveBytes = 65536ull * 512;
constexpr std::size_t kLogLineMax = 148;
constexpr std::size_t kHandOverLine = 100;
constexpr int kStatusLeds = 8;
constexpr int kChaserTicks = 30;
constexpr int kLedOff = 0;
constexpr int kLedOn = 1;

const UpgradeHooks* g_hooks = nullptr;

void upgradeTaskEntry(std::intptr_t) { upgrade(); }

}  // namespace

namespace upgrading {

void reboot() {
    if (g_hooks != nullptr && g_hooks->reboot != nullptr) g_hooks->reboot();
}

// Without start-up's answer the address counts as valid, so nothing is installed or formatted.
bool macAddressValid() {
    return g_hooks == nullptr || g_hooks->mac_address_valid == nullptr || g_hooks->mac_address_valid();
}

int pingHost(const char* host, int port) {
    return g_hooks != nullptr && g_hooks->ping != nullptr ? g_hooks->ping(host, port) : ping(host, port);
}

std::string logPath() { return std::string(getFlashVolName(FLASH_DRIVE_SYSTEM)) + "/" + kLogName; }

// The RAM disk's folder, beside the flash drives' folders.
std::optional<std::filesystem::path> ramDriveFolder() {
    const std::optional<std::string> startup = ios::iosHostPath(getFlashVolName(FLASH_DRIVE_STARTUP));
    if (!startup) return std::nullopt;
    return std::filesystem::path(*startup).parent_path() / "ramdrv";
}

// The RAM disk's contents go with it, as they would with the power.
void removeRamDrive() {
    ios::iosDevDelete(kRamDrive);
    std::error_code ec;
    if (const std::optional<std::filesystem::path> folder = ramDriveFolder()) std::filesystem::remove_all(*folder, ec);
}

// A fresh folder mounted with the RAM disk's capacity.
bool createRamDrive() {
    removeRamDrive();
    const std::optional<std::filesystem::path> folder = ramDriveFolder();
    if (!folder) return false;
    std::error_code ec;
    if (!std::filesystem::create_directories(*folder, ec)) return false;
    return ios::iosMountFolder(kRamDrive, folder->string(), kRamDriveBytes) == 0;
}

}  // namespace upgrading

void upgrade_set_hooks(const UpgradeHooks* hooks) { g_hooks = hooks; }
const UpgradeHooks* upgrade_hooks() { return g_hooks; }

void upgradeMessageHandler(const char* message) {
    const std::string path = upgrading::logPath();
    const int fd = ios::iosOpen(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (message != nullptr) {
        std::string line(message, strnlen(message, kLogLineMax));
        line += "\n";
        ios::iosWrite(fd, line.data(), line.size());
    }
    ios::iosClose(fd);
}

bool upgradeCheck() {
    const int fd = ios::iosOpen(kPackage, O_RDONLY);
    if (fd < 0) return false;
    ios::iosClose(fd);
    std::printf("\nUPGRADE FILE PRESENT, STARTING UPGRADE...\n");
    const TASK_ID task = taskSpawn(task_table::kUpgradeInstall, upgradeTaskEntry, 0);
    // The chaser runs until the board restarts; it ends only where a restart returns (tests).
    for (int led = 0; task != ERROR && !taskIsGone(task); led = (led + 1) % kStatusLeds) {
        for (int n = 0; n < kStatusLeds; ++n) sysQuillmereSetLedState(n, n == led ? kLedOn : kLedOff);
        taskDelay(kChaserTicks);
    }
    return true;
}

void upgrade() {
    if (!upgrading::createRamDrive()) {
        // Without scratch space the package cannot be installed; waiting would not change that.
        upgradeMessageHandler("Upgrade: Failed to create RAM drive");
    } else {
        upgradeMessageHandler("Upgrade from V2.43 started");
        if (doUpgrade(kPackage, kUpgradeTarget, upgradeMessageHandler) == 0)
            upgradeMessageHandler("Upgrade attempt finished");
        upgrading::removeRamDrive();
    }
    ios::iosUnlink(kPackage);
    ios::iosUnlink((std::string(kPackage) + upgrading::kSignatureSuffix).c_str());
    upgrading::reboot();
}

void handleUpgradeFile() {
    const std::string path = upgrading::logPath();
    std::FILE* f = ios::iosFopen(path.c_str(), "r");
    if (f == nullptr) return;
    char line[kHandOverLine];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char16be text[kHandOverLine];
        std::size_t n = 0;
        for (; line[n] != '\0'; ++n) text[n] = static_cast<u16>(static_cast<unsigned char>(line[n]));
        text[n] = static_cast<u16>(0);
        sendMessageToGroups(kGroupMessageText, text, 0);
    }
    std::fclose(f);
    ios::iosUnlink(path.c_str());
}
