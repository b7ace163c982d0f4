// Auto-install on a simulated board in manual time: when it runs, the install from
// python3-pyftpdlib on a loopback port, how often the install host is probed, and a host that
// answers too late.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "flashvol/flash_vol.h"
#include "kernel/clock.h"
#include "kernel/kernel.h"
#include "net/ftp_client.h"
#include "net/ping.h"
#include "package_builder.h"
#include "pyftpd_peer.h"
#include "testsupport/kernel_task.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_board.h"
#include "upgrade/upgrade.h"

namespace {

namespace fs = std::filesystem;

int g_reboots = 0;
bool g_macValid = false;
void countReboot() { ++g_reboots; }
bool macValid() { return g_macValid; }
const UpgradeHooks kHooks{countReboot, macValid, nullptr};

const std::string kApp(40000, 'a');

class AutoInstall : public ::testing::Test {
protected:
    // host: the [autoinstall] host of board.toml.
    void boot(const std::string& host) {
        testboard::Options o;
        o.boardToml = "[autoinstall]\nhost = \"" + host + "\"\nuser = \"u\"\npassword = \"p\"\n";
        board_ = std::make_unique<testboard::TestBoard>(dir_.str(), o);
        ASSERT_TRUE(board_->ok()) << board_->error();
        g_reboots = 0;
        hffsFormatReqd = 0;
        upgrade_set_hooks(&kHooks);
    }
    void TearDown() override {
        upgrade_set_hooks(nullptr);
        net::ftpClientSetTimeout(30);
    }
    std::string file(const std::string& name) const {
        const fs::path p = dir_.path() / name;
        return fs::exists(p) ? upgrade_test::readFile(p.string()) : std::string("<absent>");
    }
    // Runs autoInstall in a task, a system tick at a time; atTick is called before each tick. The
    // console it printed. A task waiting on a socket counts as blocked until its thread runs, even
    // once its time-out has woken it, so the ticks go on (for a minute of real time at most) while a
    // loaded machine has not yet let it finish.
    std::string run(const std::function<void(int tick)>& atTick, useconds_t pause = 0) {
        testing::internal::CaptureStdout();
        const TASK_ID t = testsupport::spawnTask([] { autoInstall(); }, "tAutoInstall");
        EXPECT_TRUE(kernel::clockSettle());
        const auto realBound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (int tick = 0; (tick < 20000 || std::chrono::steady_clock::now() < realBound) && !taskIsGone(t); ++tick) {
            atTick(tick);
            EXPECT_TRUE(kernel::clockAdvanceSysTicks(1));
            if (pause > 0) usleep(pause);
        }
        EXPECT_TRUE(taskIsGone(t));
        return testing::internal::GetCapturedStdout();
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testboard::TestBoard> board_;
};

// Only a unit without a valid MAC address acts; with the log present it only reports and asks for
// the history drive's format.
TEST_F(AutoInstall, RunsOnlyWithoutAValidMacAddress) {
    boot("127.0.0.1:1");
    struct Case {
        const char* label;
        bool macValid;
        bool logPresent;
        bool reported;
    } cases[] = {
        {"valid address, no log", true, false, false},
        {"valid address, log", true, true, false},
        {"no address, log", false, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        g_macValid = k.macValid;
        hffsFormatReqd = 0;
        fs::remove(dir_.path() / "system/ucomplete.uhk");
        if (k.logPresent) upgrade_test::writeFile((dir_.path() / "system/ucomplete.uhk").string(), "");
        upgrade_test::writeFile((dir_.path() / "system/kept.txt").string(), "kept");
        const std::string console = run([](int) {});
        EXPECT_EQ(console.find("\nAUTO INSTALL ERROR - No valid MAC address found\n") != std::string::npos, k.reported)
            << console;
        EXPECT_EQ(hffsFormatReqd, k.reported ? -1 : 0);
        EXPECT_EQ(file("system/ucomplete.uhk"), k.logPresent ? "" : "<absent>");
        EXPECT_EQ(file("system/kept.txt"), "kept");
        EXPECT_EQ(g_reboots, 0);
    }
}

// A new unit formats both drives, fetches the package from the install host with the board's
// identity, installs it, keeps the log and restarts.
TEST_F(AutoInstall, InstallsFromTheHostAndRestarts) {
    const fs::path served = dir_.path() / "served";
    fs::create_directories(served / "release");
    upgrade_test::writeGzip((served / "release/autoinstall.tgz").string(),
                            upgrade_test::packageTar({{"/system/app.bin", kApp}, {"/startup/web.htm", "web"}}));
    upgrade_test::PyftpdPeer peer(served, dir_.path());
    ASSERT_NE(peer.port(), 0) << "python3-pyftpdlib did not start";
    boot(peer.host());
    g_macValid = false;
    upgrade_test::writeFile((dir_.path() / "system/old.txt").string(), "old");
    upgrade_test::writeFile((dir_.path() / "startup/old.txt").string(), "old");
    net::ftpClientSetTimeout(120);  // time moves a tick per millisecond while the peer answers
    const std::string console = run([](int) {}, 1000);
    EXPECT_NE(console.find("Preparing startup drive...\nPreparing system drive...\n"), std::string::npos) << console;
    EXPECT_EQ(file("system/app.bin"), kApp);
    EXPECT_EQ(file("system/app.bin.md5"), upgrade_test::md5Hex(kApp) + "\r\n");
    EXPECT_EQ(file("startup/web.htm"), "web");
    EXPECT_EQ(file("system/old.txt"), "<absent>");
    EXPECT_EQ(file("startup/old.txt"), "<absent>");
    EXPECT_EQ(file("startup/autoinstall.tgz"), "<absent>");
    EXPECT_EQ(file("system/ucomplete.uhk"), "Upgrade: package is unsigned\n");
    EXPECT_NE(upgrade_test::readFile((dir_.path() / "pyftpd.log").string()).find("USER u"), std::string::npos);
    EXPECT_EQ(g_reboots, 1);
}

// A host that answers from a given probe on; the tick of every probe.
int g_answeringProbe = 0;
std::vector<std::uint32_t> g_probeTicks;
int countedPing(const char*, int) {
    g_probeTicks.push_back(tickGet());
    return static_cast<int>(g_probeTicks.size()) >= g_answeringProbe ? OK : ERROR;
}
const UpgradeHooks kCountedPing{countReboot, macValid, countedPing};

// The host is probed up to ten times, 60 ticks apart, and reached when one of them is answered: a
// host that answers only the eleventh probe is unreachable. (Reached, the fetch from it fails:
// nothing serves FTP there.)
TEST_F(AutoInstall, OnlyTheFirstTenProbesReachTheHost) {
    boot("127.0.0.1:1");
    upgrade_set_hooks(&kCountedPing);
    g_macValid = false;
    struct Case {
        int answeringProbe;
        std::size_t probes;
        const char* logged;
    } const cases[] = {
        {1, 1, "AutoInstall: failed to get upgrade file from host\n"},
        {10, 10, "AutoInstall: failed to get upgrade file from host\n"},
        {11, 10, "AutoInstall: Host 127.0.0.1:1 unreachable\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answeringProbe);
        g_answeringProbe = k.answeringProbe;
        g_probeTicks.clear();
        fs::remove(dir_.path() / "system/ucomplete.uhk");
        const std::string console = run([](int) {});
        EXPECT_EQ(g_probeTicks.size(), k.probes);
        for (std::size_t n = 1; n < g_probeTicks.size(); ++n)
            EXPECT_EQ(g_probeTicks[n] - g_probeTicks[n - 1], 60u) << n;
        EXPECT_EQ(file("system/ucomplete.uhk"), k.logged);
        EXPECT_NE(console.find("\nAUTO INSTALL - Failed to complete. Please check your host network settings\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(g_reboots, 0);
    }
}

// A host that stays silent: its listener's queue is held full by a connection nobody accepts, so
// every probe's connection attempt goes unanswered. Accepting the queued connection lets the next
// probe through.
class SilentHost {
public:
    explicit SilentHost(const sockaddr_in& address) : address_(address) {
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bound_ = bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
                 listen(listener_, 0) == 0 &&
                 connect(filler_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0;
    }
    ~SilentHost() {
        close(filler_);
        close(listener_);
    }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    bool ok() const { return bound_; }
    void answer() { close(accept(listener_, nullptr, nullptr)); }

private:
    sockaddr_in address_;
    int listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int filler_ = socket(AF_INET, SOCK_STREAM, 0);
    bool bound_ = false;
};

// Probes a second apart: a host that answers only a later probe is reached; one that never answers
// is unreachable, logged, and the start-up carries on. Loopback always answers an ICMP echo, so the
// probes go over TCP here, where a host can be made silent.
TEST_F(AutoInstall, ALaterAnswerIsReachedAndSilenceIsUnreachable) {
    net::pingAllowIcmp(false);
    struct IcmpBack {
        ~IcmpBack() { net::pingAllowIcmp(true); }
    } icmpBack;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
    close(s);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    boot(host);
    g_macValid = false;
    struct Case {
        const char* label;
        int answerAt;  // the tick the host starts answering, -1 never
        const char* logged;
    } cases[] = {
        {"answers a later probe", 30, "AutoInstall: failed to get upgrade file from host\n"},
        {"never answers", -1, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        SilentHost silent(a);
        ASSERT_TRUE(silent.ok()) << host;
        fs::remove(dir_.path() / "system/ucomplete.uhk");
        const std::string console = run([&](int tick) {
            if (tick == k.answerAt) silent.answer();
        });
        const std::string unreachable = "AutoInstall: Host " + host + " unreachable\n";
        EXPECT_EQ(file("system/ucomplete.uhk"), k.logged != nullptr ? k.logged : unreachable);
        EXPECT_NE(console.find("\nAUTO INSTALL - Failed to complete. Please check your host network settings\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(g_reboots, 0);
    }
}

}  // namespace
