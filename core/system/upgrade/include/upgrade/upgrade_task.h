#pragma once
// The upgrade copy task: on a request from the instrument block it fetches an upgrade or certificate
// package from the USB stick or an FTP server to /startup/upgrade.tgz (and its signature
// "<package>.sig" to /startup/upgrade.tgz.sig while a verifying key is installed) and restarts the
// board, whose start-up then installs it. A failed copy is reported on the console and in every
// recording group's history, and the task waits for the next request.
#include <array>
#include <atomic>
#include <span>

#include "base/be.h"
#include "base/types.h"
#include "tasks/os_task.h"

// The instrument's Upgrade settings as a request reads them: the source choice (0 firmware from
// USB, 1 firmware over FTP, 2 certificate from USB, 3 certificate over FTP) and the 16-bit texts,
// each read up to its terminator or the end of its field.
struct UpgradeSettings {
    u8 upgrade = 0;
    std::span<const char16be> server;
    std::span<const char16be> user;
    std::span<const char16be> password;
    std::span<const char16be> folder;
};

// What the instrument block reads as "Upgade File Copy Status".
enum UpgradeCopyStatus : u8 {
    UPGRADE_COPY_IDLE = 0,
    UPGRADE_COPY_IN_PROGRESS = 1,
    UPGRADE_COPY_RESTARTING = 2,
    UPGRADE_COPY_FAILED = 3,
};

class UpgradeTask : public OSRunnableTask {
public:
    // The copy states.
    enum State : u8 { IDLE = 0, START = 1, COPY_FTP = 2, COPY_USB = 3, COPIED = 4, FAILED = 5, FAILED_IDLE = 6 };
    static constexpr std::size_t kTextLength = 100;

    // settings is asked once per accepted request, in the requesting task.
    using SettingsSource = UpgradeSettings (*)();
    explicit UpgradeTask(SettingsSource settings);

    // Polls the state every 60 ticks while idle and runs a requested copy.
    void runTask() override;
    // Takes the source from the settings and starts a copy; only in states 0 and 6, else ignored.
    // A choice outside 0..3, or a source path over 100 characters, fails the request (state 5).
    void initiateUpgrade();
    u8 getUpgradeState() const { return state_.load(); }

private:
    using Text = std::array<char, kTextLength + 1>;
    enum Kind : u32 { FTP_UPGRADE = 0, USB_UPGRADE = 1, FTP_CERTIFICATE = 6, USB_CERTIFICATE = 7 };

    void start();
    // Copies the package from the USB stick or the FTP server; true when it is on /startup.
    bool copyPackage(bool ftp);
    void finishCopy(bool copied);
    void reportFailure();

    SettingsSource settings_;
    std::atomic<u8> state_{IDLE};
    // Written by a request only while the task rests (states 0 and 6), read by the task after it.
    u32 kind_ = USB_UPGRADE;
    Text host_{};
    Text path_{};
    Text user_{};
    Text password_{};
};

// The task "upgrade" made at start-up; the instrument block reaches it through this pointer.
extern UpgradeTask* g_pUpgradeTask;

// UpgradeTask::initiateUpgrade; nothing without a task.
void C_inter_upgrade_initiate(UpgradeTask* task);
// The copy status of the task's state; failed without a task.
u8 C_inter_upgrade_copy_status(UpgradeTask* task);
