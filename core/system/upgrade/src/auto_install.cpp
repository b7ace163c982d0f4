// Auto-install: a unit whose MAC address was never programmed fetches its first package from the
// install host over FTP and installs it.
#include <cstdio>
#include <string>

#include "board/board_startup.h"
#include "board/leds.h"
#include "filecopy/file_copy.h"
#include "flashvol/flash_vol.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "net/ftp_client.h"
#include "net/ipnet.h"
#include "systime/system_ticks.h"
#include "upgrade/upgrade.h"
#include "upgrade_internal.h"

namespace {

constexpr const char* kRemotePackage = "/release/autoinstall.tgz";
constexpr const char* kLocalPackage = "/startup/autoinstall.tgz";
constexpr int kPings = 10;
constexpr int kPingPauseTicks = 60;
constexpr int kInstallStatusLeds = 8;
constexpr int kLedFlashing = 2;
// Seconds from the start of 1970 to 1 January 2000, 00:00 UTC.
constexpr unsigned kYear2000 = 946684800;

void flashStatusLeds() {
    for (int n = 0; n < kInstallStatusLeds; ++n) sysQuillmereSetLedState(n, kLedFlashing);
}

// Pauses only between probes, so ten failed probes spend 9 x 60 = 540 ticks in pauses, and the
// first answer ends the wait at once.
bool hostAnswers(const std::string& host) {
    for (int i = 0; i < kPings; ++i) {
        if (i > 0) taskDelay(kPingPauseTicks);
        if (upgrading::pingHost(host.c_str(), FTP_DEFAULT_PORT) == OK) return true;
    }
    return false;
}

// The install itself; false after a logged failure.
bool install() {
    const std::string host = boardAutoInstallSetting("host");
    const std::string command =
        "motetsec0 inet add " + boardAutoInstallSetting("address") + " netmask 255.255.255.0 up";
    ifconfig(command.c_str());
    // Checked before the drives are formatted, so an unreachable host leaves both as they were.
    if (!hostAnswers(host)) {
        upgradeMessageHandler(("AutoInstall: Host " + host + " unreachable").c_str());
        return false;
    }
    flashStatusLeds();
    set_system_time(kYear2000);
    remCurIdSet(boardAutoInstallSetting("user").c_str(), boardAutoInstallSetting("password").c_str());
    std::printf("Preparing startup drive...\n");
    // Formatting erases the drive. It has to be mounted again before the copy below, which stores
    // the package on it.
    formatFlashDrive(FLASH_DRIVE_STARTUP);
    mountFlashDrive(FLASH_DRIVE_STARTUP);
    std::printf("Preparing system drive...\n");
    formatFlashDrive(FLASH_DRIVE_SYSTEM);
    mountFlashDrive(FLASH_DRIVE_SYSTEM);
    // Success is 1 here, unlike the 0 of doUpgrade.
    if (copyFileFromRemote(host.c_str(), kRemotePackage, kLocalPackage) != 1) {
        upgradeMessageHandler("AutoInstall: failed to get upgrade file from host");
        return false;
    }
    if (!upgrading::createRamDrive()) {
        upgradeMessageHandler("AutoInstall: failed to create RAM drive");
        return false;
    }
    if (doUpgrade(kLocalPackage, kUpgradeTarget, upgradeMessageHandler) == 0) upgradeMessageHandler(nullptr);
    // Success and failure of doUpgrade share this path: the RAM drive and the package are removed
    // and the board restarts. A false result therefore comes only from the steps before doUpgrade.
    upgrading::removeRamDrive();
    ios::iosUnlink(kLocalPackage);
    upgrading::reboot();
    return true;
}

}  // namespace

void autoInstall() {
    ios::FileStat st{};
    // Whether the log exists decides what a unit without a valid MAC address does: without a log
    // it tries the install, with one it only flashes the LEDs and reports the missing address.
    const bool logPresent = ios::iosStat(upgrading::logPath().c_str(), &st) == 0;
    if (upgrading::macAddressValid()) return;
    if (!logPresent) {
        if (!install()) std::printf("\nAUTO INSTALL - Failed to complete. Please check your host network settings\n");
        return;
    }
    flashStatusLeds();
    std::printf("\nAUTO INSTALL ERROR - No valid MAC address found\n");
    hffsFormatReqd = -1;
}
