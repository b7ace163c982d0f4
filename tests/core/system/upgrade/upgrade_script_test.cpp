// Upgrade scripts on a simulated board: the check phase stops everything before the first write,
// the instructions' outcomes and messages, and what lands on the flash drives.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "board/identity.h"
#include "ios/ios.h"
#include "package_builder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "upgrade/upgrade.h"
#include "upgrade/upgrade_versions.h"

namespace {

namespace fs = std::filesystem;

// Feeds upgrade scripts straight to upgradeRead and compares its result, its messages and the
// files it leaves. The fixture stands in for the package extraction by mounting the RAM drive
// itself and filling it with loose sources and md5 files. run writes the script there, clears this
// list and calls upgradeRead in a board task, with record as the callback that fills the list.
// Most scripts go through one table whose cases share a single board, so the files they change are
// put back before each one.
std::vector<std::string> g_messages;

// Messages with runs of spaces folded, so the padded formats compare plainly.
void record(const char* m) {
    // Reading word by word drops leading, trailing and repeated blanks, so a text padded to 60
    // columns turns into "Upgrade: parseError no element found 1".
    std::istringstream words(m);
    std::string word, line;
    while (words >> word) line += (line.empty() ? "" : " ") + word;
    g_messages.push_back(line);
}

// The result defaults to 0 because a refused script also returns 0 and shows its refusal in the
// messages; the case that isn't closed is the one expecting -1.
struct Case {
    const char* label;
    std::string script;  // inside <upgrade>..</upgrade>, or the whole document when it starts with '<?'
    std::vector<std::string> messages;
    std::vector<std::pair<std::string, std::string>> files;  // state-directory path, content ("" absent)
    int result = 0;
};

// Builds one copy instruction. An empty md5 leaves the whole element out, which differs from
// naming an md5 file that is missing or empty. The attributes are joined directly to the tag name,
// so they must start with a space, as in " overwrite=\"0\"".
std::string copy(const std::string& source, const std::string& dest, const std::string& md5 = "app.md5",
                 const std::string& attributes = "") {
    return "<copy" + attributes + "><source>" + source + "</source><dest>" + dest + "</dest>" +
           (md5.empty() ? "" : "<md5>" + md5 + "</md5>") + "</copy>";
}

// The list of compatible versions is separated by commas and names the versions an upgrade may
// start from; the simulated board runs 2.43.
std::string checkver(const std::string& newApp, const std::string& apps) {
    return "<checkver><new_app>" + newApp + "</new_app><compatible_apps>" + apps + "</compatible_apps></checkver>";
}

class UpgradeScript : public ::testing::Test {
protected:
    void SetUp() override {
        board_ = std::make_unique<testboard::TestBoard>(dir_.str());
        ASSERT_TRUE(board_->ok()) << board_->error();
        fs::create_directories(dir_.path() / "ramdrv");
        ASSERT_EQ(ios::iosMountFolder(kRamDrive, (dir_.path() / "ramdrv").string(), 32ull << 20), 0);
        put("ramdrv/app.bin", "APP");
        // This md5 file has the digest followed by a file name, while the next one has the digest
        // alone. bad.md5 is a proper digest of other content, so its case fails on the comparison
        // and not on reading the file.
        put("ramdrv/app.md5", upgrade_test::md5Hex("APP") + "  app.bin\n");
        put("ramdrv/bad.md5", upgrade_test::md5Hex("OTHER") + "\n");
        put("ramdrv/empty.md5", "");
        put("system/old.txt", "OLD");
        // No script names this file; it is looked for after each case to show that nothing beyond
        // the named paths was wiped.
        put("system/keep.bin", "KEEP");
    }
    void put(const std::string& path, const std::string& content) {
        upgrade_test::writeFile((dir_.path() / path).string(), content);
    }
    // A missing file and an empty one both read as "", which is how the table expresses that a
    // file must be absent.
    std::string file(const std::string& path) const {
        const fs::path p = dir_.path() / path;
        return fs::exists(p) ? upgrade_test::readFile(p.string()) : "";
    }
    int run(const std::string& script) {
        // True only if the text begins with "<?". Such a script is written as it stands, which
        // lets a case supply its own root element or leave it unclosed.
        const bool whole = script.rfind("<?", 0) == 0;
        put("ramdrv/upgrade.xml", whole ? script : "<upgrade>" + script + "</upgrade>");
        g_messages.clear();
        // No case expects -2, so a task that didn't run can't pass for a result of upgradeRead.
        int rc = -2;
        EXPECT_TRUE(board_->runInTask([&] { rc = upgradeRead("/ramDrv:0/upgrade.xml", kUpgradeTarget, record); }));
        return rc;
    }
    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

TEST_F(UpgradeScript, TableOfScripts) {
    // The installed side file is written anew with the bare digest and CR LF, although app.md5
    // also carries a file name and ends in a plain newline.
    const std::string appMd5 = upgrade_test::md5Hex("APP") + "\r\n";
    const std::string ns = "http://quillmere.invalid/kvn/Upgrade/1";
    // In several cases a valid copy, remove or mkdir stands before a faulty instruction, and where
    // files are listed they must be unchanged: the whole script is checked before the first write.
    // Version parts are hexadecimal bytes, so 100.0 means 0x100, or 256, one more than fits.
    // Upgrading to 2.42 from 2.43 is blocked even with 2.43 in the list. With overwrite 0 the kept
    // OLD is measured against the digest of APP and fails, whereas "false" overwrites as usual.
    const std::vector<Case> cases = {
        {"copy with its side file",
         copy("app.bin", "/system/app.bin"),
         {},
         {{"system/app.bin", "APP"}, {"system/app.bin.md5", appMd5}}},
        {"prefixed names",
         "<?xml version=\"1.0\"?><u:upgrade xmlns:u=\"" + ns +
             "\"><u:copy><u:source>app.bin</u:source>"
             "<u:dest>/startup/app.bin</u:dest><u:md5>app.md5</u:md5></u:copy></u:upgrade>",
         {},
         {{"startup/app.bin", "APP"}}},
        {"downgrade blocked",
         checkver("2.42", "2.43") + copy("app.bin", "/system/app.bin"),
         {"Upgrade: blocked attempted downgrade"},
         {{"system/app.bin", ""}}},
        {"same version runs",
         checkver("2.43", "2.43") + copy("app.bin", "/system/app.bin"),
         {},
         {{"system/app.bin", "APP"}}},
        {"version not listed",
         checkver("2.50", "2.40,2.41") + copy("app.bin", "/system/app.bin"),
         {"upgrade 2.43 to 2.50 not supported"},
         {{"system/app.bin", ""}}},
        {"version part over 0xFF",
         checkver("100.0", "2.43") + copy("app.bin", "/system/app.bin"),
         {"Upgrade: invalid compatible version string"},
         {{"system/app.bin", ""}}},
        {"optional copy of a missing source",
         copy("none.bin", "/system/none.bin", "", " optional=\"1\"") + copy("app.bin", "/system/app.bin"),
         {},
         {{"system/none.bin", ""}, {"system/app.bin", "APP"}}},
        {"overwrite 0 keeps the destination and verifies it",
         copy("app.bin", "/system/old.txt", "app.md5", " overwrite=\"0\""),
         {"Upgrade: copy failed source md5 /ramDrv:0/app.bin"},
         {{"system/old.txt", "OLD"}}},
        {"overwrite false still overwrites",
         copy("app.bin", "/system/old.txt", "app.md5", " overwrite=\"false\""),
         {},
         {{"system/old.txt", "APP"}}},
        {"format of /history stops everything",
         copy("app.bin", "/system/app.bin") + "<format>/history</format>",
         {"Upgrade: unrecognised drive name /history"},
         {{"system/app.bin", ""}}},
        {"unexpected element skipped",
         "<foo><copy/></foo>" + copy("app.bin", "/system/app.bin"),
         {"Upgrade: unexpected element foo upgrade"},
         {{"system/app.bin", "APP"}}},
        {"copy without md5",
         copy("app.bin", "/system/app.bin", ""),
         {"Upgrade: copy failed, missing md5 /ramDrv:0/app.bin"},
         {{"system/app.bin", ""}}},
        {"md5 file missing",
         copy("app.bin", "/system/app.bin", "none.md5"),
         {"Upgrade: copy failed, missing md5 /ramDrv:0/app.bin"},
         {{"system/app.bin", ""}}},
        {"md5 file empty",
         copy("app.bin", "/system/app.bin", "empty.md5"),
         {"Upgrade: copy failed, missing md5 /ramDrv:0/app.bin"},
         {{"system/app.bin", ""}}},
        {"bad digest",
         copy("app.bin", "/system/app.bin", "bad.md5"),
         {"Upgrade: copy failed source md5 /ramDrv:0/app.bin"},
         {{"system/app.bin", ""}}},
        {"no source", "<copy><dest>/system/a</dest></copy>", {"Upgrade: copy failed - no source specified"}, {}},
        {"no destination",
         "<copy><source>app.bin</source><md5>app.md5</md5></copy>",
         {"Upgrade: copy failed - no destination specified"},
         {}},
        {"missing source",
         copy("none.bin", "/system/app.bin"),
         {"Upgrade: copy failed to open source /ramDrv:0/none.bin"},
         {}},
        {"dest on /history",
         copy("app.bin", "/history/app.bin"),
         {"Upgrade: copy failed to open destination /history/app.bin"},
         {{"history/app.bin", ""}}},
        {"dest climbing out",
         copy("app.bin", "/system/../usb0/app.bin") + "<remove>/system/old.txt</remove>",
         {"Upgrade: copy failed to open destination /system/../usb0/app.bin"},
         {{"system/old.txt", "OLD"}}},
        {"mkdir outside the drives",
         "<remove>/system/old.txt</remove><mkdir>/usb0/x</mkdir>",
         {"Upgrade: mkdir /usb0/x failed"},
         {{"system/old.txt", "OLD"}}},
        {"remove outside the drives",
         "<mkdir>/system/d</mkdir><remove>/usb0/x</remove>",
         {"Upgrade: remove failed for /usb0/x"},
         {}},
        {"mkdir and remove",
         "<mkdir>/system/d</mkdir><mkdir>/system/d</mkdir><remove>/system/old.txt</remove>"
         "<remove>/system/never</remove>",
         {},
         {{"system/old.txt", ""}}},
        {"script not closed runs nothing",
         "<?xml version=\"1.0\"?><upgrade>" + copy("app.bin", "/system/app.bin"),
         {"Upgrade: parseError no element found 1"},
         {{"system/app.bin", ""}},
         -1},
        {"boot ROM copy without md5 stops everything",
         copy("app.bin", "/system/app.bin") +
             "<copy bootrom=\"1\"><source>app.bin</source><new_bootrom>1.5</new_bootrom></copy>",
         {"Upgrade: copy failed, missing md5 /ramDrv:0/app.bin"},
         {{"system/app.bin", ""}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // Earlier cases may have overwritten or removed old.txt, or installed app.bin with its
        // side file. Without this reset, a case that expects an absent file would find the copy of
        // the one before.
        put("system/old.txt", "OLD");
        fs::remove(dir_.path() / "system/app.bin");
        fs::remove(dir_.path() / "system/app.bin.md5");
        EXPECT_EQ(run(k.script), k.result);
        // Compares the whole list, so an extra message or a changed order fails as well, and an
        // empty list demands a silent run.
        EXPECT_EQ(g_messages, k.messages);
        for (const auto& [path, content] : k.files) EXPECT_EQ(file(path), content) << path;
        EXPECT_TRUE(fs::exists(dir_.path() / "system/keep.bin"));
    }
}

TEST_F(UpgradeScript, BootRomCopySkippedWhenTheInstalledOneIsListed) {
    // The version is held in one 16-bit value, major part in the high byte and minor part in the
    // low one: 0x0243 is printed as 2.43. If the board's boot ROM version can't be parsed, 0 is
    // used and the list reads 0.0.
    std::uint16_t installed = 0;
    if (!upgrading::parseVersionString(sysQuillmereGetBootromVersion(), &installed)) installed = 0;
    char list[32];
    std::snprintf(list, sizeof list, "%x.%x", installed >> 8, installed & 0xFF);
    // The script lists the installed boot ROM as compatible, so the copy is passed over although
    // its source and md5 file are present and match.
    const std::string script = std::string("<checkver><compatible_bootroms>") + list +
                               "</compatible_bootroms></checkver><copy bootrom=\"1\"><source>app.bin</source>"
                               "<md5>app.md5</md5><new_bootrom>1.5</new_bootrom><compatible_hw>0.0</compatible_hw>"
                               "</copy>";
    EXPECT_EQ(run(script), 0);
    EXPECT_EQ(g_messages, std::vector<std::string>{"Upgrade: compatible boot ROM detected, skip boot ROM copy"});
    // The decision to skip is also left in this global, which is still set after upgradeRead has
    // returned.
    EXPECT_EQ(g_skipBootrom, 1);
}

}  // namespace
