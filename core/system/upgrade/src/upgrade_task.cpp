// The upgrade copy task: a request from the instrument block names the package's source; the task
// copies it (with its signature, when an installed key asks for one) to /startup/upgrade.tgz with
// the engine's stall detection off and restarts the board.
#include "upgrade/upgrade_task.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/engine.h"
#include "filecopy/file_copy.h"
#include "format/enum_text.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "kernel/task_table.h"
#include "net/ftp_client.h"
#include "queues/group_message.h"
#include "strings/unicode.h"
#include "upgrade/package_origin.h"
#include "upgrade_internal.h"

UpgradeTask* g_pUpgradeTask = nullptr;

namespace {

constexpr const char* kDestination = "/startup/upgrade.tgz";
constexpr int kPollTicks = 60;
constexpr int kLoginPauseTicks = 15;
constexpr int kRestartPauseTicks = 60;
constexpr u8 kUpgradeMessages = 19;  // the strings block's enumeration of upgrade texts

template <std::size_t N>
void narrow(std::array<char, N>& out, std::span<const char16be> text) {
    unicode_ncopytoAscii(out.data(), text.data(), static_cast<u16>(std::min(text.size(), N - 1)));
}

}  // namespace

UpgradeTask::UpgradeTask(SettingsSource settings) : settings_(settings) {}

void UpgradeTask::initiateUpgrade() {
    const u8 state = state_.load();
    if ((state != IDLE && state != FAILED_IDLE) || settings_ == nullptr) return;
    const UpgradeSettings s = settings_();
    static constexpr u32 kKinds[] = {USB_UPGRADE, FTP_UPGRADE, USB_CERTIFICATE, FTP_CERTIFICATE};
    static constexpr const char* kFormats[] = {"/usb0/%s/upgrade.tgz", "/%s/upgrade.tgz", "/usb0/%s/ssl_cert.tgz",
                                               "/%s/ssl_cert.tgz"};
    if (s.upgrade >= std::size(kKinds)) {
        state_.store(FAILED);
        return;
    }
    kind_ = kKinds[s.upgrade];
    narrow(host_, s.server);
    narrow(user_, s.user);
    narrow(password_, s.password);
    Text folder{};
    narrow(folder, s.folder);
    // A path cut to the buffer would name another file: it fails instead.
    const int length = std::snprintf(path_.data(), path_.size(), kFormats[s.upgrade], folder.data());
    if (length < 0 || static_cast<std::size_t>(length) > kTextLength) {
        path_[0] = '\0';
        state_.store(FAILED);
        return;
    }
    state_.store(START);
}

void UpgradeTask::start() {
    checkFBExecutionDisable(true);
    taskPrioritySet(taskIdSelf(), task_table::kUpgradeCopyingPriority);
    const bool ftp = kind_ == FTP_UPGRADE || kind_ == FTP_CERTIFICATE;
    state_.store(ftp ? COPY_FTP : COPY_USB);
}

// With a key installed the start-up installs only a signed package, so the signature must come
// along. It is copied first: a package never waits on /startup without the signature it came with,
// and a stale signature never stays beside a new package.
bool UpgradeTask::copyPackage(bool ftp) {
    const std::string signature = std::string(kDestination) + upgrading::kSignatureSuffix;
    const auto copy = [&](const std::string& from, const char* to) {
        return (ftp ? copyFileFromRemote(host_.data(), from.c_str(), to) : copyLocalFile(from.c_str(), to)) == 1;
    };
    ios::iosUnlink(signature.c_str());
    if (upgrading::packageSignatureRequired() &&
        !copy(std::string(path_.data()) + upgrading::kSignatureSuffix, signature.c_str()))
        return false;
    if (copy(path_.data(), kDestination)) return true;
    ios::iosUnlink(signature.c_str());
    return false;
}

void UpgradeTask::finishCopy(bool copied) {
    if (!copied) {
        state_.store(FAILED);
        return;
    }
    state_.store(COPIED);
    taskDelay(kRestartPauseTicks);
    upgrading::reboot();
}

void UpgradeTask::reportFailure() {
    taskPrioritySet(taskIdSelf(), task_table::kUpgradeCopy.priority);
    checkFBExecutionDisable(false);
    std::printf("******************************\r\n");
    std::printf("***  UPGRADE COPY FAILED  ****\r\n");
    std::printf("******************************\r\n");
    if (const char16be* text = PA_Get_Enum_String(kUpgradeMessages, 0))
        sendMessageToGroups(kGroupMessageText, text, kAllGroups);
    state_.store(FAILED_IDLE);
}

void UpgradeTask::runTask() {
    while (!stopRequested()) {
        switch (state_.load()) {
            case START: start(); break;
            case COPY_FTP:
                remCurIdSet(user_.data(), password_.data());
                taskDelay(kLoginPauseTicks);
                finishCopy(copyPackage(true));
                break;
            case COPY_USB: finishCopy(copyPackage(false)); break;
            case FAILED: reportFailure(); break;
            default: taskDelay(kPollTicks); break;  // idle, or copied while the restart comes
        }
    }
}

void C_inter_upgrade_initiate(UpgradeTask* task) {
    if (task != nullptr) task->initiateUpgrade();
}

u8 C_inter_upgrade_copy_status(UpgradeTask* task) {
    if (task == nullptr) return UPGRADE_COPY_FAILED;
    switch (task->getUpgradeState()) {
        case UpgradeTask::IDLE: return UPGRADE_COPY_IDLE;
        case UpgradeTask::START:
        case UpgradeTask::COPY_FTP:
        case UpgradeTask::COPY_USB: return UPGRADE_COPY_IN_PROGRESS;
        case UpgradeTask::COPIED: return UPGRADE_COPY_RESTARTING;
        default: return UPGRADE_COPY_FAILED;
    }
}
