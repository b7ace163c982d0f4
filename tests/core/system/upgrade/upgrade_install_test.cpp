// Installing packages on a simulated board: the upgrade check with its task, package faults, the
// package's origin, the upgrade log and its hand-over to the groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ios/ios.h"
#include "package_builder.h"
#include "testsupport/group_queues.h"
#include "testsupport/package_signer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "upgrade/upgrade.h"

namespace {

namespace fs = std::filesystem;
using upgrade_test::Member;

// One log line of a padded message format.
std::string padded(const char* format, const char* argument) {
    // snprintf cuts the text at 119 characters, and the newline is added after that. With %-50s
    // the 10 characters of /history/x are followed by 40 spaces; with %60s the 16 characters of
    // "no element found" are preceded by 44.
    char line[120];
    std::snprintf(line, sizeof line, format, argument);
    return std::string(line) + "\n";
}

// Counts calls of the restart hook. The hook returns, so the check comes back to the test, which
// can then look at the files and expect exactly one restart.
int g_reboots = 0;
void countReboot() { ++g_reboots; }
bool macValid() { return true; }
const UpgradeHooks kHooks{countReboot, macValid, nullptr};

// Each test gets its own state folder with a board on top of it. The board is declared after the
// folder and so is destroyed first, while its files still exist. The hooks are a pointer to a
// constant that lives as long as the program, and TearDown takes them out so that they don't reach
// tests of other fixtures.
class UpgradeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        g_reboots = 0;
        upgrade_set_hooks(&kHooks);
    }
    void TearDown() override { upgrade_set_hooks(nullptr); }
    std::string path(const std::string& p) const { return (dir_.path() / p).string(); }
    // A missing file reads as a marker text, which keeps it apart from a file that exists but is
    // empty.
    std::string file(const std::string& p) const {
        return fs::exists(path(p)) ? upgrade_test::readFile(path(p)) : std::string("<absent>");
    }
    // Runs upgradeCheck inside a board task and hands back its answer. If the task can't be run,
    // the expectation fails and the answer stays false.
    bool check() {
        bool waiting = false;
        EXPECT_TRUE(board_->runInTask([&] { waiting = upgradeCheck(); }, 600 * 1024));
        return waiting;
    }
    std::string log() const { return file("system/ucomplete.uhk"); }
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

TEST_F(UpgradeInstall, NoPackageNoUpgrade) {
    EXPECT_FALSE(check());
    EXPECT_EQ(g_reboots, 0);
    EXPECT_EQ(log(), "<absent>");
}

TEST_F(UpgradeInstall, WaitingPackageIsInstalledLoggedDeletedAndRestarts) {
    // No upgrade.pub is installed here, so the unsigned package is accepted and the log merely
    // notes it.
    upgrade_test::writeGzip(
        path("startup/upgrade.tgz"),
        upgrade_test::packageTar({{"/system/app.bin", std::string(70000, 'a')}, {"/startup/web.htm", "web"}}));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(check());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nUPGRADE FILE PRESENT, STARTING UPGRADE...\n"),
              std::string::npos);
    EXPECT_EQ(file("system/app.bin"), std::string(70000, 'a'));
    // The side file beside the destination holds the digest of the installed bytes, ended with CR
    // LF.
    EXPECT_EQ(file("system/app.bin.md5"), upgrade_test::md5Hex(std::string(70000, 'a')) + "\r\n");
    EXPECT_EQ(file("startup/web.htm"), "web");
    EXPECT_EQ(log(), "Upgrade from V2.43 started\nUpgrade: package is unsigned\nUpgrade attempt finished\n");
    EXPECT_FALSE(fs::exists(path("startup/upgrade.tgz")));
    // The RAM drive's folder and the extraction pipe exist just for the install; both must be gone
    // once the check returns.
    EXPECT_FALSE(fs::exists(path("ramdrv")));
    EXPECT_FALSE(ios::iosDevExists("/pipe/extract"));
    EXPECT_EQ(g_reboots, 1);
}

TEST_F(UpgradeInstall, FaultyPackagesAreLoggedDeletedAndRestart) {
    struct Case {
        const char* label;
        std::string bytes;
        bool gzip;
        std::string log;
    };
    // Three different faults end in this same log: bytes that are no archive, a refused member and
    // a truncated gzip stream. All stop at extraction, so the closing "Upgrade attempt finished"
    // is absent.
    const std::string tarFailed =
        "Upgrade from V2.43 started\nUpgrade: package is unsigned\n"
        "Tar Extract failed (Corrupt upgrade.tar file?)\n";
    // The last two cases get past extraction and differ in how they end: a script that doesn't
    // parse logs its error and no closing line, while a script whose check fails still logs
    // "Upgrade attempt finished".
    const Case cases[] = {
        {"not an archive", std::string(3000, 'z'), true, tarFailed},
        {"symbolic link member", upgrade_test::tarArchive({{"upgrade.xml", "", '2'}}), true, tarFailed},
        {"gzip stream cut short", "", false, tarFailed},
        {"script does not parse", upgrade_test::tarArchive({{"upgrade.xml", "<upgrade>"}}), true,
         "Upgrade from V2.43 started\nUpgrade: package is unsigned\n" +
             padded("Upgrade: parseError %60s 1", "no element found")},
        {"script check fails", upgrade_test::packageTar({{"/history/x", "x"}}), true,
         "Upgrade from V2.43 started\nUpgrade: package is unsigned\n" +
             padded("Upgrade: copy failed to open destination %-50s", "/history/x") + "Upgrade attempt finished\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Log messages are appended, so a log left from the previous case would spoil the exact
        // comparison; the restart count is likewise taken per case.
        fs::remove(path("system/ucomplete.uhk"));
        g_reboots = 0;
        if (k.gzip) {
            upgrade_test::writeGzip(path("startup/upgrade.tgz"), k.bytes);
        } else {
            // Builds a valid package under another name and installs its first half as
            // upgrade.tgz, so that the stream starts correctly and then breaks off. The helper
            // file is removed before the check runs.
            upgrade_test::writeGzip(path("startup/whole.tgz"), upgrade_test::packageTar({{"/system/app.bin", "x"}}));
            const std::string whole = upgrade_test::readFile(path("startup/whole.tgz"));
            upgrade_test::writeFile(path("startup/upgrade.tgz"), whole.substr(0, whole.size() / 2));
            fs::remove(path("startup/whole.tgz"));
        }
        EXPECT_TRUE(check());
        EXPECT_EQ(log(), k.log);
        EXPECT_FALSE(fs::exists(path("startup/upgrade.tgz")));
        EXPECT_FALSE(ios::iosDevExists("/pipe/extract"));
        EXPECT_EQ(file("history/x"), "<absent>");
        EXPECT_EQ(g_reboots, 1);
    }
}

TEST_F(UpgradeInstall, WithAKeyOnlyAVerifiedPackageIsInstalled) {
    // Only the public key of the first signer is installed. The second signer makes signatures
    // that are well formed but belong to a different key.
    testsupport::PackageSigner trusted, other;
    fs::create_directories(path("startup/certs"));
    trusted.writePublic(path("startup/certs/upgrade.pub"));
    struct Case {
        const char* label;
        const testsupport::PackageSigner* signer;  // nullptr: no signature file
        bool flip;                                 // the package changes after signing
        bool installed;
    };
    const Case cases[] = {
        {"signed by the key", &trusted, false, true},
        {"no signature", nullptr, false, false},
        {"signed by another key", &other, false, false},
        {"changed after signing", &trusted, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        fs::remove(path("system/ucomplete.uhk"));
        // The first case installs app.bin, and the refused cases after it expect the file to be
        // absent, so it has to go before each round.
        fs::remove(path("system/app.bin"));
        fs::remove(path("startup/upgrade.tgz.sig"));
        upgrade_test::writeGzip(path("startup/upgrade.tgz"), upgrade_test::packageTar({{"/system/app.bin", "signed"}}));
        // The signature covers the compressed file as stored, so the bytes are read back after
        // gzip has written them. The changed case then appends one byte, leaving a signature that
        // fits the shorter file.
        std::string bytes = upgrade_test::readFile(path("startup/upgrade.tgz"));
        if (k.signer != nullptr) upgrade_test::writeFile(path("startup/upgrade.tgz.sig"), k.signer->sign(bytes));
        if (k.flip) upgrade_test::writeFile(path("startup/upgrade.tgz"), bytes + "x");
        EXPECT_TRUE(check());
        EXPECT_EQ(file("system/app.bin"), k.installed ? "signed" : "<absent>");
        // With a key present the log has no "package is unsigned" line. A bad or missing signature
        // ends the attempt before anything is installed, yet the package and its signature are
        // still deleted.
        EXPECT_EQ(log(), k.installed ? "Upgrade from V2.43 started\nUpgrade attempt finished\n"
                                     : "Upgrade from V2.43 started\nUpgrade: package signature invalid, nothing "
                                       "installed\n");
        EXPECT_FALSE(fs::exists(path("startup/upgrade.tgz")));
        EXPECT_FALSE(fs::exists(path("startup/upgrade.tgz.sig")));
    }
}

TEST(UpgradeLog, LinesGoToTheFirstGroupAndTheLogIsDeleted) {
    testsupport::GroupQueues groups;
    testsupport::TempDir dir;
    testboard::Options o;
    // The group queues, constructed first, have already started the manual clock, so the board
    // must not start one of its own.
    o.startClock = false;
    testboard::TestBoard board(dir.str(), o);
    ASSERT_TRUE(board.ok()) << board.error();
    // A group record takes 99 characters of text here, so 150 characters arrive as pieces of 99
    // and 51.
    const std::string longLine(150, 'L');
    struct Case {
        const char* label;
        std::string log;
        std::vector<std::string> texts;
    } cases[] = {
        {"lines",
         "Upgrade from V2.43 started\nUpgrade attempt finished\n",
         {"Upgrade from V2.43 started", "Upgrade attempt finished"}},
        {"empty log", "", {}},
        {"long line in pieces", longLine + "\n", {longLine.substr(0, 99), longLine.substr(99)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        upgrade_test::writeFile((dir.path() / "system/ucomplete.uhk").string(), k.log);
        ASSERT_TRUE(board.runInTask([] { handleUpgradeFile(); }));
        std::vector<std::string> texts;
        for (const auto& r : groups.all(0)) {
            EXPECT_EQ(testsupport::GroupQueues::category(r), 8u);
            texts.push_back(testsupport::GroupQueues::text(r));
        }
        // An empty log must give no records at all, but it is still deleted like the others.
        EXPECT_EQ(texts, k.texts);
        EXPECT_TRUE(groups.all(1).empty());
        EXPECT_FALSE(fs::exists(dir.path() / "system/ucomplete.uhk"));
    }
}

TEST(UpgradeLog, MessagesAreAppendedAndCut) {
    testsupport::TempDir dir;
    testboard::TestBoard board(dir.str());
    ASSERT_TRUE(board.ok()) << board.error();
    // A null message is expected to leave an empty log, with no line in it.
    upgradeMessageHandler(nullptr);
    EXPECT_EQ(upgrade_test::readFile((dir.path() / "system/ucomplete.uhk").string()), "");
    upgradeMessageHandler("one");
    // A message is cut to 148 characters before its newline, so 200 characters add 149 bytes to
    // the log.
    upgradeMessageHandler(std::string(200, 'm').c_str());
    EXPECT_EQ(upgrade_test::readFile((dir.path() / "system/ucomplete.uhk").string()),
              "one\n" + std::string(148, 'm') + "\n");
}

}  // namespace
