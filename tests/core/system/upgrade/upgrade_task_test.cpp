// The upgrade copy task on a simulated board in manual time: requests from the instrument's Upgrade
// settings, copies from the USB folder and from python3-pyftpdlib on a loopback port, the restart
// after a copy, and the report of a failed one in every group.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "kernel/clock.h"
#include "net/ftp_client.h"
#include "package_builder.h"
#include "pyftpd_peer.h"
#include "testsupport/group_queues.h"
#include "testsupport/package_signer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_task.h"

namespace {

namespace fs = std::filesystem;

// The instrument's Upgrade settings the task reads, as 16-bit texts in fields of their sizes.
struct Settings {
    u8 upgrade = 0;
    char16be server[18] = {};
    char16be user[41] = {};
    char16be password[41] = {};
    char16be folder[101] = {};
} g_settings;

template <std::size_t N>
void setText(char16be (&field)[N], const std::u16string& text) {
    for (std::size_t k = 0; k < N; ++k) field[k] = static_cast<u16>(k < text.size() ? text[k] : 0);
}

UpgradeSettings settingsSource() {
    return {g_settings.upgrade, g_settings.server, g_settings.user, g_settings.password, g_settings.folder};
}

// What the restart saw of the task: its priority and the engine's stall detection.
struct Restart {
    int priority = 0;
    u8 stall = 0;
};
std::vector<Restart> g_restarts;
void recordRestart() {
    Restart r;
    taskPriorityGet(taskIdSelf(), &r.priority);
    r.stall = engine::stall_state();
    g_restarts.push_back(r);
}
bool macValid() { return true; }
const UpgradeHooks kHooks{recordRestart, macValid, nullptr};

const std::string kPackage = std::string(30000, 'p') + "end";
const std::string kCertificate = "certificate package";

class UpgradeCopy : public ::testing::Test {
protected:
    void SetUp() override {
        testboard::Options o;
        o.startClock = false;  // the group queues started the manual clock
        board_ = std::make_unique<testboard::TestBoard>(dir_.str(), o);
        ASSERT_TRUE(board_->ok()) << board_->error();
        g_settings = Settings{};
        g_restarts.clear();
        upgrade_set_hooks(&kHooks);
        newTask();
    }
    // A task as start-up makes it (a copied package leaves the task waiting for its restart).
    void newTask() {
        task_.reset();
        checkFBExecutionDisable(false);
        body_ = std::make_unique<UpgradeTask>(settingsSource);
        task_ = std::make_unique<OSTask>(task_table::kUpgradeCopy, body_.get());
        task_->start();
        ASSERT_TRUE(kernel::clockSettle());
    }
    void TearDown() override {
        task_.reset();
        body_.reset();
        upgrade_set_hooks(nullptr);
    }
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories((dir_.path() / name).parent_path());
        upgrade_test::writeFile((dir_.path() / name).string(), bytes);
    }
    std::string file(const std::string& name) const {
        const fs::path p = dir_.path() / name;
        return fs::exists(p) ? upgrade_test::readFile(p.string()) : std::string("<absent>");
    }
    // Advances system ticks until the task rests (idle, failed and reported, or copied with its
    // restart done), pausing in real time between ticks when a peer must answer meanwhile.
    void runUntilRest(useconds_t pause = 0) {
        for (int tick = 0; tick < 20000; ++tick) {
            const u8 s = body_->getUpgradeState();
            if (s == UpgradeTask::FAILED_IDLE || (s == UpgradeTask::COPIED && !g_restarts.empty())) return;
            ASSERT_TRUE(kernel::clockAdvanceSysTicks(1));
            if (pause > 0) usleep(pause);
        }
        FAIL() << "the copy did not end, state " << int(body_->getUpgradeState());
    }
    // Every group's records, as texts.
    std::vector<std::string> groupTexts() {
        std::vector<std::string> texts;
        for (unsigned g = 0; g < 30; ++g) {
            for (const auto& r : groups_.all(g)) texts.push_back(testsupport::GroupQueues::text(r));
        }
        return texts;
    }

    testsupport::GroupQueues groups_;
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
    std::unique_ptr<UpgradeTask> body_;
    std::unique_ptr<OSTask> task_;
};

TEST_F(UpgradeCopy, UsbSourcesAreCopiedToTheStartupPackageAndRestart) {
    put("usb0/pkg/upgrade.tgz", kPackage);
    put("usb0/certs/ssl_cert.tgz", kCertificate);
    put("usb0/upgrade.tgz", "root package");
    struct Case {
        const char* label;
        u8 upgrade;
        std::u16string folder;
        std::string copied;
    } cases[] = {
        {"firmware", 0, u"pkg", kPackage},
        {"certificate", 2, u"certs", kCertificate},
        {"no folder", 0, u"", "root package"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        g_restarts.clear();
        newTask();
        g_settings.upgrade = k.upgrade;
        setText(g_settings.folder, k.folder);
        C_inter_upgrade_initiate(body_.get());
        EXPECT_EQ(C_inter_upgrade_copy_status(body_.get()), UPGRADE_COPY_IN_PROGRESS);
        runUntilRest();
        EXPECT_EQ(C_inter_upgrade_copy_status(body_.get()), UPGRADE_COPY_RESTARTING);
        EXPECT_EQ(file("startup/upgrade.tgz"), k.copied);
        ASSERT_EQ(g_restarts.size(), 1u);
        // The copy ran raised, with the engine's stall detection off.
        EXPECT_EQ(g_restarts[0].priority, task_table::kUpgradeCopyingPriority);
        EXPECT_EQ(g_restarts[0].stall, STALL_DISABLED);
        EXPECT_TRUE(groupTexts().empty());
    }
}

// A failed request reports once on the console and in every group, resumes normal priority and
// stall detection, and leaves status failed; the next request starts a new copy.
TEST_F(UpgradeCopy, FailuresReportInEveryGroupAndANewRequestCopies) {
    put("usb0/pkg/upgrade.tgz", kPackage);
    const std::u16string longFolder(84, u'f');  // "/usb0/" + 84 + "/upgrade.tgz" is 102 characters
    put("usb0/" + std::string(84, 'f') + "/upgrade.t", "the cut path's file");
    struct Case {
        const char* label;
        u8 upgrade;
        std::u16string folder;
    } cases[] = {
        {"no file on the stick", 0, u"none"},
        {"certificate missing", 2, u"pkg"},
        {"choice outside the four", 4, u"pkg"},
        {"path over 100 characters", 0, longFolder},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        g_settings.upgrade = k.upgrade;
        setText(g_settings.folder, k.folder);
        testing::internal::CaptureStdout();
        C_inter_upgrade_initiate(body_.get());
        runUntilRest();
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(C_inter_upgrade_copy_status(body_.get()), UPGRADE_COPY_FAILED);
        EXPECT_EQ(body_->getUpgradeState(), UpgradeTask::FAILED_IDLE);
        EXPECT_EQ(file("startup/upgrade.tgz"), "<absent>");
        EXPECT_TRUE(fs::is_empty(dir_.path() / "startup"));
        EXPECT_TRUE(g_restarts.empty());
        EXPECT_EQ(groupTexts(), std::vector<std::string>(30, "Failed to copy upgrade file"));
        EXPECT_NE(console.find("******************************\r\n***  UPGRADE COPY FAILED  ****\r\n"
                               "******************************\r\n"),
                  std::string::npos)
            << console;
        int priority = 0;
        taskPriorityGet(task_->get_taskid(), &priority);
        EXPECT_EQ(priority, task_table::kUpgradeCopy.priority);
        EXPECT_EQ(engine::stall_state(), STALL_WAITING);
    }
    g_settings.upgrade = 0;
    setText(g_settings.folder, u"pkg");
    C_inter_upgrade_initiate(body_.get());
    runUntilRest();
    EXPECT_EQ(C_inter_upgrade_copy_status(body_.get()), UPGRADE_COPY_RESTARTING);
    EXPECT_EQ(file("startup/upgrade.tgz"), kPackage);
}

// Texts narrow to 8 bits with '-' for characters beyond Latin-1; a request while one is under way,
// or after the copy, changes nothing.
TEST_F(UpgradeCopy, LaterRequestsAreIgnoredAndTextsNarrow) {
    put("usb0/a-b/upgrade.tgz", "first");
    put("usb0/other/upgrade.tgz", "second");
    setText(g_settings.folder, u"a\u20acb");
    C_inter_upgrade_initiate(body_.get());
    setText(g_settings.folder, u"other");
    C_inter_upgrade_initiate(body_.get());
    runUntilRest();
    EXPECT_EQ(file("startup/upgrade.tgz"), "first");
    C_inter_upgrade_initiate(body_.get());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(kernel::clockAdvanceSysTicks(60));
    EXPECT_EQ(file("startup/upgrade.tgz"), "first");
    EXPECT_EQ(g_restarts.size(), 1u);
    EXPECT_EQ(C_inter_upgrade_copy_status(nullptr), UPGRADE_COPY_FAILED);
}

// Copies over FTP from python3-pyftpdlib (user "u", password "p") on a loopback port.
class UpgradeCopyFtp : public UpgradeCopy {
protected:
    void SetUp() override {
        UpgradeCopy::SetUp();
        fs::create_directories(served_ / "release");
        fs::create_directories(served_ / "certs");
        upgrade_test::writeFile((served_ / "release" / "upgrade.tgz").string(), kPackage);
        upgrade_test::writeFile((served_ / "certs" / "ssl_cert.tgz").string(), kCertificate);
        peer_ = std::make_unique<upgrade_test::PyftpdPeer>(served_, dir_.path());
        ASSERT_NE(peer_->port(), 0) << "python3-pyftpdlib did not start";
        const std::string host = peer_->host();
        server_ = std::u16string(host.begin(), host.end());
        // Time moves only between the peer's answers, a tick per millisecond: the client's own
        // bound stays far off.
        net::ftpClientSetTimeout(120);
    }
    void TearDown() override {
        peer_.reset();
        net::ftpClientSetTimeout(30);
        UpgradeCopy::TearDown();
    }
    void request(u8 upgrade, const std::u16string& folder, const std::u16string& password) {
        g_settings.upgrade = upgrade;
        setText(g_settings.server, server_);
        setText(g_settings.user, u"u");
        setText(g_settings.password, password);
        setText(g_settings.folder, folder);
        C_inter_upgrade_initiate(body_.get());
        runUntilRest(1000);
    }

    fs::path served_ = dir_.path() / "served";
    std::unique_ptr<upgrade_test::PyftpdPeer> peer_;
    std::u16string server_;
};

TEST_F(UpgradeCopyFtp, FirmwareAndCertificateAreFetched) {
    struct Case {
        const char* label;
        u8 upgrade;
        std::u16string folder;
        std::string copied;
    } cases[] = {{"firmware", 1, u"release", kPackage}, {"certificate", 3, u"certs", kCertificate}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        newTask();
        g_restarts.clear();
        request(k.upgrade, k.folder, u"p");
        EXPECT_EQ(C_inter_upgrade_copy_status(body_.get()), UPGRADE_COPY_RESTARTING);
        EXPECT_EQ(file("startup/upgrade.tgz"), k.copied);
        EXPECT_EQ(g_restarts.size(), 1u);
    }
    EXPECT_TRUE(groupTexts().empty());
}

TEST_F(UpgradeCopyFtp, ARefusedLoginFailsWithOneMessageInEveryGroup) {
    put("startup/upgrade.tgz", "waiting package");
    testing::internal::CaptureStdout();
    request(1, u"release", u"wrong");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(C_inter_upgrade_copy_status(body_.get()), UPGRADE_COPY_FAILED);
    EXPECT_EQ(file("startup/upgrade.tgz"), "waiting package");
    EXPECT_EQ(groupTexts(), std::vector<std::string>(30, "Failed to copy upgrade file"));
    EXPECT_NE(console.find("UPGRADE COPY FAILED"), std::string::npos) << console;
    EXPECT_EQ(console.find("wrong"), std::string::npos) << console;
    EXPECT_TRUE(g_restarts.empty());
}

// With a verifying key installed the start-up installs only a signed package: the signature comes
// along from the stick and from the server, and a package without one is not copied at all.
TEST_F(UpgradeCopyFtp, WithAKeyTheSignatureComesAlong) {
    testsupport::PackageSigner signer;
    fs::create_directories(dir_.path() / "startup" / "certs");
    signer.writePublic((dir_.path() / "startup" / "certs" / "upgrade.pub").string());
    const std::string packageSignature = signer.sign(kPackage);
    const std::string certificateSignature = signer.sign(kCertificate);
    put("usb0/pkg/upgrade.tgz", kPackage);
    put("usb0/pkg/upgrade.tgz.sig", packageSignature);
    put("usb0/certs/ssl_cert.tgz", kCertificate);
    put("usb0/certs/ssl_cert.tgz.sig", certificateSignature);
    put("usb0/unsigned/upgrade.tgz", kPackage);
    put("served/release/upgrade.tgz.sig", packageSignature);
    put("served/certs/ssl_cert.tgz.sig", certificateSignature);
    put("served/unsigned/upgrade.tgz", kPackage);
    struct Case {
        const char* label;
        u8 upgrade;
        std::u16string folder;
        std::string package;
        std::string signature;  // empty: none at the source, so the copy fails
    } cases[] = {
        {"firmware from the stick", 0, u"pkg", kPackage, packageSignature},
        {"certificate from the stick", 2, u"certs", kCertificate, certificateSignature},
        {"firmware from the server", 1, u"release", kPackage, packageSignature},
        {"certificate from the server", 3, u"certs", kCertificate, certificateSignature},
        {"unsigned on the stick", 0, u"unsigned", "", ""},
        {"unsigned on the server", 1, u"unsigned", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        newTask();
        g_restarts.clear();
        request(k.upgrade, k.folder, u"p");
        const bool copied = !k.signature.empty();
        EXPECT_EQ(C_inter_upgrade_copy_status(body_.get()), copied ? UPGRADE_COPY_RESTARTING : UPGRADE_COPY_FAILED);
        EXPECT_EQ(file("startup/upgrade.tgz"), copied ? k.package : "<absent>");
        EXPECT_EQ(file("startup/upgrade.tgz.sig"), copied ? k.signature : "<absent>");
        EXPECT_EQ(g_restarts.size(), copied ? 1u : 0u);
        EXPECT_EQ(groupTexts().size(), copied ? 0u : 30u);
        fs::remove(dir_.path() / "startup" / "upgrade.tgz");
        fs::remove(dir_.path() / "startup" / "upgrade.tgz.sig");
    }
}

}  // namespace
