// A power cut at any write of an install: after the restart the upgrade check installs the package
// again, so every destination ends new and whole, the MAC address is kept and the package is gone.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "board/identity.h"
#include "package_builder.h"
#include "testsupport/power_cut.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "upgrade/upgrade.h"

namespace {

namespace fs = std::filesystem;
namespace power_cut = testsupport::power_cut;
using upgrade_test::Member;

// Installs one package with two file copies and a boot ROM copy, and hands the power cut harness
// the steps to repeat it: restore the saved folder, run upgrade() in a board task, then check the
// outcome. The check starts a new board on the files the cut left behind and lets upgradeCheck
// finish the work. board_ is the state these steps share, and it must be gone before the folder
// under it is replaced. This restart hook does nothing, so an install returns to its caller.
void noReboot() {}
bool upgradePowerCutMacValid() { return true; }
const UpgradeHooks kUpgradePowerCutHooks{noReboot, upgradePowerCutMacValid, nullptr};

const std::string kApp(5000, 'A');
const std::string kWeb = "<html>new</html>";
const std::string kBootrom(4096, 'B');

class UpgradePowerCut : public ::testing::Test {
protected:
    void SetUp() override { scratch_ = std::make_unique<testsupport::TempDir>(power_cut::scratch_parent()); }
    void TearDown() override {
        board_.reset();
        upgrade_set_hooks(nullptr);
    }
    std::string path(const std::string& p) const { return (scratch_->path() / p).string(); }
    std::string file(const std::string& p) const {
        return fs::exists(path(p)) ? upgrade_test::readFile(path(p)) : std::string("<absent>");
    }
    void powerOn() {
        // Ends the capture in its destructor, so that it also ends when an ASSERT returns early.
        // googletest allows one stdout capture at a time, hence powerOn and inTask must follow one
        // another and not be nested.
        struct Quiet {
            Quiet() { testing::internal::CaptureStdout(); }
            ~Quiet() { testing::internal::GetCapturedStdout(); }
        } quiet;
        board_ = std::make_unique<testboard::TestBoard>(scratch_->str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        upgrade_set_hooks(&kUpgradePowerCutHooks);
        // This flag is a global outside the board and would survive the simulated restart, so it
        // is cleared by hand; left at 1, it would carry an earlier decision to skip the boot ROM
        // into the next install.
        g_skipBootrom = 0;
    }
    void inTask(const std::function<void()>& fn) {
        struct Quiet {
            Quiet() { testing::internal::CaptureStdout(); }
            ~Quiet() { testing::internal::GetCapturedStdout(); }
        } quiet;
        ASSERT_TRUE(board_->runInTask(fn, 3600 * 1024));
    }
    void writePackage() {
        char hw[16];
        // The boot ROM copy must list this board's hardware version, which is written in
        // hexadecimal: version 10 gives 0.a. A board therefore has to be powered on before the
        // package is written.
        std::snprintf(hw, sizeof hw, "0.%x", sysQuillmereGetBoardVersion());
        const std::string script =
            "<upgrade><copy><source>app.bin</source><dest>/system/app.bin</dest><md5>app.md5</md5></copy>"
            "<copy><source>web.htm</source><dest>/startup/web.htm</dest><md5>web.md5</md5></copy>"
            "<copy bootrom=\"1\"><source>boot.bin</source><md5>boot.md5</md5><new_bootrom>1.5</new_bootrom>"
            "<compatible_hw>" +
            std::string(hw) + "</compatible_hw></copy></upgrade>";
        upgrade_test::writeGzip(path("startup/upgrade.tgz"),
                                upgrade_test::tarArchive({{"app.bin", kApp},
                                                          {"app.md5", upgrade_test::md5Hex(kApp) + "\n"},
                                                          {"web.htm", kWeb},
                                                          {"web.md5", upgrade_test::md5Hex(kWeb) + "\n"},
                                                          {"boot.bin", kBootrom},
                                                          {"boot.md5", upgrade_test::md5Hex(kBootrom) + "\n"},
                                                          {"upgrade.xml", script}}));
    }
    // Copies the six bytes out, so the address taken at the start stays valid after its board is
    // destroyed.
    std::array<std::uint8_t, 6> mac() const {
        std::array<std::uint8_t, 6> m{};
        std::memcpy(m.data(), sysQuillmereGetMACAddress(), m.size());
        return m;
    }

    std::unique_ptr<testsupport::TempDir> scratch_;
    std::unique_ptr<testboard::TestBoard> board_;
};

TEST_F(UpgradePowerCut, EveryCutEndsWithAllNewFilesTheMacKeptAndNoPackage) {
    powerOn();
    upgrade_test::writeFile(path("system/app.bin"), "old app");
    upgrade_test::writeFile(path("startup/web.htm"), "old web");
    writePackage();
    const std::array<std::uint8_t, 6> original = mac();
    // The board is switched off before its folder is saved, so each restore begins from files at
    // rest.
    board_.reset();
    power_cut::SavedState saved;
    saved.save(scratch_->str());

    power_cut::Scenario s;
    s.name = "upgrade_install";
    s.restore = [&] {
        board_.reset();
        saved.restore(scratch_->str());
        powerOn();
    };
    s.run = [&](const std::function<void()>& op) { inTask(op); };
    s.operation = [] { upgrade(); };
    // Restarts on the files as the cut left them, without a restore. If the cut came after the
    // package was deleted, upgradeCheck finds nothing to do, and the destinations must already be
    // complete.
    s.check = [&](const power_cut::Cut& cut) {
        SCOPED_TRACE(cut.id());
        board_.reset();
        powerOn();
        inTask([] { upgradeCheck(); });
        EXPECT_EQ(file("system/app.bin"), kApp);
        EXPECT_EQ(file("system/app.bin.md5"), upgrade_test::md5Hex(kApp) + "\r\n");
        EXPECT_EQ(file("startup/web.htm"), kWeb);
        EXPECT_EQ(file("startup/web.htm.md5"), upgrade_test::md5Hex(kWeb) + "\r\n");
        EXPECT_EQ(file("startup/upgrade.tgz"), "<absent>");
        EXPECT_EQ(mac(), original);
    };
    s.ci_cuts = 40;
    power_cut::run(s);
}

}  // namespace
