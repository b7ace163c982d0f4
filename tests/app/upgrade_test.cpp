// The real instrument installs a package waiting on its /startup drive at start-up, logs it,
// deletes it and restarts; the next start runs normally and hands the log to the recording groups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;

constexpr int kRestartExit = 75;

std::string startAndStop(const fs::path& state) {
    ChildProcess q(QUILLMERE_BINARY, {"--state", state.string()});
    if (!q.started()) return "";
    std::string out = q.readUntil("INIT COMPLETE");
    q.signal(SIGTERM);
    out += q.readUntil("quillmere: stopping");
    return q.wait() == 0 ? out : "";
}

bool makePackage(const fs::path& out, const std::string& files) {
    const std::string command = std::string("python3 ") + MAKE_PACKAGE_SCRIPT + " " + out.string() + " " + files;
    return std::system(command.c_str()) == 0;
}

TEST(QuillmereUpgrade, WaitingPackageIsInstalledAndTheNextStartCompletes) {
    testsupport::TempDir tmp;
    const fs::path state = tmp.path() / "state";
    ASSERT_NE(startAndStop(state), "");
    ASSERT_TRUE(makePackage(state / "startup" / "upgrade.tgz", "/system/app.bin=new-app /startup/web/index.htm=page"));
    ASSERT_TRUE(fs::create_directories(state / "startup" / "web"));

    ChildProcess q(QUILLMERE_BINARY, {"--state", state.string()});
    ASSERT_TRUE(q.started());
    EXPECT_NE(q.readUntil("UPGRADE FILE PRESENT, STARTING UPGRADE..."), "");
    EXPECT_EQ(q.wait(), kRestartExit) << q.drained();
    EXPECT_EQ(apptest::readFile(state / "system" / "app.bin"), "new-app");
    EXPECT_EQ(apptest::readFile(state / "startup" / "web" / "index.htm"), "page");
    EXPECT_TRUE(fs::exists(state / "system" / "app.bin.md5"));
    const std::string log = apptest::readFile(state / "system" / "ucomplete.uhk");
    EXPECT_NE(log.find("Upgrade from V2.43 started\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Upgrade attempt finished\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(state / "startup" / "upgrade.tgz"));

    // The next start completes, and its first engine cycle hands the log to the groups and deletes it.
    ChildProcess next(QUILLMERE_BINARY, {"--state", state.string()});
    ASSERT_NE(next.readUntil("INIT COMPLETE"), "");
    for (int i = 0; i < 200 && fs::exists(state / "system" / "ucomplete.uhk"); ++i) usleep(50000);
    EXPECT_FALSE(fs::exists(state / "system" / "ucomplete.uhk"));
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0) << next.drained();
}

}  // namespace
