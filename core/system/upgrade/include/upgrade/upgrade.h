#pragma once
// Upgrade packages: a gzip-compressed tar archive with its install script upgrade.xml, unpacked
// into a scratch folder and run there. Progress and faults are reported as text lines through the
// caller's message callback.
#include <cstdint>

using UpgradeMessageCallback = void (*)(const char* message);

// The script's namespace; its names also arrive bare.
constexpr const char* kUpgradeNamespace = "http://quillmere.invalid/kvn/Upgrade/1";
// The running application's version, 2.43.
constexpr std::uint16_t kRunningAppVersion = 0x0243;

// 1 when the installed boot ROM needs no new image (set by a version check).
extern std::uint8_t g_skipBootrom;

// -1 when the package cannot be opened or trusted, the pipe cannot be created or the archive not
// extracted; else upgradeRead's result. Prints "upgrade finished\r\n".
int doUpgrade(const char* packagePath, const char* targetDirectory, UpgradeMessageCallback messageCallback);
// Reads and runs a script: 0 when it was read to its end, -1 when it cannot be opened or parsed.
// Relative paths in the script are taken from directory.
int upgradeRead(const char* fileName, const char* directory, UpgradeMessageCallback messageCallback);
// Task "gzipExtractTask": arg is the gzFile of the package; decompresses it into "/pipe/extract".
void extractGzipToPipe(std::intptr_t gzipFile);

// What the upgrade steps need of start-up, handed in by start-up before they run.
struct UpgradeHooks {
    void (*reboot)();  // the common restart; returns only in tests
    bool (*mac_address_valid)();
    int (*ping)(const char* host, int port);  // one probe of the install host, 0 when it answered; null: the network's
};
void upgrade_set_hooks(const UpgradeHooks* hooks);
// The table handed in, or nullptr.
const UpgradeHooks* upgrade_hooks();

// The scratch RAM disk the installer unpacks into (32 MiB, empty whenever it is created).
constexpr const char* kRamDrive = "/ramDrv:0";
constexpr const char* kUpgradeTarget = "/ramDrv:0/";

// Start-up step: returns only when nothing was installed (else the board restarts).
void autoInstall();
// Start-up step: false at once when no package waits on /startup; else runs the LED chaser while
// the task "UPGRADE" installs it and restarts the board (true only where the restart returns).
bool upgradeCheck();
// Task "UPGRADE": installs /startup/upgrade.tgz, deletes it and its signature and restarts, whatever
// the outcome.
void upgrade();
void upgradeMessageHandler(const char* message);
void handleUpgradeFile();
