// The real instrument installs a package waiting on its /startup drive at start-up, logs it,
// deletes it and restarts; the next start runs normally and hands the log to the recording groups.
// A package on the USB stick, signed where a key asks for it, reaches /startup through the
// instrument block's Upgrade settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "running_instrument.h"
#include "testsupport/build_paths.h"
#include "testsupport/package_signer.h"
#include "testsupport/temp_dir.h"
#include "waiting.h"

namespace {

namespace fs = std::filesystem;
using apptest::ChildProcess;
using apptest::startAndStop;

constexpr int kRestartExit = 75;

// Runs the test kit's Modbus master; true when it succeeded.
bool master(const std::vector<std::string>& args) { return apptest::qmMaster(args).code == 0; }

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
    apptest::waitUntil(std::chrono::seconds(30), [&] { return !fs::exists(state / "system" / "ucomplete.uhk"); });
    EXPECT_FALSE(fs::exists(state / "system" / "ucomplete.uhk"));
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0) << next.drained();
}

// "Initiate" (in configuration) copies upgrade.tgz from the stick's folder "release", the default
// Source Path, to /startup and restarts the board; the start after it installs the package. With a
// verifying key in /startup/certs the package's signature comes along, so a signed package installs.
TEST(QuillmereUpgrade, InitiateCopiesFromTheStickAndTheNextStartInstalls) {
    for (const bool signedPackage : {false, true}) {
        SCOPED_TRACE(signedPackage ? "signed, with a key installed" : "unsigned, no key");
        testsupport::TempDir tmp;
        const fs::path state = tmp.path() / "state";
        const int port = apptest::freeLoopbackPort();
        ASSERT_NE(port, 0);
        fs::create_directories(state / "usb0" / "release");
        apptest::writeFile(state / "board.toml",
                           "[identity]\nmac = \"02:10:20:30:40:50\"\n[ports]\nmodbus = " + std::to_string(port) + "\n");
        const fs::path package = state / "usb0" / "release" / "upgrade.tgz";
        ASSERT_TRUE(makePackage(package, "/system/app.bin=from-the-stick"));
        if (signedPackage) {
            testsupport::PackageSigner signer;
            fs::create_directories(state / "startup" / "certs");
            signer.writePublic((state / "startup" / "certs" / "upgrade.pub").string());
            apptest::writeFile(state / "usb0" / "release" / "upgrade.tgz.sig", signer.sign(apptest::readFile(package)));
        }
        {
            ChildProcess q(QUILLMERE_BINARY, {"--state", state.string()});
            ASSERT_NE(q.readUntil("Modbus/TCP listening on port " + std::to_string(port) + "\n"), "");
            const std::string p = std::to_string(port);
            ASSERT_TRUE(master({"claim", p, "secret42"}));
            ASSERT_TRUE(master({"set", p, "secret42", "0xE8000405", "2", "int"}));  // IM: configuration
            ASSERT_TRUE(master({"set", p, "secret42", "0xE8000705", "1", "int"}));  // Initiate
            EXPECT_EQ(q.wait(), kRestartExit) << q.drained();
        }
        EXPECT_TRUE(fs::exists(state / "startup" / "upgrade.tgz"));
        EXPECT_EQ(fs::exists(state / "startup" / "upgrade.tgz.sig"), signedPackage);
        ChildProcess next(QUILLMERE_BINARY, {"--state", state.string()});
        EXPECT_NE(next.readUntil("UPGRADE FILE PRESENT, STARTING UPGRADE..."), "");
        EXPECT_EQ(next.wait(), kRestartExit) << next.drained();
        EXPECT_EQ(apptest::readFile(state / "system" / "app.bin"), "from-the-stick")
            << apptest::readFile(state / "system" / "ucomplete.uhk");
        EXPECT_FALSE(fs::exists(state / "startup" / "upgrade.tgz"));
        EXPECT_FALSE(fs::exists(state / "startup" / "upgrade.tgz.sig"));
    }
}

}  // namespace
